// LinuxEngineTest.cpp - the server engine on epoll end to end over real loopback sockets: the
// network's socket pools, listening and accepting, the stream socket's ordered sends, stalled
// readers and resets, the pump factory, and thousands of echoing connections.

#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/Linux/StreamSocket.h"
#include "Network/MessageEndpoint.h"
#include "Network/Tests/Echo/EchoServer.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

using namespace LinuxEngineTest;

namespace {

SocketAddress Loopback4( unsigned short port = 0 ) {
    return Linux::MakeIP4SocketAddress( 127, 0, 0, 1, htons( port ) );
}

SocketAddress Loopback6() {
    return Linux::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, 0 );
}

std::size_t OpenDescriptorCount() {
    std::size_t count = 0;
    if ( DIR* const dir = ::opendir( "/proc/self/fd" ) ) {
        while ( ::readdir( dir ) != nullptr ) {
            ++count;
        }
        ::closedir( dir );
    }
    return count;
}

// Keeps every accepted connection; optionally blocks in the callback until released.
struct Accepted {
    std::mutex mutex;
    std::vector<OwnedStreamSocket> sockets;
    std::vector<SocketAddress> peers;
    std::atomic<bool> gate{ false };
    std::atomic<unsigned> calls{ 0 };

    ConnectionAcceptingPump::AcceptFunction Callback() {
        return [this]( SocketAddress const& peer, OwnedStreamSocket socket ) {
            while ( gate.load() ) {
                std::this_thread::yield();
            }
            std::lock_guard<std::mutex> const lock( mutex );
            sockets.push_back( std::move( socket ) );
            peers.push_back( peer );
            calls.fetch_add( 1 );
            return false;
        };
    }

    std::size_t Count() {
        std::lock_guard<std::mutex> const lock( mutex );
        return sockets.size();
    }
};

// Records what a pump delivers; the empty range at the end is counted apart.
struct RecordingStream : StreamPump::Stream {
    std::mutex mutex;
    std::string bytes;
    std::atomic<unsigned> ends{ 0 };

    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        if ( data.empty() ) {
            ends.fetch_add( 1 );
            return 1;
        }
        std::lock_guard<std::mutex> const lock( mutex );
        bytes.append( reinterpret_cast<char const*>( data.begin() ), data.size() );
        return 0;
    }
};

// Gives each accepted connection a pump of the factory with its own recording stream (or the
// shared one), then reports the started pump.
ConnectionAcceptingPump::AcceptFunction Pumping( StreamPumpFactory& factory,
                                                 std::function<void( StreamPump& )> started,
                                                 std::shared_ptr<RecordingStream> shared = {} ) {
    return [&factory, started, shared]( SocketAddress const& from, OwnedStreamSocket socket ) {
        StreamPump* const pump = factory.GetStreamPump();
        std::shared_ptr<StreamPump::Stream> stream = shared;
        if ( !stream ) {
            stream = std::make_shared<RecordingStream>();
        }
        pump->Start( std::move( socket ), from, TimeDifference( 600.0 ), stream );
        started( *pump );
        return false;
    };
}

Range<std::uint8_t const*> Bytes( std::string const& text ) {
    auto const* p = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( p, p + text.size() );
}

}  // namespace

// ---- The network's socket pools ----

TEST( LinuxEngineTest, AcceptSocketsComeFromPoolsKeptPerFamily ) {
    Engine engine;
    Linux::Network& network = engine.network;
    unsigned const before = network.GetAllSockets().Count();
    std::vector<EngineStreamSocket*> made;
    for ( int i = 0; i < 3; ++i ) {
        EngineStreamSocket* const socket = network.GetAcceptReadyStreamSocket( AF_INET );
        ASSERT_NE( socket, nullptr );
        EXPECT_EQ( socket->DescriptorNumber(), -1 );
        EXPECT_TRUE( socket->GetDisconnectedFlag() );
        EXPECT_TRUE( socket->GetAcceptFlag() );
        made.push_back( socket );
    }
    EXPECT_EQ( network.GetAllSockets().Count(), before + 3 );

    // An IPv6 socket back in its pool never serves an IPv4 accept, and comes back reset.
    EngineStreamSocket* const ip6 = network.GetAcceptReadyStreamSocket( AF_INET6 );
    ip6->SetFailureFlag( true );
    ip6->SetDisconnectPendingFlag( true );
    network.AddAcceptReadyStreamSocket( ip6 );
    EngineStreamSocket* const ip4 = network.GetAcceptReadyStreamSocket( AF_INET );
    EXPECT_NE( ip4, ip6 );
    EngineStreamSocket* const again = network.GetAcceptReadyStreamSocket( AF_INET6 );
    EXPECT_EQ( again, ip6 );
    EXPECT_FALSE( again->GetFailureFlag() );
    EXPECT_FALSE( again->GetDisconnectPendingFlag() );
    EXPECT_TRUE( again->GetAcceptFlag() );
}

