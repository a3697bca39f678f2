// StreamMessageEndpoint.cpp - endpoints on stream sockets and the shared pump configuration.

#include "Network/StreamMessageEndpoint.h"

#include <errno.h>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/EngineSocket.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"

namespace {

IOCPStreamSocket* AsEngineSocket( StreamSocket* socket ) {
    return dynamic_cast<IOCPStreamSocket*>( socket );
}

bool IsUnset( ClientAddress const& address ) {
    return address == ClientAddress();
}

}  // namespace

StreamMessageEndpoint::StreamMessageEndpoint( StreamSocket* socket,
                                              StopInterface& stop,
                                              Clock const& clock,
                                              ThreadModel const& threadModel,
                                              ClientAddress const& sendAddress,
                                              ClientAddress const& destination )
    : MessageEndpoint( sendAddress, destination ),
      m_socket( socket ),
      m_stop( stop ),
      m_clock( clock ),
      m_sequenceNumber( 0 ),
      m_shared( std::make_shared<SharedStreamMessageEndpoint>( threadModel, *this ) ) {
    if ( IOCPStreamSocket* engine = AsEngineSocket( socket ) ) {
        m_sequenceNumber = engine->GetSequenceNumber();
        engine->SetThrottleIndexByAddress( IsUnset( destination ) ? sendAddress.Address()
                                                                  : destination.Address() );
    }
}

StreamMessageEndpoint::~StreamMessageEndpoint() {
    DetachSharedEndpoint();
}

void StreamMessageEndpoint::Send( Range<std::uint8_t const*> data ) {
    if ( m_socket == nullptr ) {
        KORVEL_LOG( 10,
                    "Socket Has Been Disposed, about to throw SocketHasBeenDisposed exception." );
        throw SocketHasBeenDisposed();
    }
    if ( IOCPStreamSocket* engine = AsEngineSocket( m_socket ) ) {
        if ( engine->GetSequenceNumber() != m_sequenceNumber ) {
            KORVEL_LOG( 10,
                        "Socket Has Been Recycled, about to throw SocketHasBeenClosed exception." );
            throw SocketHasBeenClosed();
        }
        if ( engine->GetDisconnectedFlag() || engine->GetDisconnectPendingFlag() ) {
            KORVEL_LOG( 10,
                        "Socket Has Been Closed, about to throw SocketHasBeenClosed exception." );
            throw SocketHasBeenClosed();
        }
    }
    // Sending counts as activity for the engine's inactivity check.
    if ( auto* read = dynamic_cast<ReadUntilClosedOp*>( &m_stop ) ) {
        read->SetLastActiveSecond( m_clock.NowMonotonic().ToSeconds() );
    }
    m_socket->Send( data );
}

void StreamMessageEndpoint::Shutdown() {
    DetachSharedEndpoint();
    ShutdownNoDetach();
}

void StreamMessageEndpoint::SetDestinationAddress( ClientAddress const& address ) {
    MessageEndpoint::SetDestinationAddress( address );
    IOCPStreamSocket* engine = AsEngineSocket( m_socket );
    if ( engine != nullptr && engine->GetSequenceNumber() == m_sequenceNumber &&
         !IsUnset( address ) ) {
        engine->SetThrottleIndexByAddress( address.Address() );
    }
}

void StreamMessageEndpoint::DisposeSocket() {
    DetachSharedEndpoint();
    StreamSocket* const socket = std::exchange( m_socket, nullptr );
    if ( socket == nullptr ) {
        return;
    }
    if ( m_reclaimer ) {
        OwnedStreamSocket owned = m_reclaimer( socket );
        return;
    }
    // Not ours to delete: shut it down so the peer learns at once, and let the owner free it.
    try {
        socket->Shutdown();
    } catch ( ... ) {
        KORVEL_LOG( 20, "Unable to shutdown socket: " << WhatOfCaughtException() );
    }
}

std::shared_ptr<MessageEndpoint> StreamMessageEndpoint::GetSharedEndpoint() {
    return m_shared;
}

