// Sockets.cpp - the POSIX socket calls and sockets.

#include "Network/Posix/Sockets.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"

namespace Posix {

namespace {

Posix::SocketAddressFamily const& PosixFamily( SocketAddress const& address ) {
    return dynamic_cast<Posix::SocketAddressFamily const&>( address.Family() );
}

void SetNonBlockingFlag( SocketDescriptor socket, int on, char const* failure ) {
    if ( ioctl( socket.Value(), FIONBIO, &on ) != 0 ) {
        throw ErrnoException( failure, errno );
    }
}

// Milliseconds for poll, rounded up so a short time-out does not become a busy poll.
int PollMilliseconds( TimeDifference timeout ) {
    double const ms = std::ceil( timeout.Seconds() * 1000.0 );
    if ( !( ms > 0 ) ) {
        return 0;
    }
    return ms >= double( INT_MAX ) ? INT_MAX : int( ms );
}

}  // namespace

// The longest a blocked send waits for room before it fails with EAGAIN.
constexpr timeval SEND_TIMEOUT = { 3, 0 };

void SetStreamSocketOptions( SocketDescriptor socket ) {
    if ( setsockopt( socket.Value(), SOL_SOCKET, SO_SNDTIMEO, &SEND_TIMEOUT,
                     sizeof SEND_TIMEOUT ) != 0 ) {
        throw ErrnoException( "Failed to set SO_SNDTIMEO", errno );
    }
    // Not every stream socket is TCP; the option is a preference only.
    int const one = 1;
    (void)setsockopt( socket.Value(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one );
}

OwnedSocketDescriptor OpenSocket( int family, int type, int protocol ) {
    OwnedSocketDescriptor socket = Seize( ::socket( family, type | SOCK_CLOEXEC, protocol ) );
    if ( !socket.Get().IsValid() ) {
        throw ErrnoException( "Failed to open socket", errno );
    }
    SetStreamSocketOptions( socket.Get() );
    return socket;
}

void Bind( SocketDescriptor socket, SocketAddress const& address ) {
    Posix::SocketAddressFamily const& family = PosixFamily( address );
    if ( ::bind( socket.Value(), &address.Interpret<sockaddr>(), family.AddressSize() ) != 0 ) {
        throw ErrnoException( "Failed to bind socket", errno );
    }
}

SocketAddress GetSocketName( SocketDescriptor socket ) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if ( ::getsockname( socket.Value(), reinterpret_cast<sockaddr*>( &storage ), &length ) != 0 ) {
        throw ErrnoException( "Failed on getsockname", errno );
    }
    return MakeSocketAddress( reinterpret_cast<sockaddr const&>( storage ), length );
}

void Listen( SocketDescriptor socket, unsigned backlog ) {
    int const clamped = backlog > unsigned( INT_MAX ) ? INT_MAX : int( backlog );
    if ( ::listen( socket.Value(), clamped ) != 0 ) {
        throw ErrnoException( "Failed to listen on socket", errno );
    }
}

void Connect( SocketDescriptor socket, SocketAddress const& address, TimeDifference timeout ) {
    Posix::SocketAddressFamily const& family = PosixFamily( address );
    SetNonBlockingFlag( socket, 1, "Failed to set non-blocking flag on socket" );
    int const result =
        ::connect( socket.Value(), &address.Interpret<sockaddr>(), family.AddressSize() );
    int const connectError = errno;
    SetNonBlockingFlag( socket, 0, "Failed to reset non-blocking flag on socket" );
    if ( result == 0 ) {
        return;
    }
    if ( connectError != EAGAIN && connectError != EINPROGRESS ) {
        throw ErrnoException( "Failed on connect", connectError );
    }
    pollfd wait = { socket.Value(), POLLOUT, 0 };
    int const ready = ::poll( &wait, 1, PollMilliseconds( timeout ) );
    if ( ready < 0 ) {
        int const pollError = errno;
        KORVEL_LOG(
            0, "connect:select returned error " << ready << ": " << ErrnoToString( pollError ) );
        throw ErrnoException( "Failed on select for Connect", pollError );
    }
    if ( ready == 0 ) {
        KORVEL_LOG( 10, "About to throw ConnectTimedOut" );
        throw ConnectTimedOut();
    }
    // Linux reports a refused connection as writable, not as an error: the socket's own error
    // decides in every case.
    int socketError = 0;
    socklen_t length = sizeof socketError;
    if ( ::getsockopt( socket.Value(), SOL_SOCKET, SO_ERROR, &socketError, &length ) != 0 ) {
        throw ErrnoException( "Failed on getsockopt to get socket error", errno );
    }
    if ( socketError != 0 ) {
        throw ErrnoException( "Failed with socket error", socketError );
    }
}

void Shutdown( SocketDescriptor socket, int how ) {
    if ( ::shutdown( socket.Value(), how ) != 0 ) {
        if ( errno == ENOTCONN ) {
            KORVEL_LOG( 90, "Attempted to shutdown disconnected socket" );
            return;
        }
        throw ErrnoException( "Failed to shutdown socket", errno );
    }
}

void Send( SocketDescriptor socket, Range<unsigned char const*> data, int flags ) {
    KORVEL_LOG( 90, "Amount To Send: " << data.size() );
    (void)Narrow<int>( data.size() );
    unsigned char const* next = data.begin();
    while ( next != data.end() ) {
        std::size_t const left = std::size_t( data.end() - next );
        ssize_t const result = ::send( socket.Value(), next, left, flags | MSG_NOSIGNAL );
        KORVEL_LOG( 90, "Amount Sent: " << long( result ) );
        if ( result < 0 ) {
            throw ErrnoException( "Failed to send on socket", errno );
        }
        // A signal or the send time-out cut the write short; the rest follows, or the next
        // call reports the failure.
        next += result;
    }
}

SplitRange<unsigned char*> Receive( SocketDescriptor socket,
                                    SplitRange<unsigned char*> buffer,
                                    int flags ) {
    std::size_t const room = buffer.Aft().size();
    (void)Narrow<int>( room );
    ssize_t const result = ::recv( socket.Value(), buffer.Split(), room, flags );
    KORVEL_LOG( 90, "Posix::Receive: Result " << long( result ) );
    if ( result < 0 ) {
        throw ErrnoException( "Failed to recv on socket", errno );
    }
    return buffer.Advance( std::size_t( result ) );
}

bool IsReceivePending( SocketDescriptor socket, unsigned milliseconds ) {
    pollfd wait = { socket.Value(), POLLIN, 0 };
    int const timeout = milliseconds > unsigned( INT_MAX ) ? INT_MAX : int( milliseconds );
    int const ready = ::poll( &wait, 1, timeout );
    if ( ready < 0 ) {
        int const error = errno;
        // A signal ends the wait on purpose (a pump being stopped); the caller decides what it
        // means, so only real failures are logged as errors.
        if ( error == EINTR ) {
            KORVEL_LOG( 90, "IsReceivePending: wait interrupted by a signal" );
        } else {
            KORVEL_LOG( 0, "select returned error " << ready << ": " << ErrnoToString( error ) );
        }
        throw ErrnoException( "Failed on select for IsReceivePending", error );
    }
    // The end of the stream and a pending error also make a receive return at once.
    return ready > 0 && ( wait.revents & ( POLLIN | POLLHUP | POLLERR ) ) != 0;
}

void EnableLinger( SocketDescriptor socket, unsigned short seconds ) {
    linger const value = { 1, seconds };
    if ( ::setsockopt( socket.Value(), SOL_SOCKET, SO_LINGER, &value, sizeof value ) != 0 ) {
        throw ErrnoException( "Failed to enable SO_LINGER", errno );
    }
}

OwnedSocketDescriptor Accept( SocketDescriptor socket, SocketAddress& peer ) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int const accepted =
        ::accept4( socket.Value(), reinterpret_cast<sockaddr*>( &storage ), &length, SOCK_CLOEXEC );
    if ( accepted < 0 ) {
        int const error = errno;
        KORVEL_LOG( 0, "accept returned error " << accepted );
        throw ErrnoException( "Failed to accept socket", error );
    }
    OwnedSocketDescriptor owned = Seize( accepted );
    SetStreamSocketOptions( owned.Get() );
    peer = MakeSocketAddress( reinterpret_cast<sockaddr const&>( storage ), length );
    return owned;
}