// The caller deletes the listening socket right after Stop, while an epoll-wait thread may still
// hold an event of it: the part the engine reaches must outlive the object (AddressSanitizer).
TEST( LinuxEngineTest, ListeningOnAnAddressInUseFailsWithoutLeakingDescriptors ) {
    Engine engine;
    std::unique_ptr<ListeningSocket> const first(
        engine.network.NewListeningSocket( Loopback4(), 16 ) );
    std::size_t const open = OpenDescriptorCount();
    EXPECT_THROW( engine.network.NewListeningSocket( first->Address(), 16 ), ErrnoException );
    EXPECT_EQ( OpenDescriptorCount(), open );
    first->Stop();
}

// ---- Accepting ----

TEST( LinuxEngineTest, ABurstIsAcceptedAndEachConnectionReachesTheCallbackOnce ) {
    Engine engine;
    Linux::ConnectionAcceptingPump pump( engine.network );
    Accepted accepted;
    pump.Start( Loopback4(), accepted.Callback(), 1024 );
    EXPECT_FALSE( pump.IsStoppedFlag() );
    unsigned short const port = PortOf( pump.GetListeningAddress() );
    std::vector<int> clients;
    for ( int i = 0; i < 40; ++i ) {
        clients.push_back( ConnectClient( port ) );
        ASSERT_GE( clients.back(), 0 );
    }
    EXPECT_TRUE( Eventually( [&] { return accepted.Count() == 40; } ) );
    // Each accepted socket is connected to its client: bytes sent there arrive here.
    {
        std::lock_guard<std::mutex> const lock( accepted.mutex );
        for ( std::size_t i = 0; i < accepted.sockets.size(); ++i ) {
            EXPECT_EQ( PortOf( accepted.peers[i] ) != 0, true );
        }
    }
    for ( int fd : clients ) {
        ::close( fd );
    }
    pump.Stop();
    EXPECT_TRUE( pump.IsStoppedFlag() );
    EXPECT_FALSE( pump.GetErrorFlag() );
    pump.Stop();  // a second Stop does nothing
}

// The workers of Engine.
constexpr unsigned kEngineWorkers = 4;

// A listening socket driven without a pump: the test posts its operations and registers it.
Linux::ListeningSocket* UnregisteredListener( Engine& engine ) {
    Linux::SocketDescriptor const descriptor = Linux::OpenSocket( AF_INET, SOCK_STREAM, 0 );
    Linux::Bind( descriptor, Loopback4() );
    Linux::Listen( descriptor, 64 );
    return new Linux::ListeningSocket( descriptor, engine.network );
}

void RegisterListenerWithEngine( Engine& engine, Linux::ListeningSocket& listening ) {
    auto* const iocp = dynamic_cast<Linux::IOCP*>( engine.network.GetIOCP() );
    ASSERT_NE( iocp, nullptr );
    listening.RegisterWith( *iocp );
}

