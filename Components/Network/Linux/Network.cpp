// Network.cpp - the server's network on epoll.

#include "Network/Linux/Network.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/StreamSocket.h"

namespace Linux {

namespace {

char const* const kEngineFailure =
    "LinuxIOCPNetwork: Called Linux::Network method with non Linux IOCP pointer";

SocketAddress WildcardOf( SocketAddress const& destination ) {
    return destination.IsIP6Address() ? MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 0, 0 )
                                      : MakeIP4SocketAddress( 0, 0, 0, 0, 0 );
}

// Cleared flags for the next accepted connection.
void ResetForAccept( EngineStreamSocket& socket, unsigned short family ) {
    socket.SetConnectTimedOutFlag( false );
    socket.SetFailureFlag( false );
    socket.SetThrottleIndex( 0 );
    socket.SetAddressFamily( family );
    socket.SetDisconnectedFlag( true );
    socket.SetConnectPendingFlag( false );
    socket.SetDisconnectPendingFlag( false );
    socket.SetAcceptFlag( true );
}

}  // namespace

StreamPump::StreamPump( ThreadModel& threadModel, Clock& clock )
    : IOCPStreamPump( threadModel, clock ) {
    Init();
}

StreamPump::~StreamPump() {
    try {
        Clean();
    } catch ( ... ) {
    }
}

EngineReadUntilClosedOp* StreamPump::NewReadUntilClosedOp() {
    return new ReadUntilClosedOp( this );
}

Network::Network( unsigned maxBytesPerSend,
                  Clock& clock,
                  ThreadModel& threadModel,
                  unsigned seed,
                  unsigned acceptFailureTimeoutSeconds,
                  unsigned sendOpAllocLimit,
                  unsigned socketSendOpPendingLimit,
                  std::string const& throttleFilePath,
                  unsigned bytesPerSecondLimit,
                  unsigned bufferedTimeLimitSeconds,
                  unsigned sleepThresholdMilliseconds,
                  StopInterface& stop )
    : IOCPNetwork( maxBytesPerSend,
                   clock,
                   threadModel,
                   seed,
                   acceptFailureTimeoutSeconds,
                   sendOpAllocLimit,
                   socketSendOpPendingLimit,
                   throttleFilePath,
                   bytesPerSecondLimit,
                   bufferedTimeLimitSeconds,
                   sleepThresholdMilliseconds,
                   stop ) {
    Init();
}

Network::~Network() {
    try {
        Clean();
    } catch ( ... ) {
    }
}

IOCP& Network::LinuxEngine( ::IOCP* engine, char const* failure ) const {
    auto* const linuxEngine = dynamic_cast<IOCP*>( engine );
    if ( linuxEngine == nullptr ) {
        throw IOCPNetworkError( failure, 0 );
    }
    return *linuxEngine;
}

StreamSocket& Network::LinuxSocket( EngineStreamSocket* socket, char const* failure ) const {
    auto* const linuxSocket = dynamic_cast<StreamSocket*>( socket );
    if ( linuxSocket == nullptr ) {
        throw IOCPNetworkError( failure, 0 );
    }
    return *linuxSocket;
}

::StreamSocket* Network::NewStreamSocket( SocketAddress const& destination,
                                          TimeDifference timeout ) {
    return GetConnectReadyStreamSocket( destination, WildcardOf( destination ), false, timeout );
}

::StreamSocket* Network::NewStreamSocket( SocketAddress const& destination,
                                          SocketAddress const& local,
                                          TimeDifference timeout ) {
    return GetConnectReadyStreamSocket( destination, local, true, timeout );
}

::ListeningSocket* Network::NewListeningSocket( SocketAddress const& address, unsigned backlog ) {
    SocketDescriptor const descriptor =
        OpenSocket( int( address.Family().FamilyCode() ), SOCK_STREAM, 0 );
    IOCP* engine = nullptr;
    try {
        int const on = 1;
        if ( ::setsockopt( descriptor.Descriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on ) !=
             0 ) {
            throw IOCPNetworkError( "LinuxIOCPNetwork: setsockopt SO_REUSEADDR failed",
                                    unsigned( errno ) );
        }
        Bind( descriptor, address );
        Listen( descriptor, backlog );
        ::IOCP* const m_iocpPtr = GetIOCP();
        // clang-format off
        KORVEL_ASSERT( m_iocpPtr != NULL );
        // clang-format on
        engine = &LinuxEngine( m_iocpPtr, kEngineFailure );
    } catch ( ... ) {
        CloseSocket( descriptor );
        throw;
    }
    // From here the socket owns the descriptor and closes it when it goes.
    std::unique_ptr<ListeningSocket> sPtr( new ListeningSocket( descriptor, *this ) );
    // clang-format off
    KORVEL_ASSERT( sPtr != NULL );
    // clang-format on
    sPtr->RegisterWith( *engine );
    return sPtr.release();
}

::StreamPump* Network::NewStreamPump() {
    return new StreamPump( GetThreadModel(), GetClock() );
}

::IOCP* Network::NewIOCP( ThreadModel& threadModel, unsigned seed ) const {
    return new IOCP( threadModel, seed );
}

::SendOp* Network::NewSendOp( EngineStreamSocket* socket, unsigned size ) {
    return new SendOp( socket, size );
}

