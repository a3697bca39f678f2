// FailedAllocationTest.cpp - statements whose insertions run out of memory leave the caller's
// own result in place.

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Foundation/Assertions.h"
#include "Logging/StatusRecorder.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/FailingAllocation/FailingAllocation.h"

namespace {

class FixedClock : public Clock {
public:
    AbsoluteTime Now() const override { return AbsoluteTime( 600000000.0 ); }

    MonotonicTime NowMonotonic() const override { return MonotonicTime(); }

    void SleepFor( TimeDifference ) const override {}
};

}  // namespace

TEST( FailedAllocationTest, FailedChecksStillThrowTheirOwnFailure ) {
    bool thrown = false;
    bool returned = false;
    {
        FailingAllocation const failing( 0 );
        try {
            Assertions::FailAssertion( "Line 1: error: assertion 'false' failed" );
        } catch ( Assertions::AssertionFailure const& ) {
            thrown = true;
        } catch ( ... ) {
        }
        try {
            Assertions::FailAssertionWithoutThrowing( "Line 2: error: assertion 'false' failed" );
            returned = true;
        } catch ( ... ) {
        }
    }
    EXPECT_TRUE( thrown );
    EXPECT_TRUE( returned );
}

TEST( FailedAllocationTest, StatusRecordsKeepWhatTheirLogLineCouldNotTake ) {
    Posix::ThreadModel threads;
    FixedClock clock;
    MockAppConfig settings;
    settings.SetNumeric( "Logs.EnableLoadActionsStatus", 1 );
    StatusRecorderConfiguration configuration( threads, settings );
    StatusRecorder recorder( threads, clock, "Load Actions Status", configuration );
    CapturedLog log( 100 );
    std::string const message( 1000, 'm' );
    {
        // The record's copy of the message fits; the longer log line does not.
        FailingAllocation const failing( message.size() + 2 );
        EXPECT_NO_THROW( recorder.AddMessage( message ) );
        EXPECT_NO_THROW( recorder.AddProperty( "key", message ) );
    }
    auto const properties = recorder.GetCurrentRecord().GetProperties();
    ASSERT_EQ( 2u, properties.size() );
    EXPECT_EQ( message, properties[0].key );
    EXPECT_EQ( "key", properties[1].key );
    EXPECT_EQ( message, properties[1].value );
}