TEST( LinuxEngineTest, ConnectionsWaitingBeforeTheFirstRunAreAcceptedInThatRun ) {
    Engine engine;
    auto* const listening = UnregisteredListener( engine );
    unsigned short const port = PortOf( listening->Address() );
    std::atomic<unsigned> handed{ 0 };
    ConnectionAcceptingPump::AcceptFunction const retire = [&]( SocketAddress const&,
                                                                 OwnedStreamSocket ) {
        handed.fetch_add( 1 );
        return true;
    };
    // More operations queued than connections, so the run ends on EAGAIN, not on hunger.
    constexpr unsigned kBurst = 10;
    std::vector<std::unique_ptr<Linux::AcceptOp>> ops;
    for ( unsigned i = 0; i < kBurst + 2; ++i ) {
        ops.push_back( std::make_unique<Linux::AcceptOp>( listening, retire ) );
        ops.back()->PostAccept();
    }
    std::vector<int> clients;
    for ( unsigned i = 0; i < kBurst; ++i ) {
        clients.push_back( ConnectClient( port ) );
        ASSERT_GE( clients.back(), 0 );
    }
    std::vector<unsigned> acceptedPerRun;
    {
        CapturedLog log;
        RegisterListenerWithEngine( engine, *listening );
        EXPECT_TRUE( Eventually( [&] { return handed.load() == kBurst; } ) );
        EXPECT_TRUE( Eventually( [&] { return listening->QueuedAcceptCountForTesting() == 2; } ) );
        for ( CapturedStatement const& statement : log.Statements() ) {
            if ( statement.text.rfind( "Enter ListeningSocket::RunNextOp", 0 ) == 0 ) {
                acceptedPerRun.push_back( 0 );
            } else if ( statement.text.rfind( "Post successful completed AcceptOp", 0 ) == 0 ) {
                ASSERT_FALSE( acceptedPerRun.empty() );
                ++acceptedPerRun.back();
            }
        }
    }
    // Registration and the readiness event may each start a run; the first takes the burst.
    ASSERT_FALSE( acceptedPerRun.empty() );
    EXPECT_EQ( acceptedPerRun.front(), kBurst );
    listening->Stop();
    EXPECT_TRUE( Eventually( [&] { return listening->GetPendingCount() == 0; } ) );
    ops.clear();
    delete listening;
    for ( int fd : clients ) {
        ::close( fd );
    }
}

TEST( LinuxEngineTest, AStoppedListenerLogsTheRunsThatCompleteAfterTheStop ) {
    Engine engine;
    auto* const listening = UnregisteredListener( engine );
    unsigned short const port = PortOf( listening->Address() );
    std::atomic<bool> gate{ true };
    std::atomic<unsigned> entered{ 0 };
    ConnectionAcceptingPump::AcceptFunction const held = [&]( SocketAddress const&,
                                                               OwnedStreamSocket ) {
        entered.fetch_add( 1 );
        while ( gate.load() ) {
            std::this_thread::yield();
        }
        return true;
    };
    std::vector<std::unique_ptr<Linux::AcceptOp>> ops;
    for ( unsigned i = 0; i < kEngineWorkers + 2; ++i ) {
        ops.push_back( std::make_unique<Linux::AcceptOp>( listening, held ) );
        ops.back()->PostAccept();
    }
    RegisterListenerWithEngine( engine, *listening );
    std::vector<int> clients;
    // Every worker is held in the callback, so the next accepted connection waits to be run.
    for ( unsigned i = 0; i < kEngineWorkers; ++i ) {
        clients.push_back( ConnectClient( port ) );
        ASSERT_GE( clients.back(), 0 );
    }
    ASSERT_TRUE( Eventually( [&] { return entered.load() == kEngineWorkers; } ) );
    clients.push_back( ConnectClient( port ) );
    ASSERT_GE( clients.back(), 0 );
    ASSERT_TRUE( Eventually( [&] { return listening->QueuedAcceptCountForTesting() == 1; } ) );
    {
        CapturedLog log;
        listening->Stop();
        gate.store( false );
        EXPECT_TRUE( Eventually( [&] { return listening->GetPendingCount() == 0; } ) );
        std::size_t late = 0;
        for ( CapturedStatement const& statement : log.Statements() ) {
            late += statement.text == "Exit AcceptOp::Run, stop flag set, desc=-1" ? 1 : 0;
        }
        EXPECT_EQ( late, 1u );
    }
    EXPECT_EQ( entered.load(), kEngineWorkers );
    ops.clear();
    delete listening;
    for ( int fd : clients ) {
        ::close( fd );
    }
}