EngineStreamSocket* Network::DoGetAcceptReadyStreamSocket( unsigned short const& family ) {
    if ( EngineStreamSocket* const ready = GetAcceptReadySockets( family ).Pop().Release() ) {
        ResetForAccept( *ready, family );
        return ready;
    }
    if ( EngineStreamSocket* const closed = GetClosedSockets().Pop().Release() ) {
        ResetForAccept( *closed, family );
        GetAllSockets().Push( Owned<EngineStreamSocket*, DisposeByDeleting>( closed ) );
        return closed;
    }
    auto* const made = new StreamSocket( SocketDescriptor(), family, *this, GetMaxBytesPerSend() );
    made->SetDisconnectedFlag( true );
    made->SetAcceptFlag( true );
    GetAllSockets().Push( Owned<EngineStreamSocket*, DisposeByDeleting>( made ) );
    return made;
}

void Network::Recycle( EngineStreamSocket* socket,
                       UnixInterlockedListOfPtrs<EngineStreamSocket>& list,
                       char const* socketFailure,
                       char const* engineFailure,
                       char const* line ) {
    StreamSocket& linuxSocket = LinuxSocket( socket, socketFailure );
    LinuxEngine( GetIOCP(), engineFailure );
    int const number = linuxSocket.DescriptorNumber();
    if ( number != -1 ) {
        KORVEL_LOG( 90, line << number << " ptr=" << static_cast<void const*>( socket ) );
        linuxSocket.CloseAndForgetDescriptor();
    }
    // The list holds the socket without owning it: the all-sockets list does.
    list.Push( Owned<EngineStreamSocket*, DisposeByDeleting>( socket ) );
}

void Network::DoAddAcceptReadyStreamSocket( EngineStreamSocket* socket ) {
    unsigned short const family = socket != nullptr ? socket->GetAddressFamily() : 0;
    Recycle( socket, GetAcceptReadySockets( family ),
             "LinuxIOCPNetwork: Called Linux::Network::DoAddAcceptReady method with non Linux "
             "socket pointer",
             "LinuxIOCPNetwork: Called Linux::Network::DoAddAcceptReady method with non Linux "
             "IOCP pointer",
             "LinuxDoAddAcceptReady, close socket, desc=" );
}

void Network::DoAddConnectReadyStreamSocket( EngineStreamSocket* socket ) {
    Recycle( socket, GetConnectReadySockets(),
             "LinuxIOCPNetwork: Called Linux::Network::DoAddConnectReady method with non Linux "
             "socket pointer",
             "LinuxIOCPNetwork: Called Linux::Network::DoAddConnectReady method with non Linux "
             "IOCP pointer",
             "LinuxDoAddConnectReady, close socket, desc=" );
}

SocketDescriptor Network::OpenBound( unsigned short family, SocketAddress const& local ) {
    SocketDescriptor const descriptor = OpenSocket( int( family ), SOCK_STREAM, 0 );
    if ( local.Family().FamilyCode() != 0 ) {
        try {
            Bind( descriptor, local );
        } catch ( ... ) {
            CloseSocket( descriptor );
            throw;
        }
    }
    return descriptor;
}

void Network::GiveDescriptor( StreamSocket& socket, SocketDescriptor descriptor, IOCP& engine ) {
    socket.CloseAndForgetDescriptor();
    socket.SetDescriptor( descriptor );
    try {
        engine.AssociateSocket( static_cast<SelectableSocket&>( socket ),
                                SelectableSocketKind::Stream );
    } catch ( ... ) {
        // The caller closes the descriptor.
        socket.SetDescriptor( SocketDescriptor() );
        throw;
    }
}

StreamSocket& Network::Reopen( EngineStreamSocket* socket,
                              unsigned short family,
                              ::IOCP* engine,
                              SocketAddress const& local,
                              char const* socketFailure ) {
    SocketDescriptor const descriptor = OpenBound( family, local );
    try {
        IOCP& linuxEngine = LinuxEngine( engine, kEngineFailure );
        StreamSocket& target = LinuxSocket( socket, socketFailure );
        GiveDescriptor( target, descriptor, linuxEngine );
        return target;
    } catch ( ... ) {
        CloseSocket( descriptor );
        throw;
    }
}

EngineStreamSocket* Network::ReopenSocket( EngineStreamSocket* socket,
                                           unsigned short const& family,
                                           ::IOCP* engine,
                                           SocketAddress const& local ) {
    StreamSocket* target = nullptr;
    if ( socket != nullptr ) {
        target = &Reopen( socket, family, engine, local,
                          "LinuxIOCPNetwork: Called Linux::Network::DoReopenSocket method with non "
                          "Linux socket pointer" );
    } else {
        SocketDescriptor const descriptor = OpenBound( family, local );
        try {
            IOCP& linuxEngine = LinuxEngine( engine, kEngineFailure );
            auto* const lsp = new StreamSocket( descriptor, family, *this, GetMaxBytesPerSend() );
            // clang-format off
            KORVEL_ASSERT( lsp != NULL );
            // clang-format on
            target = lsp;
            linuxEngine.AssociateSocket( static_cast<SelectableSocket&>( *lsp ),
                                         SelectableSocketKind::Stream );
        } catch ( ... ) {
            CloseSocket( descriptor );
            throw;
        }
    }
    target->SetThrottleIndex( 0 );
    target->SetAddressFamily( family );
    target->SetDisconnectedFlag( true );
    target->SetConnectPendingFlag( false );
    target->SetDisconnectPendingFlag( false );
    target->SetConnectTimedOutFlag( false );
    target->SetFailureFlag( false );
    target->SetAcceptFlag( false );
    return target;
}

void Network::CloseAndReopenSocket( EngineStreamSocket* socket,
                                    unsigned short const& family,
                                    ::IOCP* engine,
                                    SocketAddress const& local ) {
    Reopen( socket, family, engine, local,
            "LinuxIOCPNetwork: Called Linux::Network:;DoCloseAndReopen method with non Linux "
            "socket pointer" );
}

}  // namespace Linux
