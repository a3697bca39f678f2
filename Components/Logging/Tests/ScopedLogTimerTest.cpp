// ScopedLogTimerTest.cpp - the switched-off request timer reads no clock and logs nothing.

#include "Logging/ScopedLogTimer.h"

#include <gtest/gtest.h>

#include "Runtime/Clock.h"
#include "TestSupport/CapturedLog.h"

namespace {

class CountingClock : public Clock {
public:
    AbsoluteTime Now() const override {
        ++reads;
        return AbsoluteTime();
    }

    MonotonicTime NowMonotonic() const override {
        ++reads;
        return MonotonicTime();
    }

    void SleepFor( TimeDifference ) const override { ++reads; }

    mutable int reads = 0;
};

TEST( ScopedLogTimerTest, StoppedTimerReadsNoClockAndLogsNothing ) {
    CapturedLog log( 1001 );
    CountingClock clock;
    {
        ScopedLogTimer timer( clock, "ProcessRequest", "GetResultData" );
        EXPECT_FALSE( timer.IsRunning() );
        EXPECT_EQ( "ProcessRequest", timer.GetLabel() );
        EXPECT_EQ( "GetResultData", timer.GetDetail() );
        timer.LogTime( "halfway" );
    }
    EXPECT_EQ( 0, clock.reads );
    EXPECT_TRUE( log.Statements().empty() );
}

}  // namespace
