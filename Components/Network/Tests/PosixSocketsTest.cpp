// PosixSocketsTest.cpp - POSIX sockets on the loopback addresses: connecting, sending, waiting,
// failures and time-outs, descriptors that children do not inherit and descriptors above 1023.

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Network/EngineSocket.h"
#include "Network/Posix/Sockets.h"
#include "NetworkTestSupport.h"
#include "Runtime/Posix/SignalAction.h"
#include "TestSupport/CapturedLog.h"

using namespace NetworkTest;

namespace {

// Wakes blocked calls of the socket layer with SIGUSR1, as the pumps do.
class EmptySignalHandlers : public testing::Environment {
public:
    void SetUp() override { Posix::InstallEmptySignalAction( SIGUSR1 ); }
};

testing::Environment* const signalHandlers =
    testing::AddGlobalTestEnvironment( new EmptySignalHandlers );

// Closed on scope exit; a port with no listener behind it.
struct FreePort {
    SocketAddress address;
};

FreePort UnusedLoopbackPort( Fixture& f ) {
    std::unique_ptr<ListeningSocket> listener( f.network.NewListeningSocket( IP4Loopback(), 1 ) );
    return FreePort{ listener->Address() };
}

int DescriptorOf( StreamSocket& socket ) {
    return dynamic_cast<Posix::StreamSocket&>( socket ).Descriptor().Value();
}

}  // namespace

TEST( PosixSocketsTest, ConnectsSendsAndReceivesOnBothLoopbackFamilies ) {
    Fixture f;
    for ( SocketAddress const& loopback : { IP4Loopback(), IP6Loopback() } ) {
        SCOPED_TRACE( loopback.ToString() );
        Fixture::Pair pair = f.Connect( loopback );
        EXPECT_EQ( pair.peer, pair.client->Address() );
        EXPECT_EQ( pair.server->Address(), pair.listener->Address() );
        EXPECT_NE( GetAddressPort( pair.listener->Address() ), 0 );

        std::string const message( 100000, 'x' );
        std::thread sender( [&] { pair.client->Send( Bytes( message ) ); } );
        EXPECT_EQ( Fixture::ReceiveText( *pair.server, message.size() ), message );
        sender.join();

        EXPECT_FALSE( pair.server->IsReceivePending( 0 ) );
        pair.client->ShutdownOutput();
        // The end of the stream counts as pending and reads as nothing.
        EXPECT_TRUE( pair.server->IsReceivePending( 1000 ) );
        EXPECT_EQ( Fixture::ReceiveText( *pair.server, 1 ), "" );
    }
}

TEST( PosixSocketsTest, RefusedConnectFails ) {
    Fixture f;
    SocketAddress const closed = UnusedLoopbackPort( f ).address;
    try {
        std::unique_ptr<StreamSocket> socket( f.network.NewStreamSocket( closed, 5.0 ) );
        FAIL() << "a connection to a closed port succeeded";
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( e.ErrorNumber(), ECONNREFUSED ) << e.what();
    }
}

TEST( PosixSocketsTest, ConnectToAListenerThatNeverAcceptsTimesOut ) {
    Fixture f;
    std::unique_ptr<ListeningSocket> listener( f.network.NewListeningSocket( IP4Loopback(), 0 ) );
    // The accept queue fills after a connection or two; further attempts get no answer.
    std::vector<std::unique_ptr<StreamSocket>> queued;
    bool timedOut = false;
    for ( int i = 0; i < 16 && !timedOut; ++i ) {
        try {
            queued.emplace_back( f.network.NewStreamSocket( listener->Address(), 0.2 ) );
        } catch ( ConnectTimedOut const& e ) {
            EXPECT_STREQ( e.what(), "ConnectTimedOut: " );
            timedOut = true;
        }
    }
    EXPECT_TRUE( timedOut );
    EXPECT_LE( queued.size(), 3u );
}

