// ClusterForwardingTest.cpp - last reports and string retries passed between two database facades
// on one database over loopback connections: order, the forwarded mark, no second forwarding, a
// run without a live peer or under the stop flag, and marked reports from a stranger refused.

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/SignedPair.h"
#include "Messages/StringHashMessage.h"
#include "Network/Tests/LoopbackServer.h"
#include "Runtime/Posix/SignalAction.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Tests/DatagramFilter.h"
#include "Server/Tests/LastReportTestSupport.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

using SignedRetry = std::pair<StringRetryMessageClear, StringRetryMessageSigned>;

std::string Loopback( unsigned short port ) {
    return "127.0.0.1:" + std::to_string( port );
}

std::string Value( ServerDiagnosticData const& data, std::string const& key ) {
    auto const found = data.GetValues().find( key );
    return found == data.GetValues().end() ? "(none)" : found->second.first;
}

std::string Diagnostic( SQLNetConfig& service, std::string const& key ) {
    ServerDiagnosticData data;
    service.GetDiagnostics( data );
    return Value( data, key );
}

// What a receiving server's demultiplexer handed on: every last report, after its registration
// service took it, and every signed string retry, its signature checked.
class Received {
public:
    void Add( LastReportMessage const& report ) {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_reports.push_back( report );
    }

    void Add( SignedRetry const& retry ) {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_retries.push_back( retry );
    }

    std::vector<LastReportMessage> Reports() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_reports;
    }

    std::vector<SignedRetry> Retries() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_retries;
    }

private:
    std::mutex m_mutex;
    std::vector<LastReportMessage> m_reports;
    std::vector<SignedRetry> m_retries;
};

}  // namespace

class ClusterForwardingTest : public ServerFacadeTest {
protected:
    // One server of the cluster: a database facade with what it is made with.
    struct Server {
        explicit Server( ClusterForwardingTest& test )
            : diagnostics( test.m_clock, test.m_threads, test.m_appConfig, 0 ),
              sensorStats( test.m_clock,
                           test.m_threads,
                           test.m_pool,
                           *test.m_signingKey,
                           test.m_networkConfig ),
              factory(
                  test.fixture.network, test.fixture.clock, test.fixture.threadModel, test.m_stop ),
              facade( test.m_clock,
                      test.m_threads,
                      test.m_appConfig,
                      test.fixture.network,
                      test.m_networkConfig,
                      "/nonexistent",
                      *test.m_signingKey,
                      *test.m_contentKey,
                      test.m_pool,
                      test.m_stop,
                      1,
                      2,
                      diagnostics,
                      sensorStats,
                      factory ) {}

        SQLNetConfig& Service() { return facade; }

        ServerDiagnostics diagnostics;
        ServerSensorStats sensorStats;
        ConnectionFactory factory;
        SQLDatabaseInterface facade;
    };

    ClusterForwardingTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        m_clock.SleepFor( StartOfGregorianYear( 2026 ) - m_clock.Now() );
    }

    void Heartbeat( std::string const& name ) {
        Run( "insert into servers ( name, heart_beat ) values ( '" + name + "', getutcdate() )" );
    }

    // An agent's registration on the server queues its last report.
    void Register( Server& server, AgentReport const& agent ) {
        ReplyEndpoint endpoint(
            ClientAddress( AgentAddress( agent.lastOctet ), AgentAddress( agent.lastOctet ) ) );
        server.Service().UpdateWriteDatabaseBuffer( MakeAgentRequest( agent ), endpoint,
                                                    m_clock.Now() );
    }

    // A listener that hands what arrives to the server's handlers, as its demultiplexer does.
    std::unique_ptr<NetworkTest::LoopbackServer> Listen( Server& server,
                                                         std::shared_ptr<Received> received ) {
        auto demultiplexer = std::make_shared<MessageDemultiplexer>();
        SQLNetConfig& service = server.Service();
        demultiplexer->InstallHandler<HypothesisProtocol_1, LastReportMessage>(
            HypothesisProtocol_1(), IntendedForClientControl(),
            [&service, received]( LastReportMessage const& report, MessageEndpoint& from,
                                  StopInterface* stop ) {
                service.LastReportHandler( report, from, stop );
                received->Add( report );
            } );
        // The key goes with the verifier made from it.
        PublicKey* const key = m_signingKey->NewPublicKey();
        std::shared_ptr<AuthenticationVerifier> const verifier(
            key->NewVerifier( GetProtocol314Hash() ), [key]( AuthenticationVerifier* made ) {
                delete made;
                delete key;
            } );
        demultiplexer
            ->InstallHandler<HypothesisProtocol_1, std::pair<LabeledBlock, AuthenticatedBlock>>(
                HypothesisProtocol_1(), IntendedForVerificationFromServer(),
                [verifier, received]( std::pair<LabeledBlock, AuthenticatedBlock> const& pair,
                                      MessageEndpoint&, StopInterface* ) {
                    Verify( pair.second, *verifier );
                    SignedRetry retry;
                    EXPECT_EQ( ParseLabeledBlock( pair.first, retry.first ),
                               SimpleMessageLabel( 1, NameOf<StringRetryMessageClear>(),
                                                   IntendedForClientControl() ) );
                    EXPECT_EQ( ParseLabeledBlock( pair.second.Block(), retry.second ),
                               SimpleMessageLabel( 1, NameOf<StringRetryMessageSigned>(),
                                                   IntendedForClientControl() ) );
                    received->Add( retry );
                } );
        return std::make_unique<NetworkTest::LoopbackServer>(
            fixture, std::make_shared<DatagramFilter>( fixture, demultiplexer ) );
    }

    // Declared first: pump threads log until they are gone.
    CapturedLog log{ 100 };
    NetworkTest::Fixture fixture;
    MockAppConfig m_appConfig;
};

