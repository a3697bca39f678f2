// StreamMessageEndpointTest.cpp - endpoints on loopback sockets and on a stand-in engine socket,
// their shared handles, the discarding endpoint and the shared pump configuration.

#include "Network/StreamMessageEndpoint.h"

#include <errno.h>

#include <thread>

#include <gtest/gtest.h>

#include "Network/EngineSocket.h"
#include "NetworkTestSupport.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

using namespace NetworkTest;

namespace {

class Stop : public StopInterface {
public:
    bool IsStopped() const override { return stopped; }

    bool stopped = false;
};

ClientAddress Peer( unsigned char last ) {
    return ClientAddress( Posix::MakeIP4SocketAddress( 10, 0, 0, last, 17472 ),
                          Posix::MakeIP4SocketAddress( 10, 0, 0, last, 0 ) );
}

template <typename E>
std::string TextOf( std::function<void()> const& call ) {
    try {
        call();
    } catch ( E const& e ) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Stands in for a socket of the server's engine, which recycles its objects.
class EngineSocket : public IOCPStreamSocket {
public:
    SocketAddress Address() const override { return SocketAddress(); }

    void Send( Range<std::uint8_t const*> data ) override { sent += data.size(); }

    SplitRange<std::uint8_t*> Receive( SplitRange<std::uint8_t*> buffer ) override {
        return buffer;
    }

    void ShutdownInput() override {}

    void ShutdownOutput() override {}

    void Shutdown() override {}

    bool IsReceivePending( unsigned ) override { return false; }

    std::uint32_t GetSequenceNumber() const override { return sequence; }

    bool GetDisconnectedFlag() const override { return disconnected; }

    bool GetDisconnectPendingFlag() const override { return disconnectPending; }

    void PushDisconnectEx() override { ++disconnects; }

    unsigned SetThrottleIndexByAddress( SocketAddress const& address ) override {
        throttledBy.push_back( address );
        return 0;
    }

    std::uint32_t sequence = 41;
    bool disconnected = false;
    bool disconnectPending = false;
    int disconnects = 0;
    std::size_t sent = 0;
    std::vector<SocketAddress> throttledBy;
};

class EngineRead : public ReadUntilClosedOp {
public:
    bool IsStopped() const override { return false; }

    void SetLastActiveSecond( unsigned second ) override { lastActive = second; }

    unsigned lastActive = 0;
};

}  // namespace

TEST( StreamMessageEndpointTest, SendsAndShutsDownOnALoopbackConnection ) {
    Fixture f;
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    Stop stop;
    StreamMessageEndpoint endpoint( pair.client.get(), stop, f.clock, f.threadModel, Peer( 1 ),
                                    ClientAddress() );
    std::shared_ptr<MessageEndpoint> const shared = endpoint.GetSharedEndpoint();
    EXPECT_EQ( endpoint.GetSharedEndpoint(), shared );

    endpoint.Send( Bytes( "one," ) );
    shared->Send( Bytes( "two" ) );
    shared->SetDestinationAddress( Peer( 2 ) );
    EXPECT_EQ( endpoint.GetDestinationAddress(), Peer( 2 ) );
    EXPECT_EQ( shared->GetDestinationAddress(), Peer( 2 ) );
    EXPECT_EQ( Fixture::ReceiveText( *pair.server, 7 ), "one,two" );

    // The peer answers the half-close by closing: no time-out is reported.
    std::thread peer( [&] {
        EXPECT_EQ( Fixture::ReceiveText( *pair.server, 1000 ), "" );
        pair.server->Shutdown();
    } );
    CapturedLog log;
    endpoint.Shutdown();
    peer.join();
    EXPECT_FALSE( log.Contains( "Shutdown Timed Out." ) );

    // The shared endpoint is cut off but still names the peer.
    EXPECT_EQ( TextOf<SharedStreamMessageEndpoint::EndpointAlreadyDetached>(
                   [&] { shared->Send( Bytes( "late" ) ); } ),
               "EndpointAlreadyDetached: The following is not allowed on a detached endpoint: "
               "Send" );
    EXPECT_EQ( shared->GetSendAddress(), Peer( 1 ) );
    EXPECT_THROW( shared->GetDestinationAddress(),
                  SharedStreamMessageEndpoint::EndpointAlreadyDetached );
    EXPECT_THROW( shared->SetDestinationAddress( Peer( 3 ) ),
                  SharedStreamMessageEndpoint::EndpointAlreadyDetached );
}

TEST( StreamMessageEndpointTest, SharedShutdownHappensOnceAndSomeCallsNeverAllowed ) {
    Fixture f;
    Fixture::Pair pair = f.Connect( IP6Loopback() );
    Stop stop;
    StreamMessageEndpoint endpoint( pair.client.get(), stop, f.clock, f.threadModel, Peer( 1 ),
                                    ClientAddress() );
    std::shared_ptr<MessageEndpoint> const shared = endpoint.GetSharedEndpoint();
    EXPECT_EQ(
        TextOf<SharedStreamMessageEndpoint::NotAllowed>( [&] { shared->GetSharedEndpoint(); } ),
        "NotAllowed: The following is not allowed on a shared endpoint: GetSharedEndpoint" );
    EXPECT_EQ( TextOf<SharedStreamMessageEndpoint::NotAllowed>( [&] { shared->DisposeSocket(); } ),
               "NotAllowed: The following is not allowed on a shared endpoint: DisposeSocket" );
    EXPECT_FALSE( shared->IsUsingTLS() );

    std::thread peer( [&] {
        Fixture::ReceiveText( *pair.server, 1000 );
        pair.server->Shutdown();
    } );
    shared->Shutdown();
    peer.join();
    EXPECT_EQ(
        TextOf<SharedStreamMessageEndpoint::EndpointAlreadyDetached>( [&] { shared->Shutdown(); } ),
        "EndpointAlreadyDetached: The following is not allowed on a detached endpoint: "
        "Shutdown" );
    // The connection's own endpoint still holds the socket, whose sending side is shut.
    EXPECT_THROW( endpoint.Send( Bytes( "x" ) ), ErrnoException );
}

TEST( StreamMessageEndpointTest, GracefulShutdownGivesUpOnASilentPeerOrWhenStopped ) {
    Fixture f;
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    SimulatedClock clock;
    Stop stop;
    StreamMessageEndpoint endpoint( pair.client.get(), stop, clock, f.threadModel, Peer( 1 ),
                                    ClientAddress() );
    {
        CapturedLog log;
        stop.stopped = true;
        endpoint.ShutdownNoDetach();
        EXPECT_FALSE( log.Contains( "Shutdown Timed Out." ) );
    }
    stop.stopped = false;
    CapturedLog log;
    endpoint.ShutdownNoDetach();
    // Three empty waits, each followed by a pause of a tenth of a second.
    EXPECT_TRUE( log.Contains( "Shutdown Timed Out." ) );
    EXPECT_NEAR( clock.NowMonotonic().Seconds(), 0.3, 1e-9 );
}

TEST( StreamMessageEndpointTest, DisposingGivesUpTheSocket ) {
    Fixture f;
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    Stop stop;
    StreamMessageEndpoint endpoint( pair.client.get(), stop, f.clock, f.threadModel, Peer( 1 ),
                                    ClientAddress() );
    StreamSocket* reclaimed = nullptr;
    endpoint.SetSocketReclaimer( [&]( StreamSocket* socket ) {
        reclaimed = socket;
        return OwnedStreamSocket( pair.client.release() );
    } );
    std::shared_ptr<MessageEndpoint> const shared = endpoint.GetSharedEndpoint();
    endpoint.DisposeSocket();
    EXPECT_NE( reclaimed, nullptr );
    EXPECT_EQ( pair.client, nullptr );
    EXPECT_EQ( Fixture::ReceiveText( *pair.server, 1 ), "" );
    EXPECT_THROW( shared->Send( Bytes( "x" ) ),
                  SharedStreamMessageEndpoint::EndpointAlreadyDetached );
    EXPECT_THROW( endpoint.Send( Bytes( "x" ) ), SocketHasBeenDisposed );
    EXPECT_THROW( endpoint.Shutdown(), SocketHasBeenDisposed );
}

TEST( StreamMessageEndpointTest, DisposingASocketItDoesNotOwnOnlyShutsItDown ) {
    Fixture f;
    Fixture::Pair pair = f.Connect( IP4Loopback() );
    Stop stop;
    StreamMessageEndpoint endpoint( pair.client.get(), stop, f.clock, f.threadModel, Peer( 1 ),
                                    ClientAddress() );
    endpoint.DisposeSocket();
    EXPECT_EQ( Fixture::ReceiveText( *pair.server, 1 ), "" );
    EXPECT_THROW( endpoint.Send( Bytes( "x" ) ), SocketHasBeenDisposed );
}

TEST( StreamMessageEndpointTest, EngineSocketsAreCheckedThrottledAndDisconnectedByTheEngine ) {
    EngineSocket socket;
    EngineRead read;
    SimulatedClock clock( AbsoluteTime( 0 ), MonotonicTime( 1234.9 ) );
    Fixture f;
    {
        StreamMessageEndpoint byDestination( &socket, read, clock, f.threadModel, Peer( 1 ),
                                             Peer( 2 ) );
        EXPECT_EQ( socket.throttledBy.back(), Peer( 2 ).Address() );
    }
    StreamMessageEndpoint endpoint( &socket, read, clock, f.threadModel, Peer( 1 ),
                                    ClientAddress() );
    EXPECT_EQ( socket.throttledBy.back(), Peer( 1 ).Address() );
    endpoint.Send( Bytes( "abc" ) );
    EXPECT_EQ( socket.sent, 3u );
    EXPECT_EQ( read.lastActive, 1234u );
    endpoint.SetDestinationAddress( Peer( 3 ) );
    EXPECT_EQ( socket.throttledBy.back(), Peer( 3 ).Address() );
    std::size_t const throttled = socket.throttledBy.size();
    endpoint.SetDestinationAddress( ClientAddress() );
    EXPECT_EQ( socket.throttledBy.size(), throttled );

    CapturedLog log;
    socket.disconnectPending = true;
    EXPECT_THROW( endpoint.Send( Bytes( "x" ) ), SocketHasBeenClosed );
    EXPECT_TRUE( log.Contains( "Socket Has Been Closed, about to throw SocketHasBeenClosed" ) );
    socket.disconnectPending = false;
    socket.sequence = 42;
    EXPECT_THROW( endpoint.Send( Bytes( "x" ) ), SocketHasBeenClosed );
    EXPECT_TRUE( log.Contains( "Socket Has Been Recycled, about to throw SocketHasBeenClosed" ) );
    endpoint.SetDestinationAddress( Peer( 4 ) );
    EXPECT_EQ( socket.throttledBy.size(), throttled );

    // A recycled socket is forgotten without disconnecting the engine's new connection.
    endpoint.ShutdownNoDetach();
    EXPECT_EQ( socket.disconnects, 0 );
    EXPECT_THROW( endpoint.Send( Bytes( "x" ) ), SocketHasBeenDisposed );

    socket.sequence = 7;
    StreamMessageEndpoint current( &socket, read, clock, f.threadModel, Peer( 1 ),
                                   ClientAddress() );
    current.Shutdown();
    EXPECT_EQ( socket.disconnects, 1 );
}

TEST( EmptyMessageEndpointTest, DiscardsAndCannotBeShared ) {
    SocketAddress const address = Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 80 );
    EmptyMessageEndpoint endpoint( address );
    EXPECT_EQ( endpoint.GetSendAddress().Address(), address );
    EXPECT_EQ( endpoint.GetSendAddress().NATAddress(),
               Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 0 ) );
    EXPECT_EQ( endpoint.GetDestinationAddress(), ClientAddress() );
    endpoint.Send( Bytes( "dropped" ) );
    endpoint.Shutdown();
    EXPECT_ASSERTION_FAILURE( endpoint.GetSharedEndpoint(), "false" );
    EXPECT_EQ( EmptyMessageEndpoint().GetSendAddress(), ClientAddress() );
}