TEST( PosixSocketsTest, SendToAStalledPeerTimesOut ) {
    Fixture f;
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    int const small = 4096;
    setsockopt( DescriptorOf( *pair.client ), SOL_SOCKET, SO_SNDBUF, &small, sizeof small );
    setsockopt( DescriptorOf( *pair.server ), SOL_SOCKET, SO_RCVBUF, &small, sizeof small );
    std::string const chunk( 65536, 'y' );
    // The peer never reads: once both buffers are full a send waits for the time-out.
    try {
        for ( int i = 0; i < 1000; ++i ) {
            pair.client->Send( Bytes( chunk ) );
        }
        FAIL() << "sends to a peer that never reads did not stop";
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( e.ErrorNumber(), EAGAIN ) << e.what();
        EXPECT_EQ( std::string( e.what() ).rfind( "Failed to send on socket: ", 0 ), 0u );
    }
}

TEST( PosixSocketsTest, SendToAClosedPeerFailsWithoutSignal ) {
    Fixture f;
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    pair.server.reset();
    std::string const chunk( 65536, 'z' );
    // The default action of SIGPIPE would end the test binary here.
    EXPECT_THROW(
        {
            for ( int i = 0; i < 100; ++i ) {
                pair.client->Send( Bytes( chunk ) );
            }
        },
        ErrnoException );
}

TEST( PosixSocketsTest, ChildProcessesDoNotInheritSockets ) {
    Fixture f;
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    int const descriptors[] = {
        DescriptorOf( *pair.client ), DescriptorOf( *pair.server ),
        dynamic_cast<Posix::ListeningSocket&>( *pair.listener ).Descriptor().Value() };
    for ( int fd : descriptors ) {
        SCOPED_TRACE( fd );
        std::string const probe = "test -e /proc/self/fd/" + std::to_string( fd );
        // The descriptor is open here, and gone in the shell that system() runs.
        EXPECT_EQ( fcntl( fd, F_GETFD ) & FD_CLOEXEC, FD_CLOEXEC );
        int const status = std::system( probe.c_str() );
        ASSERT_TRUE( WIFEXITED( status ) );
        EXPECT_EQ( WEXITSTATUS( status ), 1 );
    }
}

TEST( PosixSocketsTest, DescriptorsAbove1023Work ) {
    rlimit limit{};
    getrlimit( RLIMIT_NOFILE, &limit );
    if ( limit.rlim_cur < 1200 ) {
        limit.rlim_cur = std::min<rlim_t>( 1200, limit.rlim_max );
        setrlimit( RLIMIT_NOFILE, &limit );
    }
    if ( limit.rlim_cur < 1200 ) {
        GTEST_SKIP() << "the descriptor limit is below 1200";
    }
    std::vector<Posix::OwnedSocketDescriptor> filler;
    while ( filler.empty() || filler.back().Get().Value() < 1100 ) {
        filler.push_back( Posix::Seize( open( "/dev/null", O_RDONLY | O_CLOEXEC ) ) );
        ASSERT_TRUE( filler.back().Get().IsValid() );
    }
    Fixture f;
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    ASSERT_GT( DescriptorOf( *pair.client ), 1023 );
    EXPECT_FALSE( pair.server->IsReceivePending( 10 ) );
    pair.client->Send( Bytes( "ping" ) );
    EXPECT_TRUE( pair.server->IsReceivePending( 1000 ) );
    EXPECT_EQ( Fixture::ReceiveText( *pair.server, 4 ), "ping" );
    EXPECT_THROW( f.network.NewStreamSocket( UnusedLoopbackPort( f ).address, 5.0 ),
                  ErrnoException );
}

TEST( PosixSocketsTest, ASignalEndsAWaitWithEINTR ) {
    Fixture f;
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    pthread_t const waiter = pthread_self();
    std::atomic<bool> woken( false );
    // Repeated, since a signal that comes before the wait begins is lost.
    std::thread waker( [&] {
        while ( !woken.load() ) {
            pthread_kill( waiter, SIGUSR1 );
            std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
        }
    } );
    try {
        pair.server->IsReceivePending( 60000 );
        ADD_FAILURE() << "the wait was not interrupted";
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( e.ErrorNumber(), EINTR );
    }
    woken.store( true );
    waker.join();
}

TEST( PosixSocketsTest, StoppedListenerRefusesEveryCall ) {
    Fixture f;
    std::unique_ptr<ListeningSocket> listener( f.network.NewListeningSocket( IP4Loopback(), 4 ) );
    std::unique_ptr<StreamSocket> client( f.network.NewStreamSocket( listener->Address(), 5.0 ) );
    EXPECT_TRUE( listener->IsReceivePending( 1000 ) );
    listener->Stop();
    SocketAddress peer;
    EXPECT_THROW( listener->Address(), StopException );
    EXPECT_THROW( listener->IsReceivePending( 0 ), StopException );
    EXPECT_THROW( delete listener->NewAcceptedConnection( peer ), StopException );
}

