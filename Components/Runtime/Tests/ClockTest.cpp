// ClockTest.cpp - tests of the standard and adjustable clocks and the stopwatch.

#include "Runtime/Clock.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/AdjustableClock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/Timer.h"

namespace {

// A clock whose monotonic time the test sets.
class ManualClock : public Clock {
public:
    AbsoluteTime Now() const override { return AbsoluteTime( monotonic.Seconds() ); }

    MonotonicTime NowMonotonic() const override { return monotonic; }

    void SleepFor( TimeDifference d ) const override { monotonic += d; }

    mutable MonotonicTime monotonic{ 100 };
};

TEST( ClockTest, TimerAccumulatesRuns ) {
    ManualClock clock;
    Timer timer;
    EXPECT_EQ( TimeDifference( 0 ), timer.elapsed );

    timer.Start( clock );
    clock.SleepFor( 2 );
    EXPECT_EQ( TimeDifference( 2 ), timer.RunningTime( clock ) );
    timer.Stop( clock );
    EXPECT_EQ( TimeDifference( 2 ), timer.elapsed );

    clock.SleepFor( 10 );  // stopped: not counted
    timer.Start( clock );
    clock.SleepFor( 3 );
    EXPECT_EQ( TimeDifference( 5 ), timer.RunningTime( clock ) );
    timer.Stop( clock );
    EXPECT_EQ( TimeDifference( 5 ), timer.elapsed );
}

TEST( ClockTest, StandardClockReadsWholeSeconds ) {
    CStandardClock const clock;
    AbsoluteTime const before = PlatformTime::NowSystemTime();
    AbsoluteTime const now = clock.Now();
    AbsoluteTime const after = PlatformTime::NowSystemTime();

    EXPECT_EQ( now.Seconds(), std::floor( now.Seconds() ) );
    // Whole seconds come from the kernel's coarse clock, which may lag the precise one by a tick.
    EXPECT_LE( before - 1.05, now );
    EXPECT_LE( now, after );
}

TEST( ClockTest, StandardClockSleepsTheFractionToo ) {
    CStandardClock const clock;
    MonotonicTime const start = clock.NowMonotonic();
    clock.SleepFor( 1.25 );
    TimeDifference const slept = clock.NowMonotonic() - start;
    // Dropping the fraction above one second would sleep 1 s.
    EXPECT_GE( slept, 1.25 );

    MonotonicTime const again = clock.NowMonotonic();
    clock.SleepFor( 0.05 );
    EXPECT_GE( clock.NowMonotonic() - again, 0.05 );
    clock.SleepFor( -1 );
}

TEST( ClockTest, AdjustableClockFollowsTheSystemClockUntilAdjusted ) {
    Posix::ThreadModel const model;
    AdjustableClock const clock( model );
    AbsoluteTime const before = PlatformTime::NowSystemTime();
    AbsoluteTime const now = clock.Now();
    AbsoluteTime const after = PlatformTime::NowSystemTime();
    EXPECT_LE( before, now );
    EXPECT_LE( now, after );
}

TEST( ClockTest, AdjustedClockAdvancesWithTheMonotonicClock ) {
    Posix::ThreadModel const model;
    AdjustableClock clock( model );
    AbsoluteTime const target( -1e6 );  // far from the system time, so it cannot pass by chance

    AdjustableClock::Adjustment const adjustment = clock.GetAdjustment( target );
    EXPECT_EQ( target, adjustment.wall );
    clock.SetAdjustment( adjustment );

    MonotonicTime const before = clock.NowMonotonic();
    AbsoluteTime const now = clock.Now();
    MonotonicTime const after = clock.NowMonotonic();
    EXPECT_LE( target + ( before - adjustment.monotonic ), now );
    EXPECT_LE( now, target + ( after - adjustment.monotonic ) );

    // A later adjustment replaces the earlier one.
    clock.SetAdjustment( AdjustableClock::Adjustment( AbsoluteTime( 5 ), MonotonicTime( 0 ) ) );
    MonotonicTime const monotonic = clock.NowMonotonic();
    EXPECT_LE( AbsoluteTime( 5 ) + ( monotonic - MonotonicTime( 0 ) ), clock.Now() );
}

TEST( ClockTest, AdjustableClockIsSharedAcrossThreads ) {
    Posix::ThreadModel const model;
    AdjustableClock clock( model );
    std::vector<std::thread> readers;
    for ( int i = 0; i < 4; ++i ) {
        readers.emplace_back( [&clock] {
            for ( int j = 0; j < 1000; ++j ) {
                AbsoluteTime const now = clock.Now();
                // Either the system time or one of the adjusted times near 0.
                ASSERT_TRUE( now > AbsoluteTime( 5e8 ) || now < AbsoluteTime( 1e7 ) );
            }
        } );
    }
    for ( int j = 0; j < 100; ++j ) {
        clock.SetAdjustment( clock.GetAdjustment( AbsoluteTime( j ) ) );
    }
    for ( std::thread& reader : readers ) {
        reader.join();
    }
}

}  // namespace
