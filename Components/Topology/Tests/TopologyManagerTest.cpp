// TopologyManagerTest.cpp - connections to the nearest peers of a ring on loopback listeners,
// connect failures held off, adoption of reflected connections, and the closing pass.

#include "Topology/TopologyManager.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "Network/DatagramFraming.h"
#include "Network/MessageEndpoint.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace {

SocketAddress Loopback( unsigned short port ) {
    return Posix::MakeIP4SocketAddress( 127, 0, 0, 1, port );
}

ClientAddress Node( SocketAddress const& address ) {
    return ClientAddress( address, address );
}

// An endpoint that a peer's reflection connection stands for; records its shutdown.
class ReflectedEndpoint : public MessageEndpoint {
public:
    explicit ReflectedEndpoint( ClientAddress const& send )
        : MessageEndpoint( send, ClientAddress() ) {}

    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override { shutdowns++; }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    int shutdowns = 0;
};

struct TopologyManagerTest : ::testing::Test {
    static void SetUpTestSuite() { Posix::InstallEmptySignalAction( SIGUSR1 ); }

    Posix::ThreadModel threadModel;
    CStandardClock realClock;
    SimulatedClock clock{ AbsoluteTime( 100000 ), MonotonicTime( 100000 ) };
    Posix::Network network{ threadModel, realClock };
    ManualStopInterface stop;
    NetworkConfig config{ clock, network, threadModel, "/nonexistent", Loopback( 1 ) };
    ConnectionFactories factories{ network, realClock, threadModel, stop };
    // Peers that accept nothing: the kernel completes their connections from the backlog.
    std::vector<std::unique_ptr<ListeningSocket>> listeners;
    std::vector<ClientAddress> ring;
    ClientAddress self;
    TopologyManager manager{ threadModel, clock,     "/nonexistent", stop, network,
                             config,      factories, nullptr,        1 };

    // A ring of five listeners ordered by address; the middle one is this node.
    void SetUp() override {
        for ( int i = 0; i < 5; ++i ) {
            listeners.emplace_back( network.NewListeningSocket( Loopback( 0 ), 16 ) );
            ring.push_back( Node( listeners.back()->Address() ) );
        }
        std::sort( ring.begin(), ring.end() );
        // Listeners in ring order, so that index i is ring[i].
        std::sort( listeners.begin(), listeners.end(), []( auto const& a, auto const& b ) {
            return Node( a->Address() ) < Node( b->Address() );
        } );
        self = ring[2];
        config.CheckAndSetSourceAddress( self );
        config.ResetAddresses();
        for ( ClientAddress const& address : ring ) {
            config.AddAddressPair( { address, 0 }, 0 );
        }
        config.EndAddingAddresses();
    }

    void TearDown() override { manager.Stop(); }

    WorkEvent Event() const {
        return WorkEvent{ ScheduledItem( nullptr, clock.NowMonotonic(), 0 ),
                          clock,
                          clock.Now(),
                          clock.NowMonotonic(),
                          0,
                          false };
    }
};

TEST_F( TopologyManagerTest, ConnectsTheNearestPeerEachWayAndExtrasUpToTheLimit ) {
    struct Case {
        unsigned extra;
        std::vector<unsigned> forward;
        std::vector<unsigned> back;
    };

    Case const cases[] = {
        { 0, { 3 }, { 1 } },
        { 1, { 3, 4 }, { 1, 0 } },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.extra );
        TopologyManager subject( threadModel, clock, "/nonexistent", stop, network, config,
                                 factories, nullptr, 1 );
        config.SetExtraConnectionLimit( c.extra );
        subject.ConnectToPeers();
        std::vector<ClientAddress> forward, back;
        for ( unsigned i : c.forward ) {
            forward.push_back( ring[i] );
        }
        for ( unsigned i : c.back ) {
            back.push_back( ring[i] );
        }
        EXPECT_EQ( subject.GetAddressesForTesting( false ), forward );
        EXPECT_EQ( subject.GetAddressesForTesting( true ), back );
        EXPECT_EQ( subject.GetCurrentPeerAddress( false ), ring[3] );
        EXPECT_EQ( config.GetPeerAddress( TopologyManager::kCurrentBackPeerSlot ), ring[1] );
        // A second pass finds everything in place.
        CapturedLog log;
        subject.ConnectToPeers();
        EXPECT_EQ( subject.GetAddressesForTesting( false ), forward );
        EXPECT_FALSE( log.Contains( "Failed to connect" ) );
        subject.Stop();
        EXPECT_TRUE( subject.GetAddressesForTesting( false ).empty() );
        EXPECT_EQ( config.GetPeerAddress( TopologyManager::kCurrentForwardPeerSlot ),
                   ClientAddress() );
    }
}

