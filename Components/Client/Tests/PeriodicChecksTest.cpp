// PeriodicChecksTest.cpp - cleaning times, the force-listen draw, the blocked-sending bit and the
// limits that end a client run.

#include "Client/PeriodicChecks.h"

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/NodeCollection.h"
#include "Client/Registration.h"
#include "Client/RunRegistration.h"
#include "Foundation/Exceptions.h"
#include "Logging/ActivityCounters.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopEvent.h"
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

namespace {

// Plays one registration: the exchange throws what it is given, the reply holds what it is told.
class FakeRegistration : public RunRegistrationServices {
public:
    void DownloadNetConfig() override {
        ++exchanges;
        if ( fail ) {
            fail();
        }
    }

    std::string GetServerNameScript() override { return script; }

    void RefreshConfiguration() override { ++refreshes; }

    RegistrationReplyContent ScheduleReply() override { return reply; }

    void RefreshAfterRegistration() override {
        if ( onRefreshAfter ) {
            onRefreshAfter();
        }
    }

    TimeDifference GetClockDrift() override { return drift; }

    void SetSyncCompleted() override { syncCompleted = true; }

    std::function<void()> fail;
    std::function<void()> onRefreshAfter;
    std::string script;
    RegistrationReplyContent reply;
    TimeDifference drift{ 0 };
    int exchanges = 0;
    int refreshes = 0;
    bool syncCompleted = false;
};

}  // namespace

TEST_F( PeriodicChecksTest, ARegistrationFromTheRunCountsTakesTheReplyAndChecksTheClock ) {
    FakeRegistration services;
    StopEvent runStop;
    services.script = "choose-server.sh";
    services.reply.actions = true;
    config.SetRegistrationFailureFlag( true );
    config.SetRegistrationCount( 7 );
    TimeDifference delay( 5 );

    EXPECT_TRUE( RegisterFromRun( services, config, runStop, false, delay ) );
    EXPECT_TRUE( log.Contains( "Time For Registration (sensors clean)\n" ) );
    EXPECT_TRUE( log.Contains( "Try to download netConfig from ReportServer\n" ) );
    EXPECT_EQ( 8u, config.GetRegistrationCount() );
    EXPECT_EQ( "choose-server.sh", config.serverNameScript.Get() );
    EXPECT_EQ( 0u, config.GetRegistrationFailureCount() );
    EXPECT_DOUBLE_EQ( 1, delay.Seconds() ) << "a reply with actions brings the next check closer";
    EXPECT_TRUE( services.syncCompleted );
    EXPECT_FALSE( runStop.IsStopped() );

    // A clock off by exactly the limit asks for a reset; the pass goes on. Sensors in the reply
    // leave the sync open.
    services.reply = RegistrationReplyContent{ false, true };
    services.syncCompleted = false;
    services.drift = TimeDifference( -5 * 60 );
    delay = TimeDifference( 5 );
    EXPECT_TRUE( RegisterFromRun( services, config, runStop, true, delay ) );
    EXPECT_TRUE( log.Contains( "Time For Registration SensorHashSet is Pending\n" ) );
    EXPECT_TRUE(
        log.Contains( "Requesting reset because clock differs from server clock by 5 minutes\n" ) );
    EXPECT_TRUE( runStop.IsStopped() );
    EXPECT_DOUBLE_EQ( 5, delay.Seconds() );
    EXPECT_FALSE( services.syncCompleted );

    // A stop requested while the reply was taken brings the stop check back at once.
    StopEvent laterStop;
    services.drift = TimeDifference( 0 );
    services.onRefreshAfter = [&] { laterStop.RequestStop(); };
    EXPECT_FALSE( RegisterFromRun( services, config, laterStop, false, delay ) );
    EXPECT_TRUE(
        log.Contains( "Stop Flag detected after registration, schedule stopper right away.\n" ) );

    // A failed refresh afterwards is logged and passed over.
    services.onRefreshAfter = [] { throw DetailedException( "no settings" ); };
    StopEvent quiet;
    EXPECT_TRUE( RegisterFromRun( services, config, quiet, false, delay ) );
    EXPECT_TRUE( log.Contains( "Unable to Refresh Configuration(2).\n" ) );
}

