// AdjustableClock.h - a clock whose wall time can be set to follow the monotonic clock.

#pragma once

#include "Foundation/Owned.h"
#include "Runtime/Clock.h"

class ReadWriteLock;
class ThreadModel;

// Reads the system's wall clock until an adjustment is set; from then on wall time is the
// adjustment's wall time plus the monotonic time passed since its monotonic instant, so later
// changes of the system clock no longer show. Shared by all threads of a role.
class AdjustableClock : public Clock {
public:
    // At the monotonic instant `monotonic` the wall time was `wall`.
    struct Adjustment {
        Adjustment( AbsoluteTime wall, MonotonicTime monotonic )
            : wall( wall ), monotonic( monotonic ) {}

        AbsoluteTime wall;
        MonotonicTime monotonic;
    };

    explicit AdjustableClock( ThreadModel const& threadModel );
    ~AdjustableClock() override;

    AdjustableClock( AdjustableClock const& ) = delete;
    AdjustableClock& operator=( AdjustableClock const& ) = delete;

    AbsoluteTime Now() const override;

    MonotonicTime NowMonotonic() const override;

    // Sleeps the whole duration, resuming after signals.
    void SleepFor( TimeDifference d ) const override;

    AbsoluteTime NowSystemTime() const;

    // Replaces the adjustment; there is no way back to the system clock.
    void SetAdjustment( Adjustment const& adjustment );

    // The adjustment that makes Now() read t at this moment.
    Adjustment GetAdjustment( AbsoluteTime t ) const;

private:
    bool m_adjusted = false;
    Adjustment m_adjustment{ AbsoluteTime( 0 ), MonotonicTime( 0 ) };
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    LinuxMonotonicClock m_monotonic;
};
