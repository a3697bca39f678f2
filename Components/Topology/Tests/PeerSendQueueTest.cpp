// PeerSendQueueTest.cpp - the send queue's limit, its sending run over real loopback peers, and
// the message buffer file across a restart.

#include "Topology/PeerSendQueue.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/Owned.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageLabel.h"
#include "Messages/QueryMessage.h"
#include "Messages/RingMessages.h"
#include "Messages/StringHashMessage.h"
#include "Network/ConnectionFactory.h"
#include "Network/DatagramFraming.h"
#include "Network/DatagramLimits.h"
#include "Network/MessageEndpoint.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"
#include "Topology/Tests/LoopbackPeers.h"

namespace {

using LoopbackPeers::Hex;
using LoopbackPeers::Peer;
using Bytes = std::vector<std::uint8_t>;

Range<std::uint8_t const*> View( Bytes const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

SocketAddress IP4( unsigned char last, unsigned short port = 17472 ) {
    return Posix::MakeIP4SocketAddress( 10, 0, 0, last, port );
}

template <typename T>
Bytes Encode( T const& message, MessageIntent const& intent, ClientAddress const& to = {} ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<T>(), intent ),
                               ClientAddress( IP4( 2 ), IP4( 2 ) ), to );
    out = FieldOperator<HypothesisProtocol_1, T>::Write( out, HypothesisProtocol_1(), message );
    buffer.resize( out.Fore().size() );
    return buffer;
}

MessageLabel LabelOf( Bytes const& bytes ) {
    MessageLabel label;
    SplitRange<std::uint8_t const*>( View( bytes ) ) >> label;
    return label;
}

QueryMessage Question( AbsoluteTime expiration, std::uint32_t tested = 1 ) {
    return QueryMessage( 9, 8, 77, 0, 1, expiration, {}, {}, false, 4, 2, 10, tested, 0, 0, 0,
                         64000, 10, 10, 5, {}, {}, {}, {}, false, false );
}

Bytes StringHash( std::uint32_t hash ) {
    return Encode( StringHashMessage( hash, "text", hash, 5, 3, false, false ),
                   IntendedForClientControl() );
}

// The owner's connection lists, with the leases handed out kept for inspection.
class TestConnections : public PeerSendQueue::Connections {
public:
    std::optional<PeerSendQueue::Lease> AcquireConnection( bool back ) override {
        auto& list = back ? this->back : forward;
        if ( list.empty() ) {
            return std::nullopt;
        }
        ++inUse;
        return list.front();
    }

    void ReleaseConnection( PeerSendQueue::Lease const& ) override { --inUse; }

    void FailConnection( PeerSendQueue::Lease const& lease, bool back ) override {
        --inUse;
        auto& list = back ? this->back : forward;
        std::erase_if( list, [&]( PeerSendQueue::Lease const& l ) {
            return l.connection == lease.connection;
        } );
        closing.push_back( lease.connection );
    }

    std::vector<PeerSendQueue::Lease> forward;
    std::vector<PeerSendQueue::Lease> back;
    std::vector<void const*> closing;
    int inUse = 0;
};

class TestFallback : public PeerSendQueue::Fallback {
public:
    void SendNewReport( Range<std::uint8_t const*> report ) override {
        reports.emplace_back( report.begin(), report.end() );
    }

    bool SendQuestionControl( QueryMessage const&, bool back ) override {
        controls.push_back( back );
        return dropControls;
    }

    std::vector<Bytes> reports;
    std::vector<bool> controls;
    bool dropControls = true;
};

