// Timer.h - a stopwatch over a Clock's monotonic time.

#pragma once

#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

class Clock;

// Accumulates the running time of Start/Stop pairs; read `elapsed` after Stop. Not
// synchronised: each user owns its own.
class Timer {
public:
    void Start( Clock const& clock );

    void Stop( Clock const& clock );

    // Meaningful while running, between Start and Stop.
    TimeDifference RunningTime( Clock const& clock ) const;

    MonotonicTime mark;
    TimeDifference elapsed;
};
