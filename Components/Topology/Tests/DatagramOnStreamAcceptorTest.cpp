// DatagramOnStreamAcceptorTest.cpp - accepted connections on real loopback sockets: their reader
// pool and bound, the first-datagram deadline, stop and reset; reflector connections with their
// back-off; and which peer a received label counts as heard from.

#include "Topology/DatagramOnStreamAcceptor.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/RegisteredName.h"
#include "Messages/RingMessages.h"
#include "Network/MessageEndpoint.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopException.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace {

SocketAddress Loopback( unsigned short port = 0 ) {
    return Posix::MakeIP4SocketAddress( 127, 0, 0, 1, port );
}

// Every datagram the readers deliver, safe from the connection threads.
class RecordingHandler : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        std::lock_guard<std::mutex> const lock( m_mutex );
        if ( !data.empty() ) {
            m_datagrams.emplace_back( data.begin(), data.end() );
        }
        return data.empty() ? 1 : 0;
    }

    std::vector<std::vector<std::uint8_t>> Datagrams() const {
        std::lock_guard<std::mutex> const lock( m_mutex );
        return m_datagrams;
    }

    // Waits up to five seconds for the count.
    bool WaitFor( std::size_t count ) const {
        for ( int i = 0; i < 500; ++i ) {
            if ( Datagrams().size() >= count ) {
                return true;
            }
            std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::vector<std::uint8_t>> m_datagrams;
};

std::string Frame( std::string const& payload ) {
    return std::string( 1, char( payload.size() >> 8 ) ) + char( payload.size() & 0xFF ) + payload;
}

void SendText( StreamSocket& socket, std::string const& text ) {
    auto const* p = reinterpret_cast<std::uint8_t const*>( text.data() );
    socket.Send( Range<std::uint8_t const*>( p, p + text.size() ) );
}

// True when the peer closed the connection within five seconds.
bool ClosedByPeer( StreamSocket& socket ) {
    for ( int i = 0; i < 50; ++i ) {
        if ( socket.IsReceivePending( 100 ) ) {
            std::uint8_t byte[64];
            try {
                SplitRange<std::uint8_t*> const read = socket.Receive(
                    SplitRange<std::uint8_t*>( Range<std::uint8_t*>( byte, byte + 64 ) ) );
                if ( read.Fore().empty() ) {
                    return true;
                }
            } catch ( ErrnoException const& ) {
                return true;
            }
        }
    }
    return false;
}

// Simulated time that the test moves while the connections' threads read it.
class MovableClock : public Clock {
public:
    explicit MovableClock( double start ) : m_seconds( start ) {}

    AbsoluteTime Now() const override { return AbsoluteTime( m_seconds.load() ); }

    MonotonicTime NowMonotonic() const override { return MonotonicTime( m_seconds.load() ); }

    void SleepFor( TimeDifference d ) const override {
        if ( d > TimeDifference( 0 ) ) {
            m_seconds.fetch_add( d.Seconds() );
        }
    }

private:
    mutable std::atomic<double> m_seconds;
};

struct AcceptorTest : ::testing::Test {
    static void SetUpTestSuite() { Posix::InstallEmptySignalAction( SIGUSR1 ); }

    CapturedLog log;  // first, so it outlives the pump threads that log
    Posix::ThreadModel threadModel;
    CStandardClock realClock;
    // The acceptor's own time; connections run on the real clock.
    MovableClock clock{ 1000 };
    Posix::Network network{ threadModel, realClock };
    ManualStopInterface stop;
    NetworkConfig config{ clock, network, threadModel, "/nonexistent", Loopback( 1 ) };
    Posix::StreamPumpFactory pumps{ network, threadModel };
    ConnectionFactories factories{ network, realClock, threadModel, stop };
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::unique_ptr<ListeningSocket> listener{ network.NewListeningSocket( Loopback(), 64 ) };

    ~AcceptorTest() override { pumps.Stop(); }

    std::unique_ptr<DatagramOnStreamAcceptor> MakeAcceptor( bool agent ) {
        return std::make_unique<DatagramOnStreamAcceptor>(
            clock, 7, threadModel, network, config, pumps,
            agent ? OptionalRef<ConnectionFactories>( factories )
                  : OptionalRef<ConnectionFactories>(),
            handler, stop, agent );
    }

    // A client socket whose accepted side the test hands to the acceptor itself; from a
    // loopback address of the test's choice, else from the one unbound sockets get.
    std::unique_ptr<StreamSocket> Offer( DatagramOnStreamAcceptor& acceptor,
                                         SocketAddress const* local = nullptr ) {
        std::unique_ptr<StreamSocket> client(
            local != nullptr ? network.NewStreamSocket( listener->Address(), *local, 5.0 )
                             : network.NewStreamSocket( listener->Address(), 5.0 ) );
        SocketAddress peer;
        OwnedStreamSocket accepted( listener->NewAcceptedConnection( peer ) );
        EXPECT_FALSE( acceptor.Accept( peer, std::move( accepted ) ) );
        return client;
    }
};

TEST_F( AcceptorTest, AcceptedConnectionsDeliverDatagramsAndStopRefusesUntilReset ) {
    std::unique_ptr<DatagramOnStreamAcceptor> acceptor = MakeAcceptor( false );
    std::unique_ptr<StreamSocket> client = Offer( *acceptor );
    SendText( *client, Frame( "one" ) + Frame( "two" ) );
    ASSERT_TRUE( handler->WaitFor( 2 ) );
    EXPECT_EQ( handler->Datagrams()[1], std::vector<std::uint8_t>( { 't', 'w', 'o' } ) );

    acceptor->Stop();
    {
        std::unique_ptr<StreamSocket> refused(
            network.NewStreamSocket( listener->Address(), 5.0 ) );
        SocketAddress peer;
        OwnedStreamSocket accepted( listener->NewAcceptedConnection( peer ) );
        EXPECT_THROW( acceptor->Accept( peer, std::move( accepted ) ), StopException );
        EXPECT_TRUE( log.Contains( "Acceptor Stop Flag is set, connection closed." ) );
        EXPECT_TRUE( ClosedByPeer( *refused ) );
    }
    acceptor->Reset();
    std::unique_ptr<StreamSocket> again = Offer( *acceptor );
    SendText( *again, Frame( "three" ) );
    EXPECT_TRUE( handler->WaitFor( 3 ) );
}

TEST_F( AcceptorTest, TheConnectionTimeOutFollowsTheRegistrationIntervalUntilSetAnew ) {
    config.SetRegistrationInterval( TimeDifference( 600 ) );
    std::unique_ptr<DatagramOnStreamAcceptor> acceptor = MakeAcceptor( true );
    EXPECT_EQ( 1800, acceptor->GetReflectorConnectionTimeout().Seconds() );
    std::unique_ptr<StreamSocket> before = Offer( *acceptor );

    // Connections accepted from now on go quiet for at most a second.
    acceptor->SetReflectorConnectionTimeout( TimeDifference( 1 ) );
    std::unique_ptr<StreamSocket> after = Offer( *acceptor );
    SendText( *before, Frame( "one" ) );
    SendText( *after, Frame( "two" ) );
    ASSERT_TRUE( handler->WaitFor( 2 ) );
    EXPECT_TRUE( ClosedByPeer( *after ) );
    SendText( *before, Frame( "three" ) );
    EXPECT_TRUE( handler->WaitFor( 3 ) );
}

TEST_F( AcceptorTest, ReaderPoolBoundsSimultaneousConnectionsAndReusesReaders ) {
    config.connectionLimit.Set( 3 );
    config.adapterInitialCount.Set( 2 );
    std::unique_ptr<DatagramOnStreamAcceptor> acceptor = MakeAcceptor( false );
    std::vector<std::unique_ptr<StreamSocket>> clients;
    for ( int i = 0; i < 3; ++i ) {
        clients.push_back( Offer( *acceptor ) );
    }
    {
        std::unique_ptr<StreamSocket> fourth( network.NewStreamSocket( listener->Address(), 5.0 ) );
        SocketAddress peer;
        OwnedStreamSocket accepted( listener->NewAcceptedConnection( peer ) );
        EXPECT_THROW( acceptor->Accept( peer, std::move( accepted ) ), StopException );
        EXPECT_TRUE( log.Contains( "Acceptor adapter pool is full" ) );
    }
    // A connection that ends gives its reader back for the next one.
    clients.front().reset();
    bool accepted = false;
    for ( int i = 0; i < 100 && !accepted; ++i ) {
        std::unique_ptr<StreamSocket> next( network.NewStreamSocket( listener->Address(), 5.0 ) );
        SocketAddress peer;
        OwnedStreamSocket socket( listener->NewAcceptedConnection( peer ) );
        try {
            acceptor->Accept( peer, std::move( socket ) );
            clients.push_back( std::move( next ) );
            accepted = true;
        } catch ( StopException const& ) {
            std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
        }
    }
    EXPECT_TRUE( accepted );
}

TEST_F( AcceptorTest, AgentsAcceptABoundedNumberOfConnections ) {
    EXPECT_EQ( MakeAcceptor( true )->GetConnectionLimit(),
               DatagramOnStreamAcceptor::kAgentConnectionLimit );
    // A server holds a quarter of a million agents; an agent keeps its own small bound.
    EXPECT_EQ( MakeAcceptor( false )->GetConnectionLimit(), 250000u );
    config.connectionLimit.Set( 40 );
    EXPECT_EQ( MakeAcceptor( true )->GetConnectionLimit(), 40u );
}

TEST_F( AcceptorTest, AnAgentTakesAtMostEightConnectionsFromOneOtherAddress ) {
    std::unique_ptr<DatagramOnStreamAcceptor> acceptor = MakeAcceptor( true );
    SocketAddress const other = Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 0 );
    SocketAddress const third = Posix::MakeIP4SocketAddress( 127, 0, 0, 3, 0 );
    std::vector<std::unique_ptr<StreamSocket>> clients;
    for ( int i = 0; i < 8; ++i ) {
        clients.push_back( Offer( *acceptor, &other ) );
        SendText( *clients.back(), Frame( "hello" ) );
    }
    ASSERT_TRUE( handler->WaitFor( 8 ) );

    // All eight were heard from just now: the ninth is turned away, not an older one.
    std::unique_ptr<StreamSocket> ninth = Offer( *acceptor, &other );
    EXPECT_TRUE( ClosedByPeer( *ninth ) );
    EXPECT_TRUE( log.Contains( "127.0.0.2: 8 connections from that address are in use" ) );
    // Other addresses are not held back by it.
    std::unique_ptr<StreamSocket> elsewhere = Offer( *acceptor, &third );
    SendText( *elsewhere, Frame( "hello" ) );
    ASSERT_TRUE( handler->WaitFor( 9 ) );

    // Once the first has been quiet for long enough, a newcomer takes its place.
    clock.SleepFor( TimeDifference( DatagramOnStreamAcceptor::kIdleSecondsBeforeReplacement ) );
    for ( std::size_t i = 1; i < clients.size(); ++i ) {
        SendText( *clients[i], Frame( "again" ) );
    }
    ASSERT_TRUE( handler->WaitFor( 16 ) );
    clock.SleepFor( TimeDifference( 1 ) );
    std::unique_ptr<StreamSocket> tenth = Offer( *acceptor, &other );
    SendText( *tenth, Frame( "newcomer" ) );
    EXPECT_TRUE( handler->WaitFor( 17 ) );
    EXPECT_TRUE( ClosedByPeer( *clients[0] ) );
    SendText( *clients[1], Frame( "still here" ) );
    EXPECT_TRUE( handler->WaitFor( 18 ) );
}