TEST_F( ClusterForwardingTest,
        ReportsReachAPeerOldestFirstMarkedAndGoNoFurtherAndAStrangersAreRefused ) {
    Server a( *this );
    Server b( *this );
    auto const atB = std::make_shared<Received>();
    std::unique_ptr<NetworkTest::LoopbackServer> const listenerB = Listen( b, atB );
    auto const atA = std::make_shared<Received>();
    std::unique_ptr<NetworkTest::LoopbackServer> const listenerA = Listen( a, atA );
    std::string const nameA = Loopback( listenerA->Port() );
    std::string const nameB = Loopback( listenerB->Port() );
    Heartbeat( nameA );
    Heartbeat( nameB );

    // B has not listed its peers yet: to it A is a stranger, whose marked reports it refuses
    // whole.
    Register( a, { .host = "early", .computerId = 5 } );
    a.Service().DoSendClusterBatch( nameA, m_stop );
    ASSERT_TRUE( Eventually( [&] { return atB->Reports().size() == 1; } ) );
    EXPECT_EQ( b.Service().GetRefusedForwardedReportCount(), 1u );
    EXPECT_EQ( Diagnostic( b.Service(), "Refused Forwarded Reports" ), "1" );
    EXPECT_EQ( b.Service().GetStatusReportBacklog(), 0u );
    EXPECT_EQ( b.Service().GetClusterReportBacklog(), 0u );
    ServerDiagnosticData incoming;
    b.Service().GetDiagnosticsAAIncoming( incoming );
    EXPECT_EQ( Value( incoming, "Total Count" ), "0" );

    // B's own run lists A; A's next batch arrives oldest first, each report marked, and B queues
    // them for its status cache but not for the cluster again.
    b.Service().DoSendClusterBatch( nameB, m_stop );
    std::vector<std::string> const hosts = { "first", "second", "third" };
    for ( unsigned i = 0; i < hosts.size(); ++i ) {
        Register( a, { .host = hosts[i], .lastOctet = 10 + i, .computerId = 100 + i } );
    }
    a.Service().DoSendClusterBatch( nameA, m_stop );
    ASSERT_TRUE( Eventually( [&] { return b.Service().GetStatusReportBacklog() == 3; } ) );
    std::vector<LastReportMessage> const reports = atB->Reports();
    ASSERT_EQ( reports.size(), 4u );
    for ( unsigned i = 0; i < hosts.size(); ++i ) {
        SCOPED_TRACE( hosts[i] );
        LastReportMessage const& report = reports[i + 1];
        EXPECT_EQ( report.hostName, hosts[i] );
        EXPECT_EQ( report.counters.Get( ActivityCounters::computerID ), 100 + i );
        EXPECT_EQ( report.counters.Get( SQLNetConfig::kForwardedMarkWord ), 100 + i );
    }
    EXPECT_EQ( b.Service().GetClusterReportBacklog(), 0u );
    EXPECT_EQ( b.Service().GetRefusedForwardedReportCount(), 1u );
    EXPECT_EQ( a.Service().GetClusterReportBacklog(), 0u );
    EXPECT_EQ( Diagnostic( a.Service(), "Last Report Batch Size" ), "3" );
    b.Service().GetDiagnosticsAAIncoming( incoming );
    EXPECT_EQ( Value( incoming, "Total Count" ), "1" );
    ServerDiagnosticData outgoing;
    a.Service().GetDiagnosticsAAOutgoing( outgoing );
    EXPECT_EQ( Value( outgoing, "Total Count" ), "1" );
    // So B's next run has nothing of them for A.
    b.Service().DoSendClusterBatch( nameB, m_stop );
    EXPECT_TRUE( atA->Reports().empty() );

    // A report too large for any datagram is dropped and counted; the peer gets the others and
    // is not failed for it.
    Register( a, { .host = std::string( 65500, 'x' ), .computerId = 200 } );
    Register( a, { .host = "after", .computerId = 201 } );
    a.Service().DoSendClusterBatch( nameA, m_stop );
    ASSERT_TRUE( Eventually( [&] { return atB->Reports().size() == 5; } ) );
    EXPECT_EQ( atB->Reports().back().hostName, "after" );
    EXPECT_EQ( Diagnostic( a.Service(), "Oversized Cluster Reports Dropped" ), "1" );
    EXPECT_FALSE( log.Contains( "Unable to Send to Cluster Server at " ) );
    Register( a, { .host = "later", .computerId = 202 } );
    a.Service().DoSendClusterBatch( nameA, m_stop );
    ASSERT_TRUE( Eventually( [&] { return atB->Reports().size() == 6; } ) );
    EXPECT_FALSE( log.Contains( "Failed flag set, skip server: " ) );
}

