// SQLQueryMessageClusterTest.cpp - reports shared with cluster peers that are real loopback
// listeners (their bytes decoded as batches), a peer that fails, and batches received by a
// second server behind a real acceptor: folded in from a peer, refused from a stranger.

#include <algorithm>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Network/Socket.h"
#include "Network/StreamMessageEndpoint.h"
#include "Network/Tests/LoopbackServer.h"
#include "Runtime/Posix/SignalAction.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Cluster/ServerConnectionSet.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "Server/Tests/ServerTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"
#include "Topology/DatagramOnStreamAcceptor.h"

namespace {

QueryMessage::FilterGroup OneFilter() {
    QueryMessage::FilterGroup group;
    group.ops.push_back( QueryMessage::FilterOperation( 5, 6, "", 0, AbsoluteTime(), AbsoluteTime(),
                                                        TimeDifference( 0 ) ) );
    return group;
}

// An agent's report: a serial and a filter, so the handler queues it for the cluster too.
QueryMessage AgentReport( std::uint32_t reportID, AbsoluteTime expiration = AbsoluteTime( 1e9 ) ) {
    QueryMessage report( 3, 4, 7, reportID, 5, expiration, OneFilter(), {}, false, 4, 2, 10, 0, 0, 0, 0,
                         64000, 10, 10, 5, {}, { 11 }, {}, { TimeDifference( 0 ) }, false, false );
    QueryMessage::SelectResult row;
    row.pluralFlags = { 0 };
    row.singularResults = { reportID * 100 };
    row.computerID = reportID;
    row.answerTime = QueryMessage::Epoch() + TimeDifference( 100 );
    report.MutableSelectResults() = { row };
    return report;
}

struct Received {
    MessageLabel label;
    QueryMessage report;
};

// The frames on a peer's connection (a big-endian 16-bit length, then the datagram), each
// decoded as a labelled report; a frame not yet whole ends the list.
std::vector<Received> Decode( std::string const& bytes ) {
    std::vector<Received> decoded;
    std::size_t at = 0;
    while ( at + 2 <= bytes.size() ) {
        std::size_t const length =
            ( std::size_t( std::uint8_t( bytes[at] ) ) << 8 ) | std::uint8_t( bytes[at + 1] );
        if ( at + 2 + length > bytes.size() ) {
            break;
        }
        auto const* begin = reinterpret_cast<std::uint8_t const*>( bytes.data() ) + at + 2;
        Received one;
        SplitRange<std::uint8_t const*> in =
            SplitRange<std::uint8_t const*>( Range<std::uint8_t const*>( begin, begin + length ) ) >> one.label;
        in = FieldOperator<HypothesisProtocol_1, QueryMessage>::Read( in, HypothesisProtocol_1(), one.report );
        EXPECT_TRUE( in.Aft().empty() );
        decoded.push_back( std::move( one ) );
        at += 2 + length;
    }
    return decoded;
}

// The report ids a peer received on its n-th connection, once the sender has hung up.
std::vector<std::uint32_t> ReceivedIDs( NetworkTest::LoopbackServer& peer, std::size_t connection ) {
    std::shared_ptr<NetworkTest::RecordingStream> const stream = peer.Stream( connection );
    if ( !stream || !stream->WaitForEnd() ) {
        ADD_FAILURE() << "no batch on connection " << connection;
        return {};
    }
    std::vector<std::uint32_t> ids;
    for ( Received const& one : Decode( stream->Received() ) ) {
        EXPECT_EQ( one.label.label, SimpleMessageLabel( 1, NameOf<QueryMessage>(), IntendedForHypothesisReporting() ) );
        EXPECT_EQ( one.label.from, ClientAddress::LoopBack() );
        EXPECT_EQ( one.report.serial, 0u );
        EXPECT_FALSE( one.report.HasFilters() );
        ids.push_back( one.report.reportID );
    }
    return ids;
}

// Records what the string store would be told.
class TestIntake : public SQLQueryMessage {
public:
    using SQLQueryMessage::SQLQueryMessage;

    std::vector<std::set<std::string>> told;

protected:
    void ClusterPeersChanged( std::set<std::string> const& addresses ) override { told.push_back( addresses ); }
};

std::string Loopback( unsigned short port ) {
    return "127.0.0.1:" + std::to_string( port );
}

}  // namespace

class SQLQueryMessageClusterTest : public ServerFacadeTest {
protected:
    SQLQueryMessageClusterTest()
        : m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_intake( m_clock, m_threads, fixture.network, m_pool, "/nonexistent", m_stop, m_factory,
                    m_sensorStats ) {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        m_clock.SleepFor( TimeDifference( 1000 ) );
    }

    void Heartbeat( std::string const& name ) {
        Run( "insert into servers ( name, heart_beat ) values ( '" + name + "', getutcdate() )" );
    }

    void Queue( QueryMessage const& report ) { m_intake.QueryMessageHandler( report, m_agent, nullptr ); }