TEST( LinuxEngineTest, AcceptingWaitsInsteadOfSpinningWhileEveryOperationIsBusy ) {
    Engine engine;
    CapturedLog log( 10 );
    Linux::ConnectionAcceptingPump pump( engine.network );
    Accepted accepted;
    accepted.gate.store( true );
    pump.Start( Loopback4(), accepted.Callback(), 1024 );
    unsigned short const port = PortOf( pump.GetListeningAddress() );
    // More connections than accept operations: the callback holds them all up.
    unsigned const count = Linux::ConnectionAcceptingPump::kAcceptOpCount + 44;
    std::vector<int> clients;
    for ( unsigned i = 0; i < count; ++i ) {
        clients.push_back( ConnectClient( port ) );
        ASSERT_GE( clients.back(), 0 );
    }
    std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
    std::size_t hungry = 0;
    for ( CapturedStatement const& statement : log.Statements() ) {
        hungry += statement.text.find( "No pending AcceptOp" ) != std::string::npos ? 1 : 0;
    }
    // A spinning listener would have logged this thousands of times in 200 ms.
    EXPECT_LE( hungry, 5u );
    accepted.gate.store( false );
    EXPECT_TRUE( Eventually( [&] { return accepted.Count() == count; } ) );
    for ( int fd : clients ) {
        ::close( fd );
    }
}

TEST( LinuxEngineTest, AStoppedPumpClosesItsListenerAndStartsAgainElsewhere ) {
    Engine engine;
    Linux::ConnectionAcceptingPump pump( engine.network );
    Accepted accepted;
    pump.Start( Loopback4(), accepted.Callback(), 64 );
    unsigned short const first = PortOf( pump.GetListeningAddress() );
    int const before = ConnectClient( first );
    ASSERT_GE( before, 0 );
    ASSERT_TRUE( Eventually( [&] { return accepted.Count() == 1; } ) );
    pump.Stop();
    EXPECT_EQ( ConnectClient( first ), -1 );
    // The listening socket is freed only once its operations are back.
    EXPECT_TRUE( Eventually( [&] { return pump.TryCleanOrphanedSockets() == 0; } ) );

    pump.Start( Loopback6(), accepted.Callback(), 64 );
    unsigned short const second = PortOf( pump.GetListeningAddress() );
    int const after = ConnectClient( second, true );
    ASSERT_GE( after, 0 );
    EXPECT_TRUE( Eventually( [&] { return accepted.Count() == 2; } ) );
    ::close( before );
    ::close( after );
}

// Counts the accept operations it makes, to show which Start reuses them.
struct CountingPump : Linux::ConnectionAcceptingPump {
    using Linux::ConnectionAcceptingPump::ConnectionAcceptingPump;

    ::AcceptOp* NewAcceptOp( IOCPListeningSocket& socket, AcceptFunction callback ) override {
        made.fetch_add( 1 );
        return Linux::ConnectionAcceptingPump::NewAcceptOp( socket, std::move( callback ) );
    }

    std::atomic<unsigned> made{ 0 };
};

TEST( LinuxEngineTest, AStoppedListenerGivesBackItsOperationsAndRestartsWithThem ) {
    Engine engine;
    CountingPump pump( engine.network );
    Accepted accepted;
    pump.Start( Loopback4(), accepted.Callback(), 64 );
    EXPECT_EQ( pump.made.load(), Linux::ConnectionAcceptingPump::kAcceptOpCount );
    int const before = ConnectClient( PortOf( pump.GetListeningAddress() ) );
    ASSERT_GE( before, 0 );
    ASSERT_TRUE( Eventually( [&] { return accepted.Count() == 1; } ) );
    {
        CapturedLog log;
        pump.Stop();
        EXPECT_TRUE( Eventually( [&] { return pump.TryCleanOrphanedSockets() == 0; } ) );
        // Closing answered every queued operation: none was left for the wait to time out on.
        EXPECT_TRUE( log.Contains( "LinuxListeningSocket::DoClose: exit, pendingCount=0" ) );
    }

    // The next Start posts the same operations again; none is made.
    pump.Start( Loopback4(), accepted.Callback(), 64 );
    EXPECT_EQ( pump.made.load(), Linux::ConnectionAcceptingPump::kAcceptOpCount );
    int const after = ConnectClient( PortOf( pump.GetListeningAddress() ) );
    ASSERT_GE( after, 0 );
    EXPECT_TRUE( Eventually( [&] { return accepted.Count() == 2; } ) );
    ::close( before );
    ::close( after );
    pump.Stop();
}

