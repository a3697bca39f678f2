// PosixNetwork.cpp - the POSIX network.

#include "Network/Posix/PosixNetwork.h"

#include <sys/socket.h>

#include "Network/Posix/AddressConversions.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"

namespace Posix {

Network::Network( ThreadModel& threadModel, Clock& clock )
    : m_threadModel( threadModel ), m_clock( clock ), m_linger() {}

SocketAddress Network::TextToSocketAddress( Text<UTF8> text ) {
    return Posix::TextToSocketAddress( text );
}

SocketAddress Network::IP6ToSocketAddress( IP6PortAddress const& address ) {
    return Posix::IP6ToSocketAddress( address );
}

::StreamSocket* Network::Connect( SocketAddress const& destination,
                                  SocketAddress const* local,
                                  TimeDifference timeout ) {
    OwnedSocketDescriptor socket = OpenSocket( destination.Family().FamilyCode(), SOCK_STREAM, 0 );
    if ( local != nullptr ) {
        Bind( socket.Get(), *local );
    }
    Posix::Connect( socket.Get(), destination, timeout );
    if ( m_linger.Exists() ) {
        EnableLinger( socket.Get(), m_linger.Get() );
    }
    return new StreamSocket( std::move( socket ) );
}

::StreamSocket* Network::NewStreamSocket( SocketAddress const& destination,
                                          TimeDifference timeout ) {
    return Connect( destination, nullptr, timeout );
}

::StreamSocket* Network::NewStreamSocket( SocketAddress const& destination,
                                          SocketAddress const& local,
                                          TimeDifference timeout ) {
    return Connect( destination, &local, timeout );
}

::ListeningSocket* Network::NewListeningSocket( SocketAddress const& address, unsigned backlog ) {
    OwnedSocketDescriptor socket = OpenSocket( address.Family().FamilyCode(), SOCK_STREAM, 0 );
    int const one = 1;
    if ( ::setsockopt( socket.Get().Value(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one ) != 0 ) {
        throw ErrnoException( "Failed to set SO_REUSEADDR", errno );
    }
    Bind( socket.Get(), address );
    Listen( socket.Get(), backlog );
    return new ListeningSocket( std::move( socket ), m_linger.Exists(),
                                m_linger.Exists() ? m_linger.Get() : 0 );
}

::StreamPump* Network::NewStreamPump() {
    return new StreamPump( m_threadModel, m_clock );
}

}  // namespace Posix