    // Declared first: pump threads log until they are gone.
    CapturedLog log{ 100 };
    NetworkTest::Fixture fixture;
    ConnectionFactory m_factory{ fixture.network, fixture.clock, fixture.threadModel, m_stop };
    ServerSensorStats m_sensorStats;
    TestIntake m_intake;
    EmptyMessageEndpoint m_agent{ Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 40000 ) };
};

TEST_F( SQLQueryMessageClusterTest, EveryPeerGetsTheBatchInOrderAndOnlyTheFailedPeerGetsItAgain ) {
    std::vector<std::unique_ptr<NetworkTest::LoopbackServer>> peers;
    for ( int i = 0; i < 3; ++i ) {
        peers.push_back( std::make_unique<NetworkTest::LoopbackServer>( fixture ) );
        Heartbeat( Loopback( peers.back()->Port() ) );
    }
    // The peer first in name order fails, so that a pass that gave up on it would starve the rest.
    std::sort( peers.begin(), peers.end(), []( auto const& a, auto const& b ) {
        return Loopback( a->Port() ) < Loopback( b->Port() );
    } );
    NetworkTest::LoopbackServer& failing = *peers[0];
    NetworkTest::LoopbackServer& first = *peers[1];
    NetworkTest::LoopbackServer& second = *peers[2];
    Heartbeat( "me:1" );

    // Connect the peers once to make the last one's sends fail in the next run.
    m_intake.CheckServerConnections( "me:1" );
    AtomicExchangeable<unsigned> noStop;
    for ( auto const& peer : m_intake.GetServerConnectionsForTesting().GetConnections( noStop ) ) {
        if ( peer->GetName() == Loopback( failing.Port() ) ) {
            peer->SetEndpointForTesting( std::make_shared<FailingEndpoint<SocketHasBeenClosed>>() );
        }
    }

    // Questions that expired 599 and 601 seconds ago: both still go to the peers that work, but
    // only the first is kept for the failed one.
    AbsoluteTime const now = m_clock.Now();
    Queue( AgentReport( 1 ) );
    Queue( AgentReport( 2, now - TimeDifference( 599 ) ) );
    Queue( AgentReport( 3, now - TimeDifference( 601 ) ) );
    EXPECT_THROW( m_intake.DoSendClusterBatch( "me:1", m_stop ), SocketHasBeenClosed );
    EXPECT_EQ( ReceivedIDs( first, 0 ), ( std::vector<std::uint32_t>{ 1, 2, 3 } ) );
    EXPECT_EQ( ReceivedIDs( second, 0 ), ( std::vector<std::uint32_t>{ 1, 2, 3 } ) );
    EXPECT_EQ( m_intake.GetPeerRetryCountForTesting( Loopback( failing.Port() ) ), 2u );
    EXPECT_TRUE( log.Contains( "Unable to Send to Cluster Server at " ) );
    EXPECT_TRUE( log.Contains( "DROPPED QuestionReport because its expired, and communication failed, reportid=3" ) );
    EXPECT_EQ( Diagnostics( m_intake )["Last Query Report Batch Size"], "3" );
    EXPECT_EQ( m_intake.GetClusterQueueCountForTesting(), 0u );
    // Both stores learn the peers' address.
    ASSERT_FALSE( m_intake.told.empty() );
    EXPECT_EQ( m_intake.told.back(), std::set<std::string>{ "127.0.0.1" } );

    // While its failed flag holds, the failed peer is skipped and keeps what it missed.
    Queue( AgentReport( 4 ) );
    m_intake.DoSendClusterBatch( "me:1", m_stop );
    EXPECT_TRUE( log.Contains( "Failed flag set, skip server: " + Loopback( failing.Port() ) ) );
    EXPECT_EQ( ReceivedIDs( first, 1 ), std::vector<std::uint32_t>{ 4 } );
    EXPECT_EQ( m_intake.GetPeerRetryCountForTesting( Loopback( failing.Port() ) ), 2u );

    // Reconnected after the interval, it gets what it missed before the new batch; the others
    // get the new batch alone.
    m_clock.SleepFor( TimeDifference( 61 ) );
    Queue( AgentReport( 5 ) );
    m_intake.DoSendClusterBatch( "me:1", m_stop );
    EXPECT_EQ( ReceivedIDs( first, 2 ), std::vector<std::uint32_t>{ 5 } );
    EXPECT_EQ( ReceivedIDs( second, 2 ), std::vector<std::uint32_t>{ 5 } );
    EXPECT_EQ( ReceivedIDs( failing, 1 ), ( std::vector<std::uint32_t>{ 1, 2, 5 } ) );
    EXPECT_EQ( m_intake.GetPeerRetryCountForTesting( Loopback( failing.Port() ) ), 0u );
}