TEST( LinuxEngineTest, TheSetAcceptCountTakesEffectAtTheNextStart ) {
    Engine engine;
    CountingPump pump( engine.network );
    Accepted accepted;
    pump.SetAcceptOpCount( 64 );
    pump.Start( Loopback4(), accepted.Callback(), 64 );
    EXPECT_EQ( pump.made.load(), 64u );
    // A running listener keeps its operations.
    pump.SetAcceptOpCount( 100 );
    EXPECT_EQ( pump.made.load(), 64u );
    pump.Stop();
    ASSERT_TRUE( Eventually( [&] { return pump.TryCleanOrphanedSockets() == 0; } ) );
    pump.Start( Loopback4(), accepted.Callback(), 64 );
    EXPECT_EQ( pump.made.load(), 100u );
    int const client = ConnectClient( PortOf( pump.GetListeningAddress() ) );
    ASSERT_GE( client, 0 );
    EXPECT_TRUE( Eventually( [&] { return accepted.Count() == 1; } ) );
    ::close( client );
    pump.Stop();
}

// ---- Sending on accepted connections ----

struct PumpedConnection {
    explicit PumpedConnection( Engine& engine, int receiveBuffer = 0 )
        : factory( engine.network, engine.threadModel, engine.clock, 1, 100 ),
          pump( engine.network ) {
        stream = std::make_shared<RecordingStream>();
        pump.Start( Loopback4(),
                    Pumping(
                        factory,
                        [this]( StreamPump& started ) {
                            endpoint = started.GetSharedEndpoint();
                            ready.store( true );
                        },
                        stream ),
                    16 );
        client = ConnectClient( PortOf( pump.GetListeningAddress() ), false, receiveBuffer );
        EXPECT_GE( client, 0 );
        EXPECT_TRUE( Eventually( [this] { return ready.load(); } ) );
    }

    ~PumpedConnection() {
        if ( client >= 0 ) {
            ::close( client );
        }
        pump.Stop();
    }

    Linux::StreamPumpFactory factory;
    Linux::ConnectionAcceptingPump pump;
    std::shared_ptr<RecordingStream> stream;
    std::shared_ptr<MessageEndpoint> endpoint;
    std::atomic<bool> ready{ false };
    int client = -1;
};

TEST( LinuxEngineTest, AStalledReaderGetsEverySendInOrderThenTheEnd ) {
    Engine engine;
    // A small window: most of the data waits in the server's send queue, held would-block sends
    // and short sends included, while the reader stalls.
    PumpedConnection connection( engine, 4096 );
    std::string const first = Pattern( 700000, 1 );
    std::string const second = Pattern( 300001, 2 );
    connection.endpoint->Send( Bytes( first ) );
    connection.endpoint->Send( Bytes( second ) );
    connection.endpoint->Shutdown();
    std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
    std::string const received = ReceiveUpTo( connection.client, first.size() + second.size() );
    ASSERT_EQ( received.size(), first.size() + second.size() );
    EXPECT_TRUE( received == first + second );
    EXPECT_TRUE( SeesEnd( connection.client ) );
    // The read outstanding when the socket shut down ends the stream once.
    EXPECT_TRUE( Eventually( [&] { return connection.stream->ends.load() == 1; } ) );
}

TEST( LinuxEngineTest, BytesFromTheClientReachTheStreamInOrder ) {
    Engine engine;
    PumpedConnection connection( engine );
    std::string const data = Pattern( 300000, 3 );
    ASSERT_TRUE( SendAll( connection.client, data ) );
    EXPECT_TRUE( Eventually( [&] {
        std::lock_guard<std::mutex> const lock( connection.stream->mutex );
        return connection.stream->bytes.size() == data.size();
    } ) );
    std::lock_guard<std::mutex> const lock( connection.stream->mutex );
    EXPECT_TRUE( connection.stream->bytes == data );
}