TEST_F( AcceptorTest, ThePerAddressBoundIsASettingThatSparesThisMachine ) {
    config.maxPeerConnectionsPerAddress.Set( 2 );  // as the settings applier sets it
    std::unique_ptr<DatagramOnStreamAcceptor> acceptor = MakeAcceptor( true );
    SocketAddress const other = Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 0 );
    std::vector<std::unique_ptr<StreamSocket>> clients;
    // Rings of nodes on one machine connect from its loopback address.
    for ( int i = 0; i < 3; ++i ) {
        clients.push_back( Offer( *acceptor ) );
        SendText( *clients.back(), Frame( "local" ) );
    }
    ASSERT_TRUE( handler->WaitFor( 3 ) );
    for ( int i = 0; i < 2; ++i ) {
        clients.push_back( Offer( *acceptor, &other ) );
    }
    std::unique_ptr<StreamSocket> refused = Offer( *acceptor, &other );
    EXPECT_TRUE( ClosedByPeer( *refused ) );
    // Servers take any number from one address: whole sites reach them through one.
    std::unique_ptr<DatagramOnStreamAcceptor> server = MakeAcceptor( false );
    for ( int i = 0; i < 3; ++i ) {
        clients.push_back( Offer( *server, &other ) );
        SendText( *clients.back(), Frame( "to server" ) );
    }
    EXPECT_TRUE( handler->WaitFor( 6 ) );
}