TEST_F( PeriodicChecksTest, AFailedRegistrationRevertsCountsAndStopsOnlyForResetsAndVersions ) {
    struct Case {
        std::function<void()> fail;
        bool goesOn;
        std::vector<std::string> lines;
    } const cases[] = {
        { [] { throw NetConfigBadVersion(); },
          false,
          { "NetConfigBadVersion thrown from DownloadNetConfig.\n",
            "schedule stopper right away.\n" } },
        { [] { throw NetConfigResetRequired(); },
          false,
          { "NetConfigResetRequired exception, requesting reset.\n",
            "schedule stopper right away(2).\n" } },
        { [] { throw DetailedException( "refused" ); },
          true,
          { "BasicException: (refused) thrown from DownloadNetConfig.\n" } },
        { [] { throw std::runtime_error( "broken" ); },
          true,
          { "Exception: broken thrown from DownloadNetConfig\n" } },
    };

    for ( Case const& c : cases ) {
        log.Clear();
        FakeRegistration services;
        services.fail = c.fail;
        StopEvent runStop;
        config.SetRegistrationFailureFlag( false );
        config.SetRegistrationCount( 3 );
        TimeDifference delay( 5 );
        SCOPED_TRACE( c.lines.front() );
        EXPECT_EQ( c.goesOn, RegisterFromRun( services, config, runStop, false, delay ) );
        EXPECT_EQ( !c.goesOn, runStop.IsStopped() );
        for ( std::string const& line : c.lines ) {
            EXPECT_TRUE( log.Contains( line ) ) << line;
        }
        EXPECT_EQ( 1u, config.GetRegistrationFailureCount() );
        EXPECT_EQ( 3u, config.GetRegistrationCount() ) << "a failed exchange is not counted";
        EXPECT_FALSE( services.syncCompleted );
    }

    // Consecutive failures add up; more than the limit end the run.
    FakeRegistration services;
    services.fail = [] { throw DetailedException( "refused" ); };
    StopEvent runStop;
    TimeDifference delay( 5 );
    for ( int i = 0; i < 5; ++i ) {
        RegisterFromRun( services, config, runStop, false, delay );
    }
    EXPECT_EQ( 6u, config.GetRegistrationFailureCount() );
    EXPECT_TRUE( RegistrationFailuresExceeded( config.GetRegistrationFailureCount(), 5 ) );
}

TEST_F( PeriodicChecksTest, TheLoopDrainsForTheShutdownDelayCheckedEverySecond ) {
    struct Case {
        double shutdownDelay;
        bool ready;
        bool blocked;
        int checksUntilQuit;
        char const* lastLine;
    } const cases[] = {
        { 5, true, false, 6, "shutdown delay has passed, return true to quit the main thread." },
        { 0, true, false, 1, "shutdown delay has passed, return true to quit the main thread." },
        // Nothing left to send: the first check after the stop sequence quits.
        { 5, false, false, 1, "nothing is waiting to be sent, so return true to quit" },
        { 2, true, true, 3, "and sending is FAILING, messages dropped." },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.lastLine );
        log.Clear();
        MonotonicTime const quitStart = clock.NowMonotonic();
        int checks = 0;
        bool quit = false;
        while ( !quit && checks < 100 ) {
            clock.SleepFor( TimeDifference( 1 ) );
            ++checks;
            quit = QuitDelayPassed( clock.NowMonotonic() - quitStart,
                                    TimeDifference( c.shutdownDelay ), c.ready, c.blocked );
        }
        EXPECT_EQ( c.checksUntilQuit, checks );
        EXPECT_TRUE( log.Contains( c.lastLine ) );
        std::string const waiting =
            "Quit Flag detected, but shutdown delay has not passed yet, return false and check "
            "again in 1 second.";
        int waits = 0;
        for ( CapturedStatement const& statement : log.Statements() ) {
            waits += statement.text.find( waiting ) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ( c.checksUntilQuit - 1, waits );
    }
}

TEST_F( PeriodicChecksTest, TheEleventhAcceptingPumpErrorRequestsAReset ) {
    unsigned count = 0;
    for ( unsigned i = 1; i <= 10; ++i ) {
        EXPECT_FALSE( AcceptErrorsExceeded( count ) );
        EXPECT_EQ( i, count );
    }
    EXPECT_TRUE( log.Contains( "ConnectionAcceptingPump has encountered 10 errors.\n" ) );
    EXPECT_FALSE( log.Contains( "Too many" ) );
    EXPECT_TRUE( AcceptErrorsExceeded( count ) );
    EXPECT_TRUE( log.Contains( "ConnectionAcceptingPump has encountered 11 errors.\n" ) );
    EXPECT_TRUE(
        log.Contains( "Too many ConnectionAcceptingPump errors encountered.  Requesting a reset "
                      "from the StopInterface.\n" ) );
    EXPECT_EQ( 0u, count );
}