struct PeerSendQueueTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    std::string folder = MakeFolder();
    NetworkConfig config{ clock, network, threadModel, folder, IP4( 1 ) };
    StopEvent stop;
    MainWorkSchedule schedule{ clock, threadModel };
    TestConnections connections;
    TestFallback fallback;

    PeerSendQueueTest() {
        // The connection threads are woken for stopping with it.
        Posix::InstallEmptySignalAction( SIGUSR1 );
        config.CheckAndSetSourceAddress( ClientAddress( IP4( 2 ), IP4( 2 ) ) );
        config.SetServerAddress( 0, ClientAddress( IP4( 1 ), IP4( 1 ) ) );
    }

    ~PeerSendQueueTest() override { boost::filesystem::remove_all( folder ); }

    static std::string MakeFolder() {
        char name[] = "/tmp/PeerSendQueueTest.XXXXXX";
        return mkdtemp( name );
    }

    std::unique_ptr<PeerSendQueue> NewQueue() {
        return std::make_unique<PeerSendQueue>( clock, threadModel, stop, config, schedule, folder,
                                                7, connections, fallback );
    }

    // Takes the next item off the schedule and runs it here.
    WorkReply RunOne() {
        WorkEvent const event = schedule.WaitForWork( {} );
        return event.item.GetWork()( event );
    }

    std::string BufferText() {
        std::ifstream file( folder + "/config/MessageBuffer", std::ios::binary );
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

TEST_F( PeerSendQueueTest, OverTheLimitOnlyWhileARunIsScheduled ) {
    config.SetTopologyManagerBufferLimit( 10 );
    auto queue = NewQueue();
    Bytes const message = StringHash( 1 );
    for ( int i = 0; i < 11; ++i ) {
        queue->SendToPeer( View( message ), false );
    }
    EXPECT_EQ( schedule.Size(), 1u );
    EXPECT_THROW( queue->SendToPeer( View( message ), false ), TopologyManagerBufferFull );
    EXPECT_EQ( queue->ItemsForTesting().size(), 11u );

    // A stopping run leaves the items queued and the next message schedules a new run.
    queue->SetStopping();
    EXPECT_TRUE( RunOne().quit );
    EXPECT_FALSE( queue->IsSendingScheduledForTesting() );
    queue->SendToPeer( View( message ), true );
    EXPECT_EQ( queue->ItemsForTesting().size(), 12u );
    EXPECT_TRUE( queue->IsSendingScheduledForTesting() );
    EXPECT_EQ( schedule.Size(), 1u );
}

TEST_F( PeerSendQueueTest, FailedSendMovesToTheNextConnectionAndUnconnectedMessagesFallBack ) {
    config.SetPeerAckTimeoutInMilliseconds( 300 );
    // Before the connections, whose threads log until they are gone.
    CapturedLog log;
    ConnectionFactory factory( network, clock, threadModel, stop );
    Peer stopped;
    Peer good;

    struct Open {
        std::shared_ptr<DatagramAckReceiver> receiver;
        Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection;
    };

    std::vector<Open> open;
    for ( Peer* peer : { &stopped, &good } ) {
        auto receiver = std::make_shared<DatagramAckReceiver>( clock, threadModel );
        auto connection = factory.Connect(
            Posix::MakeIP4SocketAddress( 127, 0, 0, 1, static_cast<unsigned short>( peer->port ) ),
            receiver, 5.0, 60.0 );
        connections.forward.push_back( PeerSendQueue::Lease{
            connection.Get(), &connection->GetEndpoint(), receiver.get(),
            ClientAddress( IP4( static_cast<unsigned char>( 10 + open.size() ) ),
                           IP4( static_cast<unsigned char>( 10 + open.size() ) ) ) } );
        open.push_back( Open{ receiver, std::move( connection ) } );
    }
    // The first peer takes the bytes but never acknowledges them.
    kill( stopped.pid, SIGSTOP );

    auto queue = NewQueue();
    Bytes const forward = StringHash( 1 );
    Bytes const stringBack = StringHash( 2 );
    Bytes const keepAlive = Encode( KeepAliveMessage(), IntendedForClientControl() );
    Bytes const expired = Encode( Question( clock.Now() - 60 ), IntendedForClientControl() );
    Bytes const question = Encode( Question( clock.Now() + 600 ), IntendedForClientControl() );
    for ( Bytes const* m : { &forward, &stringBack, &keepAlive, &expired, &question } ) {
        queue->SendToPeer( View( *m ), m != &forward );
    }
    EXPECT_FALSE( RunOne().quit );

    EXPECT_EQ( good.NextLine(), Hex( forward ) );
    EXPECT_EQ( connections.closing, std::vector<void const*>{ open[0].connection.Get() } );
    EXPECT_EQ( connections.forward.size(), 1u );
    EXPECT_EQ( connections.inUse, 0 );
    EXPECT_TRUE( queue->ItemsForTesting().empty() );
    EXPECT_FALSE( queue->IsSendingScheduledForTesting() );
    EXPECT_TRUE(
        log.Contains( "Failed to send to peer on current connection, try again on next "
                      "connection. count = 4 - " ) );
    EXPECT_TRUE(
        log.Contains( "No Peer Connection, cannot send to peer, MESSAGE DROPPED. count = 2" ) );
    EXPECT_TRUE( log.Contains( "DoSending: Dropping Empty or Expired QueryMessage" ) );

    // The string hash and the live question went to the server as reports, the question with a
    // report identifier of its own.
    ASSERT_EQ( fallback.reports.size(), 2u );
    MessageLabel const stringReport = LabelOf( fallback.reports[0] );
    EXPECT_EQ( stringReport.label, SimpleMessageLabel( 1, NameOf<StringHashMessage>(),
                                                       IntendedForHypothesisReporting() ) );
    EXPECT_EQ( stringReport.to, ClientAddress( IP4( 1 ), IP4( 1 ) ) );
    SplitRange<std::uint8_t const*> in( View( fallback.reports[1] ) );
    MessageLabel questionLabel;
    in = in >> questionLabel;
    EXPECT_EQ( questionLabel.label,
               SimpleMessageLabel( 1, NameOf<QueryMessage>(), IntendedForHypothesisReporting() ) );
    QueryMessage reported;
    FieldOperator<HypothesisProtocol_1, QueryMessage>::Read( in, HypothesisProtocol_1(), reported );
    EXPECT_NE( reported.reportID, 0u );
    EXPECT_EQ( reported.QuestionID(), 77u );
}

TEST_F( PeerSendQueueTest, TheBufferFileKeepsEveryRecordForTenMinutes ) {
    Bytes const question = Encode( Question( clock.Now() + 3600 ), IntendedForClientControl() );
    Bytes const expired = Encode( Question( clock.Now() - 1 ), IntendedForClientControl() );
    Bytes const keepAlive = Encode( KeepAliveMessage(), IntendedForClientControl() );
    Bytes const first = StringHash( 1 );
    Bytes const last = StringHash( 2 );

    struct Case {
        int ageMinutes;
        std::size_t restored;
    } const cases[] = { { 0, 3 }, { 9, 3 }, { 11, 0 } };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.ageMinutes );
        {
            auto queue = NewQueue();
            queue->SendToPeer( View( first ), true );
            queue->SendToPeer( View( question ), false );
            queue->SendToPeer( View( expired ), false );
            queue->SendToPeer( View( keepAlive ), true );
            queue->SendToPeer( View( last ), false );
            queue->SaveTopologyData();
            EXPECT_TRUE( queue->ItemsForTesting().empty() );
        }
        schedule.Clear();
        boost::filesystem::last_write_time( folder + "/config/MessageBuffer",
                                            std::time( nullptr ) - c.ageMinutes * 60 );
        CapturedLog log;
        auto restarted = NewQueue();
        restarted->LoadTopologyData();
        std::vector<PeerSendQueue::Item> const items = restarted->ItemsForTesting();
        ASSERT_EQ( items.size(), c.restored );
        if ( c.restored != 0 ) {
            EXPECT_EQ( items[0], PeerSendQueue::Item( first, true ) );
            EXPECT_EQ( items[1], PeerSendQueue::Item( question, false ) );
            EXPECT_EQ( items[2], PeerSendQueue::Item( last, false ) );
            EXPECT_TRUE( log.Contains( "LoadTopologyData: Dropping KeepAliveMessage" ) );
            EXPECT_TRUE(
                log.Contains( "LoadTopologyData: Dropping Empty or Expired QueryMessage" ) );
        } else {
            EXPECT_TRUE( log.Contains(
                "LoadTopologyData: Ignoring file that is more than 10 minutes old" ) );
        }
        // Restored items wait for the next message to schedule a run.
        EXPECT_FALSE( restarted->IsSendingScheduledForTesting() );
    }
}