TEST_F( AcceptorTest, AFullAgentClosesTheConnectionQuietLongestForANewcomer ) {
    config.connectionLimit.Set( 3 );
    std::unique_ptr<DatagramOnStreamAcceptor> acceptor = MakeAcceptor( true );
    std::vector<std::unique_ptr<StreamSocket>> clients;
    for ( int i = 0; i < 3; ++i ) {
        clients.push_back( Offer( *acceptor ) );
        SendText( *clients.back(), Frame( "hello" ) );
        ASSERT_TRUE( handler->WaitFor( i + 1 ) );
        clock.SleepFor( TimeDifference( 1 ) );
    }
    // The first speaks again, so the second is the one quiet longest.
    SendText( *clients[0], Frame( "again" ) );
    ASSERT_TRUE( handler->WaitFor( 4 ) );

    std::unique_ptr<StreamSocket> newcomer = Offer( *acceptor );
    SendText( *newcomer, Frame( "newcomer" ) );
    EXPECT_TRUE( handler->WaitFor( 5 ) );
    EXPECT_TRUE( ClosedByPeer( *clients[1] ) );
    EXPECT_TRUE( log.Contains( "All 3 connections in use: closing the one from " ) );
    SendText( *clients[0], Frame( "first" ) );
    SendText( *clients[2], Frame( "third" ) );
    EXPECT_TRUE( handler->WaitFor( 7 ) );
}

