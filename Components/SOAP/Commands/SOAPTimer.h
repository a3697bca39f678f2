// SOAPTimer.h - a stopwatch on an injected clock, for the durations the API logs.

#pragma once

#include "Runtime/MonotonicTime.h"

class Clock;

// Measures on the clock's monotonic time from Start() to Stop(), or to now while running. Not
// safe to share between threads.
class SOAPTimer {
public:
    explicit SOAPTimer( Clock& clock ) : m_clock( clock ) {}

    void Start();
    void Stop();

    // Seconds.
    double ElapsedTime() const;

private:
    Clock& m_clock;
    MonotonicTime m_start{ 0 };
    MonotonicTime m_stop{ 0 };
    bool m_running = false;
};