namespace {

class TimeoutPump : public StreamPump {
public:
    void Start( OwnedStreamSocket,
                SocketAddress const&,
                TimeDifference const&,
                std::shared_ptr<Stream> ) override {}

    SocketAddress GetClientAddress() override { return SocketAddress(); }

    void SetClientAddress( SocketAddress const& ) override {}

    void Stop() override {}

    bool IsStoppedFlag() override { return true; }

    bool HasBeenClosed() override { return true; }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    TimeDifference GetInactivityTimeout() const override { return timeout; }

    void SetInactivityTimeout( TimeDifference const& t ) override { timeout = t; }

    std::shared_ptr<StreamPumpConfig> GetSharedConfig() override { return nullptr; }

    TimeDifference timeout = 0;
};

}  // namespace

TEST( SharedStreamPumpConfigTest, ReachesThePumpUntilDetached ) {
    Fixture f;
    TimeoutPump pump;
    SharedStreamPumpConfig config( f.threadModel, pump );
    config.SetInactivityTimeout( 12.5 );
    EXPECT_EQ( pump.timeout.Seconds(), 12.5 );
    config.Detach();
    EXPECT_THROW( config.SetInactivityTimeout( 1 ), SharedStreamPumpConfig::AlreadyDetached );
    EXPECT_EQ( pump.timeout.Seconds(), 12.5 );
}