TEST_F( AcceptorTest, ConnectionWithoutADatagramIsClosedAfterTheDeadline ) {
    std::unique_ptr<DatagramOnStreamAcceptor> acceptor = MakeAcceptor( true );
    std::unique_ptr<StreamSocket> silent = Offer( *acceptor );
    std::unique_ptr<StreamSocket> talking = Offer( *acceptor );
    // Half a frame is not a datagram.
    SendText( *silent, std::string( "\0\x05"
                                    "ab",
                                    4 ) );
    SendText( *talking, Frame( "hello" ) );
    ASSERT_TRUE( handler->WaitFor( 1 ) );

    clock.SleepFor( TimeDifference( DatagramOnStreamAcceptor::kFirstDatagramDeadlineSeconds - 1 ) );
    EXPECT_EQ( acceptor->CloseConnectionsWithoutDatagram(), 0u );
    clock.SleepFor( TimeDifference( 2 ) );
    EXPECT_EQ( acceptor->CloseConnectionsWithoutDatagram(), 1u );
    EXPECT_TRUE( log.Contains( "no datagram within 30 seconds" ) );
    EXPECT_TRUE( ClosedByPeer( *silent ) );
    SendText( *talking, Frame( "still here" ) );
    EXPECT_TRUE( handler->WaitFor( 2 ) );
}