TEST_F( PeerSendQueueTest, FileFormat ) {
    auto queue = NewQueue();
    Bytes const small{ 0x00, 0xab, 0x10 };
    queue->SendToPeer( View( small ), true );
    queue->SendToPeer( View( small ), false );
    queue->SaveTopologyData();
    std::string const text = BufferText();
    std::string::size_type const lineEnd = text.find( '\n' );
    ASSERT_NE( lineEnd, std::string::npos );
    EXPECT_EQ( text.substr( 0, 19 ), "2017-05-25T00:00:00" );
    EXPECT_EQ( text.substr( lineEnd + 1 ),
               "                   3 [00ab10]   1                    3 [00ab10]   0 " );
    EXPECT_FALSE( boost::filesystem::exists( folder + "/temp/MessageBuffer.tmp" ) );

    // The first save emptied the queue: the second file holds the version line only.
    queue->SaveTopologyData();
    EXPECT_EQ( BufferText(), text.substr( 0, lineEnd + 1 ) );

    // A file left in the working folder itself is moved into place and read.
    Bytes const message = StringHash( 4 );
    queue->SendToPeer( View( message ), true );
    queue->SaveTopologyData();
    boost::filesystem::rename( folder + "/config/MessageBuffer", folder + "/MessageBuffer" );
    auto restarted = NewQueue();
    restarted->LoadTopologyData();
    EXPECT_EQ( restarted->ItemsForTesting(),
               std::vector<PeerSendQueue::Item>{ PeerSendQueue::Item( message, true ) } );
}

