// SocketCalls.cpp - the engine's socket system calls with their fixed failure texts.

#include "Network/Linux/SocketCalls.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Network/Posix/Sockets.h"

namespace Linux {

namespace {

constexpr std::uint32_t DESCRIPTOR_EVENTS = EPOLLIN | EPOLLOUT | EPOLLET;

// The engine sends without blocking, so the send time-out only matters to a caller that made the
// socket blocking again; it is asked for and a failure ignored.
void SetOptionsIgnoringFailure( int descriptor ) {
    try {
        Posix::SetStreamSocketOptions( Posix::SocketDescriptor( descriptor ) );
    } catch ( ErrnoException const& ) {
    }
}

// The length of the address's system structure; an address of no POSIX family gives the whole
// storage, which the system then refuses with its own error.
socklen_t AddressLength( SocketAddress const& address ) {
    auto const* family = dynamic_cast<Posix::SocketAddressFamily const*>( &address.Family() );
    return family != nullptr ? family->AddressSize() : socklen_t( sizeof( sockaddr_storage ) );
}

[[noreturn]] void ThrowLogged( char const* line, char const* text, int error ) {
    KORVEL_LOG( 0, line );
    throw ErrnoException( text, error );
}

}  // namespace

SocketDescriptor::SocketDescriptor() : SocketDescriptor( -1 ) {}

SocketDescriptor::SocketDescriptor( int descriptor ) : m_descriptor( descriptor ), m_event() {
    m_event.events = DESCRIPTOR_EVENTS;
    m_event.data.fd = descriptor;
}

PollException::PollException( std::string const& message )
    : DetailedException( "PollException: PollException thrown: " + message ) {}

SocketDescriptor OpenSocket( int family, int type, int protocol ) {
    int const descriptor = ::socket( family, type | SOCK_CLOEXEC, protocol );
    if ( descriptor < 0 ) {
        ThrowLogged( "OpenSocket, throw errno", "Failed to open socket", errno );
    }
    SetOptionsIgnoringFailure( descriptor );
    return SocketDescriptor( descriptor );
}

void CloseSocket( SocketDescriptor descriptor ) {
    if ( descriptor.IsValid() && ::close( descriptor.Descriptor() ) != 0 ) {
        KORVEL_LOG( 0, "CloseSocket: close failed: " << ErrnoToString( errno ) );
    }
}

void Bind( SocketDescriptor descriptor, SocketAddress const& address ) {
    sockaddr const& addr = address.Interpret<sockaddr>();
    ::SocketAddressFamily const& family = address.Family();
    KORVEL_ASSERT( addr.sa_family == family.FamilyCode() );
    if ( ::bind( descriptor.Descriptor(), &addr, AddressLength( address ) ) != 0 ) {
        ThrowLogged( "Bind, throw errno", "Failed to bind socket", errno );
    }
}

SocketAddress GetSocketName( SocketDescriptor descriptor ) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if ( ::getsockname( descriptor.Descriptor(), reinterpret_cast<sockaddr*>( &storage ),
                        &length ) != 0 ) {
        ThrowLogged( "GetSocketName, throw errno", "Failed on getsockname", errno );
    }
    return MakeSocketAddress( reinterpret_cast<sockaddr const&>( storage ), length );
}

void Listen( SocketDescriptor descriptor, unsigned backlog ) {
    int const clamped = backlog > unsigned( INT_MAX ) ? INT_MAX : int( backlog );
    if ( ::listen( descriptor.Descriptor(), clamped ) != 0 ) {
        throw ErrnoException( "Failed to listen on socket", errno );
    }
}

SocketDescriptor Accept( SocketDescriptor descriptor, SocketAddress& peer ) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int const accepted = ::accept4(
        descriptor.Descriptor(), reinterpret_cast<sockaddr*>( &storage ), &length, SOCK_CLOEXEC );
    if ( accepted < 0 ) {
        int const error = errno;
        KORVEL_LOG( 90, "accept returned error " << accepted );
        throw ErrnoException( "Failed on socket accept", error );
    }
    KORVEL_LOG( 90, "accept returned success" );
    SetOptionsIgnoringFailure( accepted );
    KORVEL_LOG( 90, "accept setoptions completed" );
    try {
        peer = MakeSocketAddress( reinterpret_cast<sockaddr const&>( storage ), length );
    } catch ( ... ) {
        // A peer of a family this system has no address for: the connection is not handed on.
        ::close( accepted );
        throw;
    }
    return SocketDescriptor( accepted );
}

void Shutdown( SocketDescriptor descriptor, int how ) {
    if ( ::shutdown( descriptor.Descriptor(), how ) != 0 ) {
        ThrowLogged( "Shutdown, throw errno", "Failed on socket shutdown", errno );
    }
}

namespace {

// One send that never raises SIGPIPE; logs both amounts.
ssize_t SendOnce( SocketDescriptor descriptor, Range<std::uint8_t const*> data, int flags ) {
    (void)Narrow<int>( data.size() );
    KORVEL_LOG( 90, "Amount To Send: " << data.size() );
    ssize_t const result =
        ::send( descriptor.Descriptor(), data.begin(), data.size(), flags | MSG_NOSIGNAL );
    int const error = errno;
    KORVEL_LOG( 90, "Amount Sent: " << long( result ) );
    errno = error;
    return result;
}

}  // namespace