TEST_F( AcceptorTest, ReflectorAnnouncesThisNodeAndFailuresBackOff ) {
    std::unique_ptr<DatagramOnStreamAcceptor> agent = MakeAcceptor( true );

    // Nothing listens on the port of a listener that has gone.
    SocketAddress const closed = listener->Address();
    listener.reset();
    agent->ConnectReflector( closed );
    unsigned delay = agent->GetReflectorDelayForTesting( closed );
    EXPECT_TRUE( delay == 3 || delay == 4 ) << delay;
    {
        agent->ConnectReflector( closed );
        EXPECT_TRUE( log.Contains( "Connect to reflector backoff on retries" ) );
        EXPECT_EQ( agent->GetReflectorDelayForTesting( closed ), delay );
    }
    for ( int i = 0; i < 12; ++i ) {
        clock.SleepFor( TimeDifference( delay + 1 ) );
        agent->ConnectReflector( closed );
        unsigned const next = agent->GetReflectorDelayForTesting( closed );
        EXPECT_GE( next, std::min( delay, 300u ) * 3 / 2 );
        EXPECT_LE( next, 749u );
        delay = next;
    }

    // A node that announces itself on the connection it opened.
    Posix::StreamPumpFactory serverPumps( network, threadModel );
    NetworkConfig serverConfig( realClock, network, threadModel, "/nonexistent", Loopback( 1 ) );
    auto serverHandler = std::make_shared<RecordingHandler>();
    DatagramOnStreamAcceptor server( realClock, 1, threadModel, network, serverConfig, serverPumps,
                                     OptionalRef<ConnectionFactories>(), serverHandler, stop,
                                     false );
    Posix::ConnectionAcceptingPump accepting( network, threadModel, realClock,
                                              [&] { return server.LimitConnections(); } );
    SocketAddress serverAddress;
    {
        std::unique_ptr<ListeningSocket> probe( network.NewListeningSocket( Loopback(), 1 ) );
        serverAddress = probe->Address();
    }
    accepting.Start(
        serverAddress,
        [&]( SocketAddress const& from, OwnedStreamSocket socket ) {
            return server.Accept( from, std::move( socket ) );
        },
        16 );
    ClientAddress const self( Loopback( 40000 ), Loopback( 40000 ) );
    config.CheckAndSetSourceAddress( self );
    agent->ConnectReflector( serverAddress );
    EXPECT_EQ( agent->GetReflectorDelayForTesting( serverAddress ), 0u );
    EXPECT_TRUE( agent->HasReflectorConnection( serverAddress ) );
    EXPECT_TRUE( agent->IsReflectorAddress( serverAddress ) );
    ASSERT_TRUE( serverHandler->WaitFor( 1 ) );
    std::vector<std::uint8_t> const datagram = serverHandler->Datagrams()[0];
    MessageLabel label;
    SplitRange<std::uint8_t const*> in =
        SplitRange<std::uint8_t const*>( AllAsArray( datagram ) ) >> label;
    AddNetConfigMessage message;
    FieldOperator<HypothesisProtocol_1, AddNetConfigMessage>::Read( in, HypothesisProtocol_1(),
                                                                    message );
    EXPECT_EQ( label.label, SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(),
                                                IntendedForHypothesisReporting() ) );
    EXPECT_EQ( label.to, ClientAddress::LoopBack() );
    EXPECT_EQ( message.address, self );

    // While both peers talk no reflector is needed.
    agent->SetLastPeerReceiveTime( self );
    agent->SetLastBackPeerReceiveTime( self );
    agent->StopAllReflecting();
    clock.SleepFor( TimeDifference( 1 ) );
    agent->ConnectReflector( serverAddress );
    EXPECT_FALSE( agent->HasReflectorConnection( serverAddress ) );
    config.SetForceListenForReflectionFlag( true );
    clock.SleepFor( TimeDifference( 1 ) );
    agent->ConnectReflector( serverAddress );
    EXPECT_TRUE( agent->HasReflectorConnection( serverAddress ) );
    agent->StopAllReflecting();
    accepting.Stop();
    serverPumps.Stop();
}

TEST_F( AcceptorTest, ForwardHandlerRecordsWhichPeerWasHeardFrom ) {
    ClientAddress const self( Loopback( 500 ), Loopback( 500 ) );
    ClientAddress const lower( Loopback( 400 ), Loopback( 400 ) );
    ClientAddress const higher( Loopback( 600 ), Loopback( 600 ) );
    config.CheckAndSetSourceAddress( self );
    std::unique_ptr<DatagramOnStreamAcceptor> acceptor = MakeAcceptor( true );

    struct Endpoint : MessageEndpoint {
        explicit Endpoint( ClientAddress const& send ) : MessageEndpoint( send, ClientAddress() ) {}

        void Send( Range<std::uint8_t const*> ) override {}

        void Shutdown() override {}

        std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
    };

    MonotonicTime const before = clock.NowMonotonic();

    struct Case {
        ClientAddress from;
        ClientAddress to;
        ClientAddress sendAddress;
        bool forward;
        bool back;
    };

    ClientAddress const server = config.GetServerAddress( 0 );
    Case const cases[] = {
        { lower, self, lower, true, false },
        { higher, self, higher, false, true },
        // A node talking to itself, and anything on a reflector connection, count for nothing.
        { self, self, lower, false, false },
        { lower, self, server, false, false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.from.ToString() + " via " + c.sendAddress.ToString() );
        clock.SleepFor( TimeDifference( 10 ) );
        MonotonicTime const now = clock.NowMonotonic();
        Endpoint endpoint( c.sendAddress );
        EXPECT_FALSE( acceptor->ForwardHandler(
            MessageLabel( SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(),
                                              IntendedForHypothesisReporting() ),
                          c.from, c.to ),
            Range<std::uint8_t const*>(), endpoint ) );
        EXPECT_EQ( acceptor->GetLastPeerReceiveTime() == now, c.forward );
        EXPECT_EQ( acceptor->GetLastBackPeerReceiveTime() == now, c.back );
    }
    EXPECT_EQ( acceptor->GetLastPeerAddress(), lower );
    EXPECT_EQ( acceptor->GetLastBackPeerAddress(), higher );
    EXPECT_LT( acceptor->GetLastPeerReceiveTime(), before + TimeDifference( 11 ) );
}

}  // namespace
