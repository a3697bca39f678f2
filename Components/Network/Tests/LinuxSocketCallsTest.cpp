// LinuxSocketCallsTest.cpp - the engine's socket calls on real loopback sockets: their options,
// exact failure texts, short sends, closed and reset peers without SIGPIPE, and connect time-outs.

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "Network/Linux/SocketCalls.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

SocketAddress Loopback( unsigned short port = 0 ) {
    return Linux::MakeIP4SocketAddress( 127, 0, 0, 1, port );
}

// Closes its descriptors when the test ends.
struct Sockets {
    ~Sockets() {
        for ( Linux::SocketDescriptor const& d : opened ) {
            Linux::CloseSocket( d );
        }
    }

    // Closes one now.
    void Close( Linux::SocketDescriptor d ) {
        std::erase_if( opened, [&]( Linux::SocketDescriptor const& o ) {
            return o.Descriptor() == d.Descriptor();
        } );
        Linux::CloseSocket( d );
    }

    Linux::SocketDescriptor Keep( Linux::SocketDescriptor d ) {
        opened.push_back( d );
        return d;
    }

    Linux::SocketDescriptor Stream() {
        return Keep( Linux::OpenSocket( AF_INET, SOCK_STREAM, 0 ) );
    }

    Linux::SocketDescriptor Listener( unsigned backlog = 16 ) {
        Linux::SocketDescriptor const listener = Stream();
        Linux::Bind( listener, Loopback() );
        Linux::Listen( listener, backlog );
        return listener;
    }

    // A connected client and the accepted server side.
    std::pair<Linux::SocketDescriptor, Linux::SocketDescriptor> Pair() {
        Linux::SocketDescriptor const listener = Listener();
        Linux::SocketDescriptor const client = Stream();
        Linux::Connect( client, Linux::GetSocketName( listener ), 5.0 );
        SocketAddress peer;
        Linux::SocketDescriptor const server = Keep( Linux::Accept( listener, peer ) );
        EXPECT_EQ( peer, Linux::GetSocketName( client ) );
        return { client, server };
    }

    std::vector<Linux::SocketDescriptor> opened;
};

// The text of what the call throws; empty when it throws nothing.
template <typename Call>
std::string FailureOf( Call call ) {
    try {
        call();
    } catch ( std::exception const& failure ) {
        return failure.what();
    }
    return "";
}

Range<std::uint8_t const*> Bytes( std::vector<std::uint8_t> const& data ) {
    return Range<std::uint8_t const*>( data.data(), data.data() + data.size() );
}

}  // namespace

