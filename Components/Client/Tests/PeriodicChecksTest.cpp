// PeriodicChecksTest.cpp - cleaning times, the force-listen draw, the blocked-sending bit and the
// limits that end a client run.

#include "Client/PeriodicChecks.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Client/Questions/NodeCollection.h"
#include "Logging/ActivityCounters.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

class PeriodicChecksTest : public ::testing::Test {
protected:
    CapturedLog log;
    Posix::ThreadModel threads;
    SimulatedClock clock{ AbsoluteTime( 850000000 ) };
    CStandardClock realClock;
    Posix::Network network{ threads, realClock };
    NetworkConfig config{ clock, network, threads, ::testing::TempDir(),
                          Posix::MakeIP4SocketAddress( 0x0A000063, 17472 ) };
};

TEST_F( PeriodicChecksTest, TheNodeStoreIsCleanedWithinTheMinimumAndMaximumIntervals ) {
    AbsoluteTime const now( 1000000 );
    double const inf = std::numeric_limits<double>::infinity();

    struct Case {
        double dueIn;
        double next;
    } const cases[] = {
        { 3600, 900 }, { 600, 600 }, { 300, 300 }, { 10, 300 }, { -50, 300 }, { inf, 900 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.dueIn );
        AbsoluteTime const next = NextCleaningTime( now, AbsoluteTime( now.Seconds() + c.dueIn ),
                                                    TimeDifference( 300 ), TimeDifference( 900 ) );
        EXPECT_DOUBLE_EQ( c.next, ( next - now ).Seconds() );
    }

    // An empty store has nothing due: the next cleaning comes after the maximum interval.
    NodeCollection nodes;
    EXPECT_DOUBLE_EQ( 900, CleanNodeStore( nodes, config, now ).Seconds() );
    EXPECT_TRUE( log.Contains( "Clean node store." ) );
    EXPECT_TRUE( log.Contains( "Next Cleaning of node store at " ) );
    config.maximumCleaningInterval.Set( TimeDifference( 120 ) );
    EXPECT_DOUBLE_EQ( 300, CleanNodeStore( nodes, config, now ).Seconds() );
}

TEST_F( PeriodicChecksTest, ForceListenIsDrawnByTheNodeCountOncePerRefreshPeriod ) {
    Pseudorandomizer random;
    random.Reset( 17 );

    struct Case {
        unsigned nodes;
        unsigned share;
        double expected;
    } const cases[] = {
        { 100, 16, 1.0 / 6 },  // 100 / 16 is 6 in whole numbers
        { 10, 16, 1 },        { 0, 16, 1 }, { 100, 0, 0 }, { 1000, 1, 0.001 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.nodes ) + " / " + std::to_string( c.share ) );
        config.SetGlobalNodeCount( c.nodes );
        config.SetListenForReflection( c.share );
        config.SetForceListenForReflectionFlag( true );
        unsigned set = 0;
        unsigned const draws = 6000;
        MonotonicTime next( 0 );
        for ( unsigned i = 0; i < draws; ++i ) {
            MonotonicTime const at( 1 + 301.0 * i );
            DrawForceListen( config, random, at, next );
            EXPECT_DOUBLE_EQ( at.Seconds() + 300, next.Seconds() );
            set += config.GetForceListenForReflectionFlag() ? 1 : 0;
        }
        EXPECT_NEAR( c.expected, static_cast<double>( set ) / draws, 0.02 );
    }

    // Within the refresh period nothing is drawn.
    config.SetListenForReflection( 0 );
    config.SetForceListenForReflectionFlag( true );
    MonotonicTime next( 100 );
    DrawForceListen( config, random, MonotonicTime( 100 ), next );
    EXPECT_TRUE( config.GetForceListenForReflectionFlag() );
    EXPECT_DOUBLE_EQ( 100, next.Seconds() );
}

TEST_F( PeriodicChecksTest, ClockDriftAndRegistrationFailuresEndTheRunAtTheirLimits ) {
    struct Drift {
        double seconds;
        bool reset;
    } const drifts[] = {
        { 300, true }, { -300, true }, { 299.9, false }, { 0, false }, { 7200, true } };

    for ( Drift const& d : drifts ) {
        SCOPED_TRACE( d.seconds );
        log.Clear();
        EXPECT_EQ( d.reset, ClockDriftRequiresReset( TimeDifference( d.seconds ), 5 ) );
        EXPECT_EQ( d.reset, log.Contains( "Requesting reset because clock differs from server "
                                          "clock by " ) );
    }
    EXPECT_TRUE( log.Contains( "clock by 120 minutes" ) );

    struct Failures {
        std::uint32_t count;
        std::uint32_t limit;
        bool exceeded;
    } const failures[] = { { 5, 5, false }, { 6, 5, true }, { 1000, 0, false }, { 1, 0, false } };

    for ( Failures const& f : failures ) {
        SCOPED_TRACE( std::to_string( f.count ) + " of " + std::to_string( f.limit ) );
        log.Clear();
        EXPECT_EQ( f.exceeded, RegistrationFailuresExceeded( f.count, f.limit ) );
        EXPECT_EQ( f.exceeded, log.Contains( "RegistrationFailureCount exceeded, request reset "
                                             "and schedule stopper right away." ) );
    }
}

TEST_F( PeriodicChecksTest, TheBlockedBitFollowsTheScheduleAndLeavesTheOthers ) {
    TheActivityCounters().Set( ActivityCounters::UsingReflectionFlag, 0x94 );
    NoteSendingBlocked( true );
    EXPECT_EQ( 0xB4u, TheActivityCounters().Get( ActivityCounters::UsingReflectionFlag ) );
    NoteSendingBlocked( false );
    EXPECT_EQ( 0x94u, TheActivityCounters().Get( ActivityCounters::UsingReflectionFlag ) );
}