TEST( PosixSocketsTest, SmallCallsAndTheirFailures ) {
    Fixture f;
    // A backlog beyond int is clamped rather than wrapped to a negative value.
    Posix::OwnedSocketDescriptor socket = Posix::OpenSocket( AF_INET, SOCK_STREAM, 0 );
    Posix::Bind( socket.Get(), IP4Loopback() );
    EXPECT_NO_THROW( Posix::Listen( socket.Get(), 4294967295u ) );

    // Shutting down an unconnected socket is logged, not thrown.
    Posix::OwnedSocketDescriptor unconnected = Posix::OpenSocket( AF_INET, SOCK_STREAM, 0 );
    {
        CapturedLog log;
        EXPECT_NO_THROW( Posix::Shutdown( unconnected.Get(), SHUT_RDWR ) );
        EXPECT_TRUE( log.Contains( "Attempted to shutdown disconnected socket" ) );
    }
    EXPECT_THROW( Posix::Bind( unconnected.Get(), SocketAddress() ), std::bad_cast );
    try {
        Posix::Bind( unconnected.Get(), Posix::GetSocketName( socket.Get() ) );
        ADD_FAILURE() << "bound to a port in use";
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( e.ErrorNumber(), EADDRINUSE );
        EXPECT_EQ( std::string( e.what() ).rfind( "Failed to bind socket: ", 0 ), 0u );
    }

    // A local address to bind before connecting.
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    SocketAddress const local = Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 0 );
    std::unique_ptr<StreamSocket> bound(
        f.network.NewStreamSocket( pair.listener->Address(), local, 5.0 ) );
    SocketAddress boundAddress = bound->Address();
    SetAddressPort( boundAddress, 0 );
    EXPECT_EQ( boundAddress, local );
}

TEST( PosixSocketsTest, LingerIsAppliedToConnectedAndAcceptedSockets ) {
    Fixture f;
    f.network.SetLingerSeconds( Potential<unsigned short>( 7 ) );
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    for ( StreamSocket* socket : { pair.client.get(), pair.server.get() } ) {
        linger value{};
        socklen_t length = sizeof value;
        getsockopt( DescriptorOf( *socket ), SOL_SOCKET, SO_LINGER, &value, &length );
        EXPECT_EQ( value.l_onoff, 1 );
        EXPECT_EQ( value.l_linger, 7 );
    }
}

namespace {

// An engine socket: the disposer must shut it down but never delete it.
class RecycledSocket : public IOCPStreamSocket {
public:
    SocketAddress Address() const override { return SocketAddress(); }

    void Send( Range<std::uint8_t const*> ) override {}

    SplitRange<std::uint8_t*> Receive( SplitRange<std::uint8_t*> buffer ) override {
        return buffer;
    }

    void ShutdownInput() override {}

    void ShutdownOutput() override {}

    void Shutdown() override {
        ++shutdowns;
        throw ErrnoException( "Failed to shutdown socket", EBADF );
    }

    bool IsReceivePending( unsigned ) override { return false; }

    std::uint32_t GetSequenceNumber() const override { return 0; }

    bool GetDisconnectedFlag() const override { return false; }

    bool GetDisconnectPendingFlag() const override { return false; }

    void PushDisconnectEx() override {}

    unsigned SetThrottleIndexByAddress( SocketAddress const& ) override { return 0; }

    int shutdowns = 0;
};

}  // namespace

TEST( StreamSocketDisposerTest, ShutsDownLogsFailuresAndLeavesEngineSocketsAlive ) {
    RecycledSocket engineSocket;
    CapturedLog log;
    { OwnedStreamSocket owned( &engineSocket ); }
    EXPECT_EQ( engineSocket.shutdowns, 1 );
    EXPECT_TRUE( log.Contains( "Unable to shutdown socket: Failed to shutdown socket: EBADF" ) )
        << log.AllText();
    StreamSocketDisposer()( nullptr );
}