void DoSend( SocketDescriptor descriptor, Range<std::uint8_t const*> data, int flags ) {
    ssize_t const result = SendOnce( descriptor, data, flags );
    if ( result < 0 ) {
        throw ErrnoException( "Failed on socket send", errno );
    }
    if ( std::size_t( result ) != data.size() ) {
        KORVEL_LOG( 0, "Linux::DoSend::ALERT:: Amount Sent not enough: sent = "
                           << long( result ) << " which is less than " << data.size() );
    }
    KORVEL_ASSERT( Exact< size_t >( result ) == data.size() );
}

unsigned TrySend( SocketDescriptor descriptor, Range<std::uint8_t const*> data, int flags ) {
    ssize_t const result = SendOnce( descriptor, data, flags );
    if ( result < 0 ) {
        throw ErrnoException( "Failed on socket try-send", errno );
    }
    if ( std::size_t( result ) < data.size() ) {
        KORVEL_LOG( 90, "Linux::TrySend::ALERT:: Amount Sent not enough: sent = "
                            << long( result ) << " which is less than " << data.size() );
    }
    return unsigned( result );
}

SplitRange<std::uint8_t*> Receive( SocketDescriptor descriptor,
                                   SplitRange<std::uint8_t*> buffer,
                                   int flags ) {
    std::size_t const room = buffer.Aft().size();
    (void)Narrow<int>( room );
    ssize_t const result = ::recv( descriptor.Descriptor(), buffer.Split(), room, flags );
    int const error = errno;
    KORVEL_LOG( 90, "Linux::Receive: Result " << long( result ) );
    if ( result < 0 ) {
        throw ErrnoException( "Failed on socket recv", error );
    }
    return buffer.Advance( std::size_t( result ) );
}

bool IsReceivePending( SocketDescriptor descriptor, unsigned milliseconds ) {
    pollfd wait = { descriptor.Descriptor(), POLLIN, 0 };
    int const timeout = milliseconds > unsigned( INT_MAX ) ? INT_MAX : int( milliseconds );
    int const ready = ::poll( &wait, 1, timeout );
    if ( ready < 0 ) {
        int const error = errno;
        KORVEL_LOG( 0, "IsRecvPending: poll returned error " << ready );
        throw ErrnoException( "Failed on socket poll for IsReceivePending", error );
    }
    return ready > 0 && ( wait.revents & ( POLLIN | POLLHUP | POLLRDHUP ) ) != 0;
}

void SetNonBlocking( SocketDescriptor descriptor ) {
    int on = 1;
    if ( ::ioctl( descriptor.Descriptor(), FIONBIO, &on ) != 0 ) {
        ThrowLogged( "SetNonBlocking, throw errno", "Failed to set socket non-blocking flag",
                     errno );
    }
}

void Connect( SocketDescriptor descriptor,
              SocketAddress const& destination,
              TimeDifference timeout ) {
    sockaddr const& addr = destination.Interpret<sockaddr>();
    ::SocketAddressFamily const& family = destination.Family();
    KORVEL_ASSERT( addr.sa_family == family.FamilyCode() );
    if ( ::connect( descriptor.Descriptor(), &addr, AddressLength( destination ) ) == 0 ) {
        return;
    }
    int const error = errno;
    if ( error != EAGAIN && error != EINPROGRESS ) {
        throw ErrnoException( "Failed on socket connect", error );
    }
    int const milliseconds = Nearby<int>( timeout.Seconds() / 0.001 );
    pollfd pfd = { descriptor.Descriptor(), POLLOUT, 0 };
    int const ready = ::poll( &pfd, 1, milliseconds );
    if ( ready < 0 ) {
        int const pollError = errno;
        KORVEL_LOG( 0, "connect:poll returned error " << ready );
        throw ErrnoException( "Failed on socket poll for Connect", pollError );
    }
    if ( ready == 0 ) {
        KORVEL_LOG( 10, "About to throw ConnectTimedOut" );
        throw ConnectTimedOut();
    }
    if ( ( pfd.revents & POLLOUT ) != 0 ) {
        return;
    }
    if ( ( pfd.revents & POLLERR ) != 0 ) {
        throw PollException( "LinuxConnect: poll indicates error condition POLLERR on fd=" +
                             std::to_string( descriptor.Descriptor() ) );
    }
    if ( ( pfd.revents & POLLNVAL ) != 0 ) {
        throw PollException( "LinuxConnect: poll indicates error condition POLLNVAL on fd=" +
                             std::to_string( descriptor.Descriptor() ) );
    }
    if ( ( pfd.revents & ( POLLHUP | POLLRDHUP ) ) != 0 ) {
        return;
    }
    KORVEL_ASSERT( ( pfd.revents & POLLOUT ) == POLLOUT );
}

}  // namespace Linux
