// UnixStopEvent.h - the POSIX stop event: a pipe event that is set once and never reset.

#pragma once

#include "Runtime/PlatformTime.h"
#include "Runtime/Posix/UnixPipeEvent.h"
#include "Runtime/StopInterface.h"
#include "Runtime/TimeDifference.h"

// Stopped once RequestStop has been called, from any thread or a signal handler, and stopped for
// good: the byte it writes is never read, so every later wait returns at once. Any number of
// threads may wait at once; the read end may also be polled together with other descriptors.
class UnixStopEvent : public StopInterface {
public:
    bool IsStopped() const override { return m_event.IsSet(); }

    void RequestStop() override { m_event.Set(); }

    // Returns when stopped.
    void Wait() const;

    // True when stopped, false when the time ran out on the monotonic clock; a zero or negative
    // time returns the current state at once.
    bool WaitFor( TimeDifference d ) const;

    // Readable once stopped.
    int ReadFd() const { return m_event.ReadFd(); }

private:
    UnixPipeEvent m_event;
    LinuxMonotonicClock m_clock;
};
