// ReportConnectionTest.cpp - reports to a server process over loopback: acknowledged sends, the
// idle close, retries with their doubling delays, and the back-off from a server that is down.

#include "Topology/ReportConnection.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"
#include "Topology/Tests/LoopbackPeers.h"

namespace {

using LoopbackPeers::Hex;
using LoopbackPeers::Server;
using Bytes = std::vector<std::uint8_t>;

Range<std::uint8_t const*> View( Bytes const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

// The standard clock moved on by hand, so idle and back-off periods pass without waiting.
class ShiftedClock : public CStandardClock {
public:
    AbsoluteTime Now() const override { return CStandardClock::Now() + TimeDifference( shift ); }

    MonotonicTime NowMonotonic() const override {
        return CStandardClock::NowMonotonic() + TimeDifference( shift );
    }

    std::atomic<double> shift{ 0 };
};

struct ReportConnectionTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    ShiftedClock clock;
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 1 ) };
    StopEvent stop;
    ConnectionFactory factory{ network, clock, threadModel, stop };
    Bytes const first{ 1, 2, 3 };
    Bytes const second{ 4, 5 };
    Bytes const third{ 6 };

    ReportConnectionTest() {
        // The connection threads are woken for stopping with it.
        Posix::InstallEmptySignalAction( SIGUSR1 );
    }

    void UseServer( unsigned port ) {
        SocketAddress const address =
            Posix::MakeIP4SocketAddress( 127, 0, 0, 1, static_cast<unsigned short>( port ) );
        config.SetServerAddress( 0, ClientAddress( address, address ) );
    }

    void Advance( double seconds ) { clock.shift = clock.shift + seconds; }
};

TEST_F( ReportConnectionTest, ReportsShareOneConnectionUntilItIsIdle ) {
    Server server;
    UseServer( server.port );
    CapturedLog log;
    ReportConnection reports( threadModel, clock, config, stop, factory );
    reports.DoSendNewReport( View( first ) );
    EXPECT_EQ( server.NextLine(), "open" );
    EXPECT_EQ( server.NextLine(), Hex( first ) );

    // Four seconds after the last report the connection stays (ReportIdleTimeout 5).
    Advance( 4 );
    reports.CloseIdleReportConnection();
    EXPECT_TRUE( reports.IsOpenForTesting() );
    reports.DoSendNewReport( View( second ) );
    EXPECT_EQ( server.NextLine(), Hex( second ) );

    Advance( 5.5 );
    reports.CloseIdleReportConnection();
    EXPECT_FALSE( reports.IsOpenForTesting() );
    EXPECT_TRUE( log.Contains(
        "Report Connection Has been Idle for 5 seconds... shut it down and close it" ) );
    EXPECT_EQ( server.NextLine(), "close" );

    // The next report opens a new connection first.
    reports.DoSendNewReport( View( third ) );
    EXPECT_EQ( server.NextLine(), "open" );
    EXPECT_EQ( server.NextLine(), Hex( third ) );
    EXPECT_EQ( reports.FailedReportCount(), 0u );
}

TEST_F( ReportConnectionTest, AnUnacknowledgedReportClosesTheConnectionAndIsRetried ) {
    config.SetReportAckTimeoutInMilliseconds( 300 );
    Server server;
    UseServer( server.port );
    ReportConnection reports( threadModel, clock, config, stop, factory );
    reports.DoSendNewReport( View( first ) );
    EXPECT_EQ( server.NextLine(), "open" );
    EXPECT_EQ( server.NextLine(), Hex( first ) );

    kill( server.pid, SIGSTOP );
    reports.DoSendNewReport( View( second ) );
    EXPECT_FALSE( reports.IsOpenForTesting() );
    EXPECT_EQ( reports.WaitingReportsForTesting(), 1u );
    kill( server.pid, SIGCONT );
    EXPECT_EQ( server.NextLine(), Hex( second ) );
    EXPECT_EQ( server.NextLine(), "close" );

    // Not due before its one-second delay.
    reports.RetryFailedReports();
    EXPECT_EQ( reports.WaitingReportsForTesting(), 1u );
    Advance( 1.5 );
    reports.RetryFailedReports();
    EXPECT_EQ( reports.WaitingReportsForTesting(), 0u );
    EXPECT_EQ( server.NextLine(), "open" );
    EXPECT_EQ( server.NextLine(), Hex( second ) );
    EXPECT_EQ( reports.FailedReportCount(), 1u );
}

TEST_F( ReportConnectionTest, AServerThatIsDownIsNotDialledAgainUntilItsBackoffEnds ) {
    unsigned port = 0;
    {
        Server gone;
        port = gone.port;
    }
    UseServer( port );
    // Before the connection, whose threads log until it is gone.
    CapturedLog log;
    ReportConnection reports( threadModel, clock, config, stop, factory );
    reports.DoSendNewReport( View( first ) );
    EXPECT_FALSE( log.Contains( "FailedToConnectToReport" ) );
    // Within ServerInitialRetryInSeconds (15) of the refused connect nothing dials.
    reports.DoSendNewReport( View( second ) );
    EXPECT_TRUE( log.Contains( "FailedToConnectToReport" ) );
    EXPECT_EQ( reports.WaitingReportsForTesting(), 2u );

    Server server( port );
    Advance( 2 );
    reports.RetryFailedReports();
    EXPECT_EQ( reports.WaitingReportsForTesting(), 2u );
    EXPECT_EQ( reports.FailedReportCount(), 4u );

    Advance( 14 );
    reports.RetryFailedReports();
    EXPECT_EQ( reports.WaitingReportsForTesting(), 0u );
    EXPECT_EQ( server.NextLine(), "open" );
    EXPECT_EQ( server.NextLine(), Hex( first ) );
    EXPECT_EQ( server.NextLine(), Hex( second ) );
}

TEST_F( ReportConnectionTest, RetriesEndAfterTheMaximumAttemptCount ) {
    FailedReport report( View( first ) );
    MonotonicTime const now( 1000 );
    double const delays[] = { 1, 2, 4, 8, 16, 32, 60, 60, 60 };
    for ( double delay : delays ) {
        report.RecordFailure( now, TimeDifference( 60 ) );
        EXPECT_EQ( ( report.nextAttempt - now ).Seconds(), delay );
    }
    EXPECT_EQ( report.attempts, 9u );

    // A report sent twice in all with a maximum of 2.
    config.failedReportMaxAttemptCount.Set( 2 );
    UseServer( 1 );
    ReportConnection reports( threadModel, clock, config, stop, factory );
    reports.DoSendNewReport( View( first ) );
    EXPECT_EQ( reports.WaitingReportsForTesting(), 1u );
    Advance( 1.5 );
    reports.RetryFailedReports();
    EXPECT_EQ( reports.WaitingReportsForTesting(), 0u );
    EXPECT_EQ( reports.FailedReportCount(), 2u );
}

}  // namespace