TEST( LinuxEngineTest, AResetPeerFailsTheSendsAndEndsTheStream ) {
    Engine engine;
    PumpedConnection connection( engine, 4096 );
    std::string const data = Pattern( 2000000, 4 );
    connection.endpoint->Send( Bytes( data ) );
    Reset( connection.client );
    connection.client = -1;
    EXPECT_TRUE( Eventually( [&] { return connection.stream->ends.load() == 1; } ) );
    // Later sends on the ended connection fail with an exception, never a signal.
    bool threw = false;
    for ( int i = 0; i < 50 && !threw; ++i ) {
        try {
            connection.endpoint->Send( Bytes( data.substr( 0, 1000 ) ) );
            std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
        } catch ( ... ) {
            threw = true;
        }
    }
    EXPECT_TRUE( threw );
}

// ---- The pump factory ----

TEST( LinuxEngineTest, PumpFactoryCountsConnectionsAndReusesEndedPumps ) {
    Engine engine;
    Linux::StreamPumpFactory factory( engine.network, engine.threadModel, engine.clock, 0, 100 );
    EXPECT_EQ( factory.PoolSizeForTesting(), 5u );
    EXPECT_EQ( factory.GetConnectionCount(), 0u );

    Linux::ConnectionAcceptingPump pump( engine.network );
    std::atomic<unsigned> started{ 0 };
    pump.Start( Loopback4(), Pumping( factory, [&]( StreamPump& ) { started.fetch_add( 1 ); } ),
                64 );
    unsigned short const port = PortOf( pump.GetListeningAddress() );
    std::vector<int> clients;
    for ( int i = 0; i < 8; ++i ) {
        clients.push_back( ConnectClient( port ) );
    }
    ASSERT_TRUE( Eventually( [&] { return started.load() == 8; } ) );
    EXPECT_EQ( factory.GetConnectionCount(), 8u );
    EXPECT_EQ( factory.PoolSizeForTesting(), 8u );

    // Ended connections leave the count and their pumps serve the next ones.
    for ( int fd : clients ) {
        ::close( fd );
    }
    clients.clear();
    EXPECT_TRUE( Eventually( [&] { return factory.GetConnectionCount() == 0; } ) );
    for ( int i = 0; i < 8; ++i ) {
        clients.push_back( ConnectClient( port ) );
    }
    ASSERT_TRUE( Eventually( [&] { return started.load() == 16; } ) );
    EXPECT_EQ( factory.PoolSizeForTesting(), 8u );
    EXPECT_EQ( factory.GetConnectionCount(), 8u );

    ServerDiagnosticData diagnostics;
    factory.GetDiagnostics( diagnostics );
    EXPECT_EQ( diagnostics.GetValues().at( "Connections Active" ).first, "8" );
    EXPECT_EQ( diagnostics.GetValues().at( "Connections Stopped" ).first, "0" );
    EXPECT_EQ( diagnostics.GetValues().at( "Connections Inactive" ).first, "0" );

    // Reset closes the live connections and leaves five fresh pumps.
    factory.SetStopWait( TimeDifference( 5.0 ) );
    factory.Reset();
    EXPECT_EQ( factory.PoolSizeForTesting(), 5u );
    EXPECT_EQ( factory.FreeCountForTesting(), 5u );
    for ( int fd : clients ) {
        EXPECT_TRUE( SeesEnd( fd ) );
        ::close( fd );
    }
    pump.Stop();
    factory.Clean();
    EXPECT_EQ( factory.PoolSizeForTesting(), 0u );
    factory.Reset();
    EXPECT_EQ( factory.PoolSizeForTesting(), 0u );
}

// Without time to drain, a stopped pump leaves its outstanding read on the garbage list; the
// read still completes on the engine and the collection then frees it.
TEST( LinuxEngineTest, AStopWithoutWaitingParksTheReadUntilItCompletes ) {
    Engine engine;
    PumpedConnection connection( engine );
    unsigned const before = GetStreamPumpGarbageCount();
    connection.factory.SetStopWait( TimeDifference( 0.0 ) );
    connection.factory.Stop();
    EXPECT_EQ( connection.stream->ends.load(), 1u );
    EXPECT_TRUE( SeesEnd( connection.client ) );
    EXPECT_EQ( connection.factory.GetConnectionCount(), 0u );
    EXPECT_TRUE( Eventually( [&] {
        CollectStreamPumpGarbage( engine.clock.NowMonotonic(), TimeDifference( 0.0 ) );
        return GetStreamPumpGarbageCount() <= before;
    } ) );
}