TEST_F( PeerSendQueueTest, AKillWhileTheNewBufferIsPutInPlaceLosesNothing ) {
    Bytes const saved = StringHash( 5 );
    auto queue = NewQueue();
    queue->SendToPeer( View( saved ), true );
    queue->SaveTopologyData();
    std::string const before = BufferText();

    // A real process dies at the moment the new file is complete and the old one still in place.
    queue->SendToPeer( View( StringHash( 6 ) ), false );
    pid_t const child = ::fork();
    ASSERT_NE( child, -1 );
    if ( child == 0 ) {
        PeerSendQueue::SetBeforeReplacingBufferForTesting( [] { ::raise( SIGKILL ); } );
        queue->SaveTopologyData();
        ::_exit( 0 );
    }
    int status = 0;
    ASSERT_EQ( ::waitpid( child, &status, 0 ), child );
    ASSERT_TRUE( WIFSIGNALED( status ) && WTERMSIG( status ) == SIGKILL );

    EXPECT_EQ( BufferText(), before );
    auto restarted = NewQueue();
    restarted->LoadTopologyData();
    EXPECT_EQ( restarted->ItemsForTesting(),
               std::vector<PeerSendQueue::Item>{ PeerSendQueue::Item( saved, true ) } );
}

TEST_F( PeerSendQueueTest, AFailedSaveKeepsTheItems ) {
    auto queue = NewQueue();
    Bytes const message = StringHash( 3 );
    queue->SendToPeer( View( message ), false );
    // The temporary file's folder cannot be made.
    std::ofstream( folder + "/temp" ) << "in the way";
    queue->SaveTopologyData();
    EXPECT_EQ( queue->ItemsForTesting().size(), 1u );
    EXPECT_FALSE( boost::filesystem::exists( folder + "/config/MessageBuffer" ) );
}

}  // namespace