StreamSocket::StreamSocket( OwnedSocketDescriptor descriptor )
    : m_descriptor( std::move( descriptor ) ) {}

SocketAddress StreamSocket::Address() const {
    return GetSocketName( m_descriptor.Get() );
}

void StreamSocket::Send( Range<std::uint8_t const*> data ) {
    Posix::Send( m_descriptor.Get(), data, 0 );
}

SplitRange<std::uint8_t*> StreamSocket::Receive( SplitRange<std::uint8_t*> buffer ) {
    return Posix::Receive( m_descriptor.Get(), buffer, 0 );
}

void StreamSocket::ShutdownInput() {
    Posix::Shutdown( m_descriptor.Get(), SHUT_RD );
}

void StreamSocket::ShutdownOutput() {
    Posix::Shutdown( m_descriptor.Get(), SHUT_WR );
}

void StreamSocket::Shutdown() {
    Posix::Shutdown( m_descriptor.Get(), SHUT_RDWR );
}

bool StreamSocket::IsReceivePending( unsigned milliseconds ) {
    return Posix::IsReceivePending( m_descriptor.Get(), milliseconds );
}

ListeningSocket::ListeningSocket( OwnedSocketDescriptor descriptor,
                                  bool linger,
                                  unsigned short lingerSeconds )
    : m_descriptor( std::move( descriptor ) ),
      m_linger( linger ),
      m_lingerSeconds( lingerSeconds ),
      m_stopped( false ) {}

void ListeningSocket::ThrowIfStopped() const {
    if ( m_stopped.load() ) {
        throw StopException();
    }
}

SocketAddress ListeningSocket::Address() const {
    ThrowIfStopped();
    return GetSocketName( m_descriptor.Get() );
}

::StreamSocket* ListeningSocket::NewAcceptedConnection( SocketAddress& peer ) {
    ThrowIfStopped();
    OwnedSocketDescriptor accepted = Accept( m_descriptor.Get(), peer );
    if ( m_linger ) {
        EnableLinger( accepted.Get(), m_lingerSeconds );
    }
    return new StreamSocket( std::move( accepted ) );
}

bool ListeningSocket::IsReceivePending( unsigned milliseconds ) {
    ThrowIfStopped();
    return Posix::IsReceivePending( m_descriptor.Get(), milliseconds );
}

void ListeningSocket::Stop() {
    m_stopped.store( true );
}

}  // namespace Posix