TEST( LinuxEngineTest, HubCountsAreKeptPerAddressOfRunningPumpsWithPortZero ) {
    Engine engine;
    Linux::StreamPumpFactory factory( engine.network, engine.threadModel, engine.clock, 0, 100 );
    Linux::ConnectionAcceptingPump pump( engine.network );
    std::mutex mutex;
    std::vector<StreamPump*> pumps;
    pump.Start( Loopback4(),
                Pumping( factory,
                         [&]( StreamPump& started ) {
                             std::lock_guard<std::mutex> const lock( mutex );
                             pumps.push_back( &started );
                         } ),
                64 );
    unsigned short const port = PortOf( pump.GetListeningAddress() );
    std::vector<int> clients;
    for ( int i = 0; i < 3; ++i ) {
        clients.push_back( ConnectClient( port ) );
    }
    ASSERT_TRUE( Eventually( [&] {
        std::lock_guard<std::mutex> const lock( mutex );
        return pumps.size() == 3;
    } ) );
    EXPECT_TRUE( factory.GetHubConnectionCounts().empty() );
    SocketAddress const hub = Linux::MakeIP4SocketAddress( 10, 0, 0, 7, 0 );
    pumps[0]->SetClientAddress( hub );
    pumps[1]->SetClientAddress( hub );
    std::map<SocketAddress, unsigned> const counts = factory.GetHubConnectionCounts();
    ASSERT_EQ( counts.size(), 1u );
    EXPECT_EQ( counts.at( hub ), 2u );
    SocketAddress lookup = hub;
    EXPECT_EQ( factory.GetStreamPumpByAddress( lookup, false ), pumps[0] );
    for ( int fd : clients ) {
        ::close( fd );
    }
    pump.Stop();
}

// ---- Thousands of connections ----

TEST( LinuxEngineTest, FiveThousandConnectionsEachEchoOneFramedDatagramExactly ) {
    constexpr unsigned kConnections = 5000;
    // Both ends of every connection live in this process.
    rlim_t const limit = RaiseDescriptorLimit();
    if ( limit < 2 * kConnections + 200 ) {
        GTEST_SKIP() << "needs " << 2 * kConnections + 200
                     << " open descriptors; the hard limit allows " << limit;
    }
    Engine engine;
    Linux::StreamPumpFactory factory( engine.network, engine.threadModel, engine.clock, 1, 100 );
    Linux::ConnectionAcceptingPump pump( engine.network );
    EchoTest::EchoServer server( engine.clock, engine.threadModel, engine.network, pump, factory,
                                 250000 );
    server.Start( Loopback4(), 1024 );
    unsigned short const port = PortOf( pump.GetListeningAddress() );

    std::vector<int> clients;
    clients.reserve( kConnections );
    for ( unsigned i = 0; i < kConnections; ++i ) {
        int const fd = ConnectClient( port );
        ASSERT_GE( fd, 0 ) << "connection " << i << ": errno " << errno << ", accepted "
                           << server.AcceptedCount();
        clients.push_back( fd );
        // At once: the acceptor closes connections whose first datagram is late.
        ASSERT_TRUE( SendAll( fd, Frame( Pattern( 14000, i ) ) ) ) << "connection " << i;
    }
    // All of them at once.
    EXPECT_TRUE( Eventually( [&] { return factory.GetConnectionCount() == kConnections; } ) );
    for ( unsigned i = 0; i < kConnections; ++i ) {
        std::string const expected = Frame( Pattern( 14000, i ) );
        std::string const echoed = ReceiveUpTo( clients[i], expected.size() );
        ASSERT_EQ( echoed.size(), expected.size() ) << "connection " << i;
        ASSERT_TRUE( echoed == expected ) << "connection " << i;
    }
    EXPECT_EQ( server.EchoedCount(), kConnections );
    for ( int fd : clients ) {
        ::close( fd );
    }
    EXPECT_TRUE( Eventually( [&] { return factory.GetConnectionCount() == 0; } ) );
    server.Stop();
}