TEST( LinuxSocketCallsTest, NewAndAcceptedSocketsAreCloseOnExecWithTheirOptions ) {
    Sockets s;
    auto const connected = s.Pair();
    Linux::SocketDescriptor const client = connected.first;
    Linux::SocketDescriptor const server = connected.second;
    for ( Linux::SocketDescriptor const& d : { client, server } ) {
        EXPECT_NE( ::fcntl( d.Descriptor(), F_GETFD ) & FD_CLOEXEC, 0 );
        timeval timeout{};
        socklen_t length = sizeof timeout;
        ASSERT_EQ( ::getsockopt( d.Descriptor(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &length ), 0 );
        EXPECT_EQ( timeout.tv_sec, 3 );
        EXPECT_EQ( timeout.tv_usec, 0 );
        int noDelay = 0;
        length = sizeof noDelay;
        ASSERT_EQ( ::getsockopt( d.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length ), 0 );
        EXPECT_EQ( noDelay, 1 );
        EXPECT_EQ( d.Event().events, std::uint32_t( EPOLLIN | EPOLLOUT | EPOLLET ) );
        EXPECT_EQ( d.Event().data.fd, d.Descriptor() );
    }
    EXPECT_EQ( Linux::SocketDescriptor().Descriptor(), -1 );
    EXPECT_EQ( Linux::SocketDescriptor().Event().data.fd, -1 );
}

TEST( LinuxSocketCallsTest, SendReceiveAndTheEndOfTheStream ) {
    CapturedLog log;
    Sockets s;
    auto const connected = s.Pair();
    Linux::SocketDescriptor const client = connected.first;
    Linux::SocketDescriptor const server = connected.second;
    std::vector<std::uint8_t> const data = { 1, 2, 3, 4, 5 };
    Linux::DoSend( client, Bytes( data ), 0 );
    EXPECT_TRUE( log.Contains( "Amount To Send: 5" ) );
    EXPECT_TRUE( log.Contains( "Amount Sent: 5" ) );
    EXPECT_TRUE( Linux::IsReceivePending( server, 5000 ) );
    std::vector<std::uint8_t> buffer( 16 );
    SplitRange<std::uint8_t*> const read =
        Linux::Receive( server, SplitRange<std::uint8_t*>( AllAsArray( buffer ) ), 0 );
    EXPECT_EQ( read.Fore().size(), 5u );
    EXPECT_TRUE( log.Contains( "Linux::Receive: Result 5" ) );
    EXPECT_FALSE( Linux::IsReceivePending( server, 0 ) );

    Linux::Shutdown( client, SHUT_WR );
    EXPECT_TRUE( Linux::IsReceivePending( server, 5000 ) );
    SplitRange<std::uint8_t*> const end = Linux::Receive( server, read, 0 );
    // The peer has closed: the split point stays.
    EXPECT_EQ( end.Fore().size(), 5u );
    Linux::Listen( s.Listener(), 4294967295u );
}

TEST( LinuxSocketCallsTest, ShortSendsAreReturnedByTrySendAndFailDoSend ) {
    CapturedLog log;
    Sockets s;
    std::vector<std::uint8_t> const large( 32 * 1024 * 1024, 'x' );
    for ( bool exact : { false, true } ) {
        SCOPED_TRACE( exact ? "DoSend" : "TrySend" );
        auto const connected = s.Pair();
        Linux::SocketDescriptor const client = connected.first;
        Linux::SetNonBlocking( client );
        if ( exact ) {
            EXPECT_ASSERTION_FAILURE( Linux::DoSend( client, Bytes( large ), 0 ),
                                      "Exact< size_t >( result ) == data.size()" );
            EXPECT_TRUE( log.Contains( "Linux::DoSend::ALERT:: Amount Sent not enough: sent = " ) );
        } else {
            unsigned const sent = Linux::TrySend( client, Bytes( large ), 0 );
            EXPECT_GT( sent, 0u );
            EXPECT_LT( sent, large.size() );
            EXPECT_TRUE( log.Contains(
                "Linux::TrySend::ALERT:: Amount Sent not enough: sent = " + std::to_string( sent ) +
                " which is less than " + std::to_string( large.size() ) ) );
            // Once nothing fits any more the caller sees EAGAIN.
            std::string failure;
            for ( int i = 0; i < 1000 && failure.empty(); ++i ) {
                failure = FailureOf( [&] { Linux::TrySend( client, Bytes( large ), 0 ); } );
            }
            EXPECT_EQ( failure,
                       "Failed on socket try-send: EAGAIN: Resource temporarily unavailable" );
        }
    }
    // Lengths an int cannot hold are refused before any call.
    Range<std::uint8_t const*> const huge( large.data(), large.data() + 0x80000000ul );
    using TooLong = ConversionLostHugePositive<int, unsigned long>;
    EXPECT_THROW( Linux::TrySend( s.Stream(), huge, 0 ), TooLong );
}

TEST( LinuxSocketCallsTest, FailuresCarryTheirFixedTextsAndLogLines ) {
    CapturedLog log;
    Sockets s;
    Linux::SocketDescriptor const listener = s.Listener();
    SocketAddress const bound = Linux::GetSocketName( listener );
    // A port nobody listens on any more.
    Linux::SocketDescriptor const gone = Linux::OpenSocket( AF_INET, SOCK_STREAM, 0 );
    Linux::Bind( gone, Loopback() );
    SocketAddress const closedPort = Linux::GetSocketName( gone );
    Linux::CloseSocket( gone );

    struct Case {
        char const* name;
        std::function<void()> call;
        std::string text;
        std::string logged;
    } const cases[] = {
        { "bind in use", [&] { Linux::Bind( s.Stream(), bound ); },
          "Failed to bind socket: EADDRINUSE: Address already in use", "Bind, throw errno" },
        { "refused connect", [&] { Linux::Connect( s.Stream(), closedPort, 5.0 ); },
          "Failed on socket connect: ECONNREFUSED: Connection refused", "" },
        { "accept on a socket that does not listen",
          [&] {
              SocketAddress peer;
              Linux::Accept( s.Stream(), peer );
          },
          "Failed on socket accept: EINVAL: Invalid argument", "accept returned error -1" },
        { "shutdown unconnected", [&] { Linux::Shutdown( s.Stream(), SHUT_RDWR ); },
          "Failed on socket shutdown: ENOTCONN: Transport endpoint is not connected",
          "Shutdown, throw errno" },
        { "open", [&] { Linux::OpenSocket( 12345, SOCK_STREAM, 0 ); },
          "Failed to open socket: EAFNOSUPPORT: Address family not supported by protocol",
          "OpenSocket, throw errno" },
        { "name of a closed descriptor",
          [&] { Linux::GetSocketName( Linux::SocketDescriptor( 1000000 ) ); },
          "Failed on getsockname: EBADF: Bad file descriptor", "GetSocketName, throw errno" },
        { "receive on a closed descriptor",
          [&] {
              std::vector<std::uint8_t> buffer( 4 );
              Linux::Receive( Linux::SocketDescriptor( 1000000 ),
                              SplitRange<std::uint8_t*>( AllAsArray( buffer ) ), 0 );
          },
          "Failed on socket recv: EBADF: Bad file descriptor", "" },
        { "listen on a closed descriptor",
          [&] { Linux::Listen( Linux::SocketDescriptor( 1000000 ), 1 ); },
          "Failed to listen on socket: EBADF: Bad file descriptor", "" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        log.Clear();
        EXPECT_EQ( FailureOf( c.call ), c.text );
        if ( !c.logged.empty() ) {
            EXPECT_TRUE( log.Contains( c.logged ) ) << log.AllText();
        }
    }
}

TEST( LinuxSocketCallsTest, AResetPeerFailsSendsWithoutSIGPIPE ) {
    // The default action of SIGPIPE would end the test binary.
    struct sigaction previous {};

    struct sigaction deflt {};

    deflt.sa_handler = SIG_DFL;
    ASSERT_EQ( ::sigaction( SIGPIPE, &deflt, &previous ), 0 );
    Sockets s;
    auto const connected = s.Pair();
    Linux::SocketDescriptor const client = connected.first;
    Linux::SocketDescriptor const server = connected.second;
    linger const reset = { 1, 0 };
    ASSERT_EQ( ::setsockopt( server.Descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset ),
               0 );
    s.Close( server );
    EXPECT_TRUE( Linux::IsReceivePending( client, 5000 ) );
    std::vector<std::uint8_t> const data( 100, 'y' );
    std::string const texts[] = {
        FailureOf( [&] { Linux::DoSend( client, Bytes( data ), 0 ); } ),
        FailureOf( [&] { Linux::DoSend( client, Bytes( data ), 0 ); } ),
        FailureOf( [&] { Linux::TrySend( client, Bytes( data ), 0 ); } ),
    };
    for ( std::string const& text : { texts[0], texts[1] } ) {
        EXPECT_TRUE( text == "Failed on socket send: EPIPE: Broken pipe" ||
                     text == "Failed on socket send: ECONNRESET: Connection reset by peer" )
            << text;
    }
    EXPECT_EQ( texts[2], "Failed on socket try-send: EPIPE: Broken pipe" );
    ::sigaction( SIGPIPE, &previous, nullptr );
}

TEST( LinuxSocketCallsTest, AConnectThatGetsNoAnswerTimesOut ) {
    CapturedLog log;
    Sockets s;
    // A listener whose queue is full drops further handshakes, so a connect waits.
    Linux::SocketDescriptor const listener = s.Listener( 0 );
    SocketAddress const address = Linux::GetSocketName( listener );
    std::string failure;
    for ( int attempt = 0; attempt < 8 && failure.empty(); ++attempt ) {
        Linux::SocketDescriptor const client = s.Stream();
        Linux::SetNonBlocking( client );
        failure = FailureOf( [&] { Linux::Connect( client, address, 0.0 ); } );
    }
    EXPECT_EQ( failure, "ConnectTimedOut: " );
    EXPECT_TRUE( log.Contains( "About to throw ConnectTimedOut" ) );
    EXPECT_STREQ( ConnectTimedOut( "late" ).what(), "ConnectTimedOut:  late" );
    EXPECT_STREQ( Linux::PollException( "x" ).what(), "PollException: PollException thrown: x" );
}
