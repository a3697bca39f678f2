// PosixConnectionAcceptingPump.cpp - the POSIX accepting pump and its accept loop.

#include "Network/Posix/PosixConnectionAcceptingPump.h"

#include <errno.h>
#include <signal.h>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Network/Network.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/StopException.h"
#include "Runtime/ThreadModel.h"

namespace Posix {

namespace {

constexpr unsigned kWaitMilliseconds = 1000;
constexpr double kPause = 0.1;

}  // namespace

ConnectionAcceptingPump::ConnectionAcceptingPump( ::Network& network,
                                                  ::ThreadModel& threadModel,
                                                  Clock& clock,
                                                  std::function<bool()> limiter )
    : m_network( network ),
      m_threadModel( threadModel ),
      m_stopping( false ),
      m_stoppingLock( threadModel.NewMutex( false ) ),
      m_thread(),
      m_clock( clock ),
      m_error( false ),
      m_errorLock( threadModel.NewMutex( false ) ),
      m_stopped( true ),
      m_stoppedLock( threadModel.NewMutex( false ) ),
      m_limiter( std::move( limiter ) ),
      m_listeningSocket() {}

ConnectionAcceptingPump::~ConnectionAcceptingPump() {
    if ( m_thread.Get() != nullptr ) {
        try {
            Stop();
        } catch ( ... ) {
        }
    }
    m_listeningSocket.Reset();
    m_thread.Reset();
}

void ConnectionAcceptingPump::Start( SocketAddress const& address,
                                     AcceptFunction accept,
                                     unsigned backlog ) {
    if ( !IsStoppedFlag() ) {
        Stop();
    }
    Owned<::ListeningSocket*, DisposeByDeleting> made(
        m_network.NewListeningSocket( address, backlog ) );
    auto* const posixSocket = dynamic_cast<ListeningSocket*>( made.Get() );
    KORVEL_ASSERT( posixSocket != 0 );
    made.Release();
    m_listeningSocket.Reset( posixSocket );
    {
        MutexLock const lock = LockMutex( *m_stoppedLock );
        m_listeningAddress = m_listeningSocket->Address();
    }
    StartThread( std::move( accept ) );
    MutexLock const lock = LockMutex( *m_stoppedLock );
    m_stopped = false;
}

void ConnectionAcceptingPump::StartThread( AcceptFunction accept ) {
    m_thread.Reset();
    SetError( false );
    ListeningSocket* const socket = m_listeningSocket.Get();
    m_thread = m_threadModel.NewThread(
        [this, socket, accept = std::move( accept )] { AcceptLoop( *socket, accept ); } );
}

bool ConnectionAcceptingPump::IsStopping() const {
    MutexLock const lock = LockMutex( *m_stoppingLock );
    return m_stopping;
}

void ConnectionAcceptingPump::SetError( bool error ) {
    MutexLock const lock = LockMutex( *m_errorLock );
    m_error = error;
}

void ConnectionAcceptingPump::Pause() const {
    m_clock.SleepFor( kPause );
}

void ConnectionAcceptingPump::AcceptLoop( ListeningSocket& socket, AcceptFunction const& accept ) {
    for ( ;; ) {
        if ( IsStopping() ) {
            return;
        }
        try {
            if ( !socket.IsReceivePending( kWaitMilliseconds ) ) {
                continue;
            }
            if ( m_limiter && m_limiter() ) {
                KORVEL_LOG( 80,
                            "Connections Limited, not accepting connection, sleeping a little to "
                            "avoid busy wait loop." );
                Pause();
                continue;
            }
            KORVEL_LOG( 80, "About to Accept Connection" );
            SocketAddress peer;
            OwnedStreamSocket accepted( socket.NewAcceptedConnection( peer ) );
            TheActivityCounters().Increment( ActivityCounters::PeerConnectionSuccesses );
            if ( accept( peer, std::move( accepted ) ) ) {
                return;
            }
        } catch ( ErrnoException const& e ) {
            if ( e.ErrorNumber() == EINTR ) {
                if ( IsStopping() ) {
                    return;
                }
                Pause();
                continue;
            }
            TheActivityCounters().Increment( ActivityCounters::PeerConnectionFailures );
            KORVEL_LOG( 0, "Error listening for, accepting, or handling accepted connection: "
                               << WhatOfCaughtException() );
            SetError( true );
            Pause();
        } catch ( StopException const& ) {
            if ( IsStopping() ) {
                return;
            }
            Pause();
        } catch ( ... ) {
            TheActivityCounters().Increment( ActivityCounters::PeerConnectionFailures );
            KORVEL_LOG( 0, "Error listening for, accepting, or handling accepted connection: "
                               << WhatOfCaughtException() );
            SetError( true );
            Pause();
        }
    }
}

void ConnectionAcceptingPump::Stop() {
    if ( IsStoppedFlag() ) {
        return;
    }
    KORVEL_ASSERT( m_thread.Get() != 0 );
    if ( m_listeningSocket.Get() != nullptr ) {
        m_listeningSocket->Stop();
    }
    {
        MutexLock const lock = LockMutex( *m_stoppingLock );
        m_stopping = true;
    }
    try {
        m_thread->SendSignal( SIGUSR1 );
    } catch ( ... ) {
        KORVEL_LOG( 40, "Exception trying to send stop signal to connection accepting pump thread: "
                            << WhatOfCaughtException() );
    }
    m_thread.Reset();
    m_listeningSocket.Reset();
    {
        MutexLock const lock = LockMutex( *m_stoppedLock );
        m_stopped = true;
    }
    MutexLock const lock = LockMutex( *m_stoppingLock );
    m_stopping = false;
}

bool ConnectionAcceptingPump::GetErrorFlag() const {
    MutexLock const lock = LockMutex( *m_errorLock );
    return m_error;
}

void ConnectionAcceptingPump::ClearErrorFlag() {
    SetError( false );
}

bool ConnectionAcceptingPump::IsStoppedFlag() const {
    MutexLock const lock = LockMutex( *m_stoppedLock );
    return m_stopped;
}

SocketAddress ConnectionAcceptingPump::GetListeningAddress() const {
    MutexLock const lock = LockMutex( *m_stoppedLock );
    return m_listeningAddress;
}

}  // namespace Posix