TEST_F( SQLQueryMessageClusterTest, ABatchLargerThanTheSendBufferArrivesWholeAndInOrder ) {
    NetworkTest::LoopbackServer peer( fixture );
    Heartbeat( Loopback( peer.Port() ) );
    // Well over the 64 KiB buffer, which is sent whenever the next record does not fit.
    std::vector<std::uint32_t> expected;
    for ( std::uint32_t id = 1; id <= 1000; ++id ) {
        Queue( AgentReport( id ) );
        expected.push_back( id );
    }
    m_intake.DoSendClusterBatch( "me:1", m_stop );
    EXPECT_EQ( ReceivedIDs( peer, 0 ), expected );
}

TEST_F( SQLQueryMessageClusterTest, WithoutPeersOrWithTheStopFlagNothingIsSent ) {
    // The stop flag leaves the queue for a later run.
    Queue( AgentReport( 1 ) );
    m_intake.SetBatchStopFlag( true );
    m_intake.DoSendClusterBatch( "me:1", m_stop );
    EXPECT_EQ( m_intake.GetClusterQueueCountForTesting(), 1u );
    EXPECT_FALSE( log.Contains( "Check Server Connections." ) );

    // Without peers the queue is taken, counted and discarded.
    m_intake.SetBatchStopFlag( false );
    Queue( AgentReport( 2 ) );
    m_intake.DoSendClusterBatch( "me:1", m_stop );
    EXPECT_EQ( m_intake.GetClusterQueueCountForTesting(), 0u );
    EXPECT_EQ( Diagnostics( m_intake )["Last Query Report Batch Size"], "2" );
    EXPECT_FALSE( log.Contains( "Send message batch to cluster servers" ) );
}

TEST_F( SQLQueryMessageClusterTest, APeersBatchIsFoldedInAndAStrangersIsRefusedAndCounted ) {
    // The receiving server: its own intake behind a real acceptor.
    ConnectionFactory otherFactory( fixture.network, fixture.clock, fixture.threadModel, m_stop );
    ServerSensorStats otherStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig );
    SQLQueryMessage receiver( m_clock, m_threads, fixture.network, m_pool, "/nonexistent", m_stop,
                              otherFactory, otherStats );
    ConnectionFactories factories( fixture.network, fixture.clock, m_threads, m_stop );
    Posix::StreamPumpFactory pumps( fixture.network, m_threads );
    auto demultiplexer = std::make_shared<MessageDemultiplexer>();
    demultiplexer->InstallHandler<HypothesisProtocol_1, QueryMessage>(
        HypothesisProtocol_1(), IntendedForHypothesisReporting(),
        [&receiver]( QueryMessage const& report, MessageEndpoint& from, StopInterface* stop ) {
            receiver.QueryMessageHandler( report, from, stop );
        } );
    DatagramOnStreamAcceptor acceptor( fixture.clock, 7, m_threads, fixture.network, m_networkConfig, pumps,
                                       OptionalRef<ConnectionFactories>(), demultiplexer, m_stop, false );
    std::unique_ptr<ListeningSocket> listener(
        fixture.network.NewListeningSocket( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), 4 ) );
    Heartbeat( Loopback( GetIP6PortAddress( listener->Address() ).Port() ) );

    // Sends one report as a batch and hands the connection, already written and closed, to the
    // receiver's acceptor.
    auto share = [&]( std::uint32_t reportID ) {
        Queue( AgentReport( reportID ) );
        m_intake.DoSendClusterBatch( "me:1", m_stop );
        SocketAddress from;
        OwnedStreamSocket accepted( listener->NewAcceptedConnection( from ) );
        ASSERT_FALSE( acceptor.Accept( from, std::move( accepted ) ) );
    };

    // The sender is not among the receiver's peers.
    share( 1 );
    EXPECT_TRUE( Eventually( [&] { return Diagnostics( receiver )["Refused Cluster Reports"] == "1"; } ) );
    EXPECT_EQ( receiver.GetCacheQueueCountForTesting(), 0u );
    EXPECT_EQ( receiver.GetClusterQueueCountForTesting(), 0u );

    // Once it is, its report is cached and not passed on again.
    receiver.SetClusterPeerAddresses( { "127.0.0.1" } );
    m_clock.SleepFor( TimeDifference( 61 ) );
    share( 2 );
    ASSERT_TRUE( Eventually( [&] { return receiver.GetCacheQueueCountForTesting() == 1; } ) );
    EXPECT_EQ( receiver.GetClusterQueueCountForTesting(), 0u );
    receiver.DoProcessCacheBatch( m_stop );
    ResultCache const cache = receiver.GetCopyOfResultCache( 7 );
    EXPECT_EQ( cache.reportIDSet.size(), 1u );
    EXPECT_EQ( cache.reportIDSet.count( 2 ), 1u );
    EXPECT_EQ( cache.computerToResultMap.at( 2 ).singularResults,
               AgentReport( 2 ).SelectResults()[0].singularResults );
    EXPECT_EQ( Diagnostics( receiver )["Refused Cluster Reports"], "1" );

    listener->Stop();
    acceptor.Stop();
    pumps.Stop();
}
