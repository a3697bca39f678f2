// Timer.cpp - a stopwatch over a Clock's monotonic time.

#include "Runtime/Timer.h"

#include "Runtime/Clock.h"

void Timer::Start( Clock const& clock ) {
    mark = clock.NowMonotonic() - elapsed;
    elapsed = 0;
}

void Timer::Stop( Clock const& clock ) {
    MonotonicTime const now = clock.NowMonotonic();
    elapsed = ( now - mark ) + elapsed;
    mark = now;
}

TimeDifference Timer::RunningTime( Clock const& clock ) const {
    return clock.NowMonotonic() - mark + elapsed;
}