TEST_F( ClusterForwardingTest, WithoutALivePeerTheBatchIsDroppedAndTheStopFlagKeepsItQueued ) {
    Server a( *this );
    std::string const unreachable = "127.0.0.1:" + ClosedPort();
    Heartbeat( unreachable );
    Register( a, { .host = "one", .computerId = 1 } );
    Register( a, { .host = "two", .computerId = 2 } );

    // While the flag is set a run takes nothing and asks for no peers.
    a.Service().SetBatchStopFlag( true );
    a.Service().DoSendClusterBatch( "me:1", m_stop );
    EXPECT_EQ( a.Service().GetClusterReportBacklog(), 2u );
    EXPECT_FALSE( log.Contains( "Check Server Connections." ) );

    // A peer that cannot be reached is skipped, and the reports are not kept for it.
    a.Service().SetBatchStopFlag( false );
    a.Service().DoSendClusterBatch( "me:1", m_stop );
    EXPECT_TRUE( log.Contains( "Null endpoint, skip server: " + unreachable ) );
    EXPECT_EQ( a.Service().GetClusterReportBacklog(), 0u );
    EXPECT_EQ( Diagnostic( a.Service(), "Last Report Batch Size" ), "2" );
    // An empty run leaves the size of the last batch.
    a.Service().DoSendClusterBatch( "me:1", m_stop );
    EXPECT_EQ( Diagnostic( a.Service(), "Last Report Batch Size" ), "2" );
}

TEST_F( ClusterForwardingTest, EachStringRetryGenerationIsOfferedToAPeerOnce ) {
    Server a( *this );
    Server b( *this );
    auto const atB = std::make_shared<Received>();
    std::unique_ptr<NetworkTest::LoopbackServer> const listenerB = Listen( b, atB );
    Heartbeat( Loopback( listenerB->Port() ) );
    ManualStopInterface jobStop;
    auto notice = [&]( unsigned first, unsigned count ) {
        NoticeMissingStrings( *a.facade.GetStringCache( 1001 ), first, count );
        a.Service().RunLoadStringRetries( jobStop );
    };
    notice( 1, 3 );
    ASSERT_EQ( a.Service().GetStringRetryGenerationForTesting(), 1u );
    AbsoluteTime const sentAt = m_clock.Now();
    a.Service().DoSendClusterBatch( "me:1", m_stop );
    ASSERT_TRUE( Eventually( [&] { return atB->Retries().size() == 1; } ) );
    SignedRetry const retry = atB->Retries()[0];
    EXPECT_EQ( retry.first.ttl, 1u );
    std::vector<StringRetryMessage::Entry> const expected = {
        { EventID{ 1001, 1 }, 0u }, { EventID{ 1001, 2 }, 0u }, { EventID{ 1001, 3 }, 0u } };
    std::vector<StringRetryMessage::Entry> sent = retry.second.message.first;
    std::sort( sent.begin(), sent.end() );
    EXPECT_EQ( sent, expected );
    EXPECT_TRUE( retry.second.message.second.empty() );
    // The hop count: the estimated agent count (10 at construction) + 1.
    EXPECT_EQ( retry.second.message.ttl, 11u );
    EXPECT_EQ( retry.second.expiry, sentAt + TimeDifference( 600 ) );

    // The same generation is not offered again.
    a.Service().DoSendClusterBatch( "me:1", m_stop );
    a.Service().DoSendClusterBatch( "me:1", m_stop );

    // A new generation is.
    m_clock.SleepFor( TimeDifference( 100 ) );
    notice( 4, 1 );
    ASSERT_EQ( a.Service().GetStringRetryGenerationForTesting(), 2u );
    a.Service().DoSendClusterBatch( "me:1", m_stop );
    ASSERT_TRUE( Eventually( [&] { return atB->Retries().size() == 2; } ) );
    EXPECT_EQ( atB->Retries()[1].second.message.first.size(), 4u );
    std::size_t offers = 0;
    for ( CapturedStatement const& statement : log.Statements() ) {
        offers += statement.text.find( "SQLNetConfig: Sending string retry message for " ) !=
                  std::string::npos;
    }
    EXPECT_EQ( offers, 2u );
}
