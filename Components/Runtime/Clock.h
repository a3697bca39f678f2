// Clock.h - the source of time that components are handed, and the plain standard clock.

#pragma once

#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/PlatformTime.h"
#include "Runtime/TimeDifference.h"

// The source of wall and monotonic time and of sleeping. Components read time only through
// the Clock they are given, so that wall time can be shifted or simulated.
class Clock {
public:
    virtual ~Clock() = default;

    virtual AbsoluteTime Now() const = 0;

    virtual MonotonicTime NowMonotonic() const = 0;

    virtual void SleepFor( TimeDifference d ) const = 0;
};

// The system's clocks, for where no thread model is at hand. Now() has whole-second resolution.
// Stateless, so safe from any thread.
class CStandardClock : public Clock {
public:
    AbsoluteTime Now() const override;

    MonotonicTime NowMonotonic() const override;

    // Sleeps the whole duration, fraction included; a signal may end the sleep early.
    void SleepFor( TimeDifference d ) const override;

private:
    LinuxMonotonicClock m_monotonic;
};