void StreamMessageEndpoint::ShutdownNoDetach() {
    if ( m_socket == nullptr ) {
        KORVEL_LOG(
            10, "SD: Socket Has Been Disposed, about to throw SocketHasBeenDisposed exception." );
        throw SocketHasBeenDisposed();
    }
    if ( IOCPStreamSocket* engine = AsEngineSocket( m_socket ) ) {
        if ( engine->GetSequenceNumber() == m_sequenceNumber ) {
            engine->PushDisconnectEx();
        }
        m_socket = nullptr;
        return;
    }
    m_socket->ShutdownOutput();
    unsigned budget = 3;
    auto finish = [&budget] {
        if ( budget == 0 ) {
            KORVEL_LOG( 0, "Shutdown Timed Out." );
        }
    };
    for ( ;; ) {
        if ( m_stop.IsStopped() || budget == 0 ) {
            finish();
            return;
        }
        try {
            if ( !m_socket->IsReceivePending( 1000 ) ) {
                m_clock.SleepFor( TimeDifference( 0.1 ) );
                --budget;
                continue;
            }
            std::uint8_t discard[1000];
            SplitRange<std::uint8_t*> const read = m_socket->Receive( SplitRange<std::uint8_t*>(
                Range<std::uint8_t*>( discard, discard + sizeof discard ) ) );
            if ( read.Fore().empty() ) {
                return;
            }
        } catch ( ErrnoException const& e ) {
            int const error = e.ErrorNumber();
            if ( error == EINTR ) {
                if ( m_stop.IsStopped() ) {
                    finish();
                    return;
                }
                m_clock.SleepFor( TimeDifference( 0.001 ) );
            } else if ( error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT ) {
                finish();
                return;
            } else {
                throw;
            }
        }
    }
}

void StreamMessageEndpoint::DetachSharedEndpoint() {
    if ( m_shared ) {
        m_shared->Detach();
    }
}

SharedStreamMessageEndpoint::SharedStreamMessageEndpoint( ThreadModel const& threadModel,
                                                          StreamMessageEndpoint& target )
    : m_target( &target ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_sendAddressCopy( target.GetSendAddress() ) {}

void SharedStreamMessageEndpoint::Send( Range<std::uint8_t const*> data ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_target == nullptr ) {
        throw EndpointAlreadyDetached( "Send" );
    }
    m_target->Send( data );
}

void SharedStreamMessageEndpoint::Shutdown() {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_target == nullptr ) {
        throw EndpointAlreadyDetached( "Shutdown" );
    }
    m_target->ShutdownNoDetach();
    m_target = nullptr;
}

void SharedStreamMessageEndpoint::SetDestinationAddress( ClientAddress const& address ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_target == nullptr ) {
        throw EndpointAlreadyDetached( "SetDestinationAddress" );
    }
    m_target->SetDestinationAddress( address );
}

void SharedStreamMessageEndpoint::DisposeSocket() {
    throw NotAllowed( "DisposeSocket" );
}

ClientAddress const& SharedStreamMessageEndpoint::GetSendAddress() const {
    return m_sendAddressCopy;
}

ClientAddress const& SharedStreamMessageEndpoint::GetDestinationAddress() const {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_target == nullptr ) {
        throw EndpointAlreadyDetached( "GetDestinationAddress" );
    }
    return m_target->GetDestinationAddress();
}

std::shared_ptr<MessageEndpoint> SharedStreamMessageEndpoint::GetSharedEndpoint() {
    throw NotAllowed( "GetSharedEndpoint" );
}

void SharedStreamMessageEndpoint::Detach() {
    MutexLock const lock = LockMutex( *m_mutex );
    m_target = nullptr;
}

EmptyMessageEndpoint::EmptyMessageEndpoint( SocketAddress const& address )
    : MessageEndpoint( ClientAddress( address, address ), ClientAddress() ) {}

std::shared_ptr<MessageEndpoint> EmptyMessageEndpoint::GetSharedEndpoint() {
    KORVEL_ASSERT( false );
    return nullptr;
}

SharedStreamPumpConfig::SharedStreamPumpConfig( ThreadModel const& threadModel, StreamPump& pump )
    : m_pump( &pump ), m_mutex( threadModel.NewMutex( false ) ) {}

void SharedStreamPumpConfig::SetInactivityTimeout( TimeDifference const& timeout ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_pump == nullptr ) {
        throw AlreadyDetached();
    }
    m_pump->SetInactivityTimeout( timeout );
}

void SharedStreamPumpConfig::Detach() {
    MutexLock const lock = LockMutex( *m_mutex );
    m_pump = nullptr;
}