TEST_F( TopologyManagerTest, FailedConnectIsHeldOffForTheRetryInterval ) {
    config.SetExtraConnectionLimit( 0 );
    listeners[0].reset();
    listeners[1].reset();
    listeners[3].reset();
    listeners[4].reset();
    // Which of the closed listeners sits next to this node does not matter: all refuse.
    auto failures = [&] {
        CapturedLog log;
        manager.ConnectToPeers();
        std::size_t count = 0;
        for ( auto const& statement : log.Statements() ) {
            count += statement.text.find( "Failed to connect to" ) != std::string::npos;
        }
        return count;
    };
    EXPECT_EQ( failures(), 2u );
    clock.SleepFor( TimeDifference( config.GetPeerConnectRetryInterval().Seconds() / 2 ) );
    EXPECT_EQ( failures(), 0u );
    clock.SleepFor( config.GetPeerConnectRetryInterval() );
    EXPECT_EQ( failures(), 2u );
    EXPECT_TRUE( manager.GetAddressesForTesting( false ).empty() );
}

TEST_F( TopologyManagerTest, OldExtraConnectionIsRenewedInTheSamePass ) {
    config.SetExtraConnectionLimit( 1 );
    manager.ConnectToPeers();
    clock.SleepFor( TimeDifference( config.GetExtraConnectionTimeLimit().Seconds() + 1 ) );
    manager.ConnectToPeers();
    EXPECT_EQ( manager.GetAddressesForTesting( false ),
               ( std::vector<ClientAddress>{ ring[3], ring[4] } ) );
    EXPECT_EQ( manager.GetClosingCountForTesting(), 2u ) << "the old extra of each direction";
}

TEST_F( TopologyManagerTest, ReflectionIsAdoptedOnlyFromRingMembersAndOncePerPeer ) {
    auto offer = [&]( ClientAddress const& announced ) {
        // The connection comes from an ephemeral port, not the announced one.
        auto endpoint = std::make_shared<ReflectedEndpoint>( Node( Loopback( 61000 ) ) );
        manager.AcceptReflectionEndpoint(
            endpoint, std::make_shared<DatagramAckReceiver>( realClock, threadModel ), announced );
        return endpoint->shutdowns;
    };
    {
        CapturedLog log;
        EXPECT_EQ( offer( Node( Loopback( 9 ) ) ), 1 );
        EXPECT_TRUE( log.Contains( "Reflecting peer is not in the ring, will dispose" ) );
    }
    EXPECT_EQ( offer( ring[4] ), 0 );
    EXPECT_EQ( offer( ring[0] ), 0 );
    EXPECT_EQ( manager.GetAddressesForTesting( false ), std::vector<ClientAddress>{ ring[4] } );
    EXPECT_EQ( manager.GetAddressesForTesting( true ), std::vector<ClientAddress>{ ring[0] } );
    {
        CapturedLog log;
        EXPECT_EQ( offer( ring[4] ), 1 );
        EXPECT_TRUE( log.Contains( "Adding duplicate connection, will dispose, forward peer: " ) );
    }
    EXPECT_EQ( offer( self ), 0 );
    EXPECT_EQ( manager.GetAddressesForTesting( false ).size(), 1u );

    // The nearer peer that this node connects to itself becomes the current one.
    config.SetExtraConnectionLimit( 0 );
    manager.ConnectToPeers();
    EXPECT_EQ( manager.GetCurrentPeerAddress( false ), ring[3] );
    EXPECT_EQ( manager.GetCurrentPeerAddress( true ), ring[1] );
}

TEST_F( TopologyManagerTest, ClosingPassKeepsConnectionsInUseUntilReleased ) {
    config.SetExtraConnectionLimit( 0 );
    manager.ConnectToPeers();
    TopologyManager::PeerConnection* const current = manager.AcquireCurrentConnection( false );
    ASSERT_NE( current, nullptr );
    EXPECT_EQ( current->address, ring[3] );
    TopologyManager::PeerConnection* const again = manager.AcquireCurrentConnection( false );
    manager.ReleaseConnection( again, true );
    EXPECT_TRUE( manager.GetAddressesForTesting( false ).empty() );
    EXPECT_EQ( manager.GetClosingCountForTesting(), 1u );

    manager.DoClosing( Event() );
    EXPECT_EQ( manager.GetClosingCountForTesting(), 1u ) << "still in use";
    manager.ReleaseConnection( current, false );
    manager.DoClosing( Event() );
    EXPECT_EQ( manager.GetClosingCountForTesting(), 0u );
    EXPECT_EQ( manager.AcquireCurrentConnection( false ), nullptr );
}

TEST_F( TopologyManagerTest, StartedManagerConnectsOnItsOwnThreads ) {
    config.SetExtraConnectionLimit( 0 );
    TopologyManager running( threadModel, realClock, "/nonexistent", stop, network, config,
                             factories, nullptr, 1 );
    running.Start();
    bool connected = false;
    for ( int i = 0; i < 500 && !connected; ++i ) {
        connected = running.GetCurrentPeerAddress( false ) == ring[3] &&
                    running.GetCurrentPeerAddress( true ) == ring[1];
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    EXPECT_TRUE( connected );
    EXPECT_FALSE( running.IsStopped() );
    running.Stop();
    EXPECT_TRUE( running.IsStopped() );
    EXPECT_EQ( running.GetClosingCountForTesting(), 0u );
}

}  // namespace
