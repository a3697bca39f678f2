// SSLPipe.cpp - moves bytes between a TLS engine, the connection's endpoint and the clear stream.

#include "Network/SSLPipe.h"

#include "Cryptosystem/SSLConnection.h"
#include "Cryptosystem/SSLContext.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"

#define SSLPIPE_LOG( level, ... ) \
    KORVEL_LOG( level, "SSLPipe[" << static_cast<void const*>( this ) << __VA_ARGS__ )

SSLPipe::SSLPipe( Clock& clock,
                  ThreadModel& threadModel,
                  std::shared_ptr<StreamPump::Stream> dataStream,
                  std::shared_ptr<SSLContext> context )
    : m_dataStream( std::move( dataStream ) ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_handshakeSignal( m_mutex->NewConditionVariable() ),
      m_sendMutex( threadModel.NewMutex( false ) ),
      m_sslContext( std::move( context ) ),
      m_clock( clock ) {
    KORVEL_ASSERT( m_sslContext );
    KORVEL_ASSERT( m_dataStream );
}

SSLPipe::~SSLPipe() = default;

void SSLPipe::Remember( std::string const& error ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_lastError = error;
}

void SSLPipe::SetSSLConnection( Owned<SSLConnection*, DisposeByDeleting> connection ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_sslPtr = std::move( connection );
}

void SSLPipe::Handshake( MessageEndpoint& plainEndpoint,
                         TimeDifference timeout,
                         StopInterface const& ) {
    KORVEL_ASSERT( dynamic_cast<SSLPipeEndpoint*>( &plainEndpoint ) == nullptr );
    KORVEL_ASSERT( m_sslContext->IsClientContext() );
    {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( m_sslPtr.Get() == nullptr ) {
            throw SSLPipeNotInitialized();
        }
        m_handshakeComplete = false;
        if ( m_sslPtr->Connect() ) {
            m_handshakeComplete = true;
            return;
        }
    }
    try {
        WritePendingSSLData( plainEndpoint );
    } catch ( ... ) {
        // The pump thread may close the pipe (a refused certificate) while this flush still
        // sends; the handshake's own failure is then the one to report.
        MutexLock const lock = LockMutex( *m_mutex );
        if ( !m_closed ) {
            throw;
        }
    }

    MonotonicTime const deadline = m_clock.NowMonotonic() + timeout;
    MutexLock lock = LockMutex( *m_mutex );
    while ( m_sslPtr.Get() != nullptr && !m_handshakeComplete ) {
        TimeDifference const remaining = deadline - m_clock.NowMonotonic();
        if ( remaining <= TimeDifference( 0 ) || !m_handshakeSignal->WaitFor( lock, remaining ) ) {
            throw SSLHandshakeTimedOut();
        }
    }
    if ( m_closed ) {
        throw SSLHandshakeFailed( m_lastError.empty() ? "Connection closed" : m_lastError );
    }
}

bool SSLPipe::Receive( Range<std::uint8_t const*> encoded,
                       MessageEndpoint& msgEndpoint,
                       StopInterface* stop,
                       SSLPipeEndpoint& sslEndpoint ) {
    KORVEL_ASSERT( dynamic_cast<SSLPipeEndpoint*>( &msgEndpoint ) == nullptr );
    SSLPIPE_LOG(
        90, "] Handling encoded data from endpoint: " << static_cast<void const*>( &msgEndpoint )
                                                      << ". Data size: " << encoded.size() );
    bool const isClient = m_sslContext->IsClientContext();
    {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( m_closed ) {
            SSLPIPE_LOG( 60, "] has already been closed" );
            return true;
        }
    }
    if ( encoded.empty() ) {
        SSLPIPE_LOG( 60, "] Received empty data, connection closed." );
        CloseStream( msgEndpoint, stop );
        return true;
    }
    {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( m_sslPtr.Get() == nullptr ) {
            SSLPIPE_LOG( 60, "] creating new connection." );
            m_sslPtr.Reset( m_sslContext->NewSSLConnection() );
            KORVEL_ASSERT( m_sslPtr.Get() != nullptr );
        } else {
            SSLPIPE_LOG( 90, "] Continued connection, data size: " << encoded.size() );
        }
    }
    {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( m_sslPtr.Get() == nullptr ) {
            throw SSLCouldNotBeInitialized();
        }
    }

    std::string failure;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        try {
            SSLPIPE_LOG( 90, "] Submitting incoming data to SSL." );
            m_sslPtr->SubmitIncomingEncodedData( encoded );
            if ( !m_handshakeComplete && isClient ) {
                if ( m_sslPtr->Connect() ) {
                    m_handshakeComplete = true;
                    m_handshakeSignal->Broadcast( lock );
                    SSLPIPE_LOG( 60, "] Handshake complete." );
                } else {
                    SSLPIPE_LOG( 60, "] Handshake not yet complete." );
                }
            }
        } catch ( ... ) {
            failure = WhatOfCaughtException();
            m_lastError = failure;
        }
    }
    if ( !failure.empty() ) {
        SSLPIPE_LOG( 40, "] submit incoming data failed: " << failure );
        CloseStream( msgEndpoint, stop );
        return true;
    }

    bool closeRequested = false;
    std::uint8_t buffer[kBufferSize];
    for ( ;; ) {
        SplitRange<std::uint8_t*> range( Range<std::uint8_t*>( buffer, buffer + sizeof buffer ) );
        bool pendingShutdown = false;
        try {
            MutexLock const lock = LockMutex( *m_mutex );
            if ( m_sslPtr.Get() == nullptr ) {
                break;
            }
            SSLResult const read = m_sslPtr->ReadIncomingClearData( range );
            // A close notify from the peer is answered at once; otherwise neither side ever
            // completes the close and the peer's session cache drops the session.
            if ( read == SSLResult::Closed ) {
                pendingShutdown = true;
            } else if ( read != SSLResult::Success ) {
                break;
            } else {
                pendingShutdown = m_sslPtr->IsPendingShutdown();
            }
        } catch ( ... ) {
            std::string const error = WhatOfCaughtException();
            SSLPIPE_LOG( 40, "] read incoming data failed: " << error );
            Remember( error );
            CloseStream( msgEndpoint, stop );
            return true;
        }
        if ( pendingShutdown ) {
            SSLResult result;
            {
                MutexLock const lock = LockMutex( *m_mutex );
                result = m_sslPtr->Shutdown();
            }
            if ( result != SSLResult::Success ) {
                SSLPIPE_LOG( 40, "] continued SSL shutdown." );
                WritePendingSSLData( msgEndpoint );
                return false;
            }
            SSLPIPE_LOG( 40, "] SSL was shutdown successfully." );
            WritePendingSSLData( msgEndpoint );
            CloseStream( msgEndpoint, stop );
            return true;
        }
        if ( !range.Fore().empty() ) {
            SSLPIPE_LOG(
                90, "] Calling clear data callback with data of size: " << range.Fore().size() );
            try {
                if ( m_dataStream->Receive( range.Fore(), sslEndpoint, stop ) != 0 ) {
                    closeRequested = true;
                }
            } catch ( ... ) {
                std::string const error = WhatOfCaughtException();
                SSLPIPE_LOG( 40, "] data callback failed: " << error );
                Remember( error );
                closeRequested = true;
            }
        }
    }

    if ( closeRequested ) {
        try {
            MutexLock const lock = LockMutex( *m_mutex );
            if ( m_sslPtr.Get() != nullptr ) {
                SSLPIPE_LOG( 40, "] shutting down SSL." );
                m_sslPtr->Shutdown();
            }
        } catch ( ... ) {
            std::string const error = WhatOfCaughtException();
            SSLPIPE_LOG( 40, "] shutdown failed: " << error );
            Remember( error );
            CloseStream( msgEndpoint, stop );
            return true;
        }
    }

    bool sent = false;
    try {
        sent = WritePendingSSLData( msgEndpoint );
    } catch ( ... ) {
        std::string const error = WhatOfCaughtException();
        SSLPIPE_LOG( 40, "] WritePendingSSLData failed: " << error );
        Remember( error );
        CloseStream( msgEndpoint, stop );
        return true;
    }
    bool shutdownWhenFlushed;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        shutdownWhenFlushed = m_shutdownWhenFlushed;
    }
    if ( sent || !shutdownWhenFlushed ) {
        return false;
    }
    SSLPIPE_LOG( 60, "] closing connection." );
    CloseStream( msgEndpoint, stop );
    return true;
}

void SSLPipe::Send( MessageEndpoint& plainEndpoint, Range<std::uint8_t const*> clear ) {
    KORVEL_ASSERT( dynamic_cast<SSLPipeEndpoint*>( &plainEndpoint ) == nullptr );
    try {
        while ( !clear.empty() ) {
            std::size_t const piece = std::min( clear.size(), kBufferSize );
            {
                MutexLock const lock = LockMutex( *m_mutex );
                if ( m_sslPtr.Get() == nullptr ) {
                    throw SSLPipeNotInitialized();
                }
                m_sslPtr->SubmitOutgoingClearData(
                    Range<std::uint8_t const*>( clear.begin(), clear.begin() + piece ) );
            }
            WritePendingSSLData( plainEndpoint );
            clear = Range<std::uint8_t const*>( clear.begin() + piece, clear.end() );
        }
    } catch ( ... ) {
        std::string const error = WhatOfCaughtException();
        Remember( error );
        SSLPIPE_LOG( 40, "] Send failed: " << error );
        throw;
    }
}

bool SSLPipe::WritePendingSSLData( MessageEndpoint& plainEndpoint ) {
    // Only the holder of the send lock drains the engine, so pieces reach the wire in the order
    // the engine produced them although the engine lock is free while the socket sends.
    MutexLock const sendLock = LockMutex( *m_sendMutex );
    bool result;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( m_sslPtr.Get() == nullptr ) {
            return false;
        }
        result = m_sslPtr->HasPendingData();
    }
    std::uint8_t buffer[kBufferSize];
    for ( ;; ) {
        SplitRange<std::uint8_t*> range( Range<std::uint8_t*>( buffer, buffer + sizeof buffer ) );
        {
            MutexLock const lock = LockMutex( *m_mutex );
            if ( m_sslPtr.Get() == nullptr || !m_sslPtr->HasOutgoingEncodedData() ||
                 m_sslPtr->ReadOutgoingEncodedData( range ) != SSLResult::Success ||
                 range.Fore().empty() ) {
                break;
            }
        }
        try {
            plainEndpoint.Send( range.Fore() );
        } catch ( ... ) {
            std::string const error = WhatOfCaughtException();
            Remember( error );
            SSLPIPE_LOG( 40, "] Failed to send SSL data:" << error );
            throw;
        }
        result = true;
    }
    return result;
}

void SSLPipe::CloseStream( MessageEndpoint& plainEndpoint, StopInterface* stop ) {
    bool alreadyClosed;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        alreadyClosed = m_closed;
        m_closed = true;
        if ( !m_handshakeComplete && m_sslContext->IsClientContext() ) {
            m_handshakeComplete = true;
            m_handshakeSignal->Broadcast( lock );
        }
    }
    // Told without the lock: an inner stream may still send (and fail) from its end call.
    if ( !alreadyClosed ) {
        m_dataStream->Receive( Range<std::uint8_t const*>(), plainEndpoint, stop );
    }
    SSLPIPE_LOG( 50, "] closed." );
}

void SSLPipe::ShutdownWhenFlushed() {
    MutexLock const lock = LockMutex( *m_mutex );
    m_shutdownWhenFlushed = true;
}

bool SSLPipe::IsPendingShutdown() {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_sslPtr.Get() != nullptr && m_sslPtr->IsPendingShutdown();
}

Owned<Certificate*, DisposeByDeleting> SSLPipe::GetPeerCertificate() {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_sslPtr.Get() == nullptr ) {
        return Owned<Certificate*, DisposeByDeleting>();
    }
    return m_sslPtr->GetPeerCertificate();
}

SSLConnection& SSLPipe::GetConnection() const {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_sslPtr.Get() == nullptr ) {
        throw SSLPipeNotInitialized();
    }
    return *m_sslPtr;
}

SSLPipeStream::SSLPipeStream( Clock& clock,
                              ThreadModel& threadModel,
                              std::shared_ptr<StreamPump::Stream> dataStream,
                              std::shared_ptr<SSLContext> context )
    : m_pipe( std::make_shared<SSLPipe>(
          clock, threadModel, std::move( dataStream ), std::move( context ) ) ) {}

int SSLPipeStream::Receive( Range<std::uint8_t const*> data,
                            MessageEndpoint& endpoint,
                            StopInterface* stop ) {
    SSLPipeEndpoint sslEndpoint( endpoint, m_pipe );
    return m_pipe->Receive( data, endpoint, stop, sslEndpoint ) ? 1 : 0;
}

SSLPipeEndpoint::SSLPipeEndpoint( Owned<MessageEndpoint*, DisposeByDeleting> inner,
                                  std::shared_ptr<SSLPipe> pipe )
    : ChainedMessageEndpoint( *inner ),
      m_owned( std::move( inner ) ),
      m_pipe( std::move( pipe ) ) {}

SSLPipeEndpoint::SSLPipeEndpoint( MessageEndpoint& inner, std::shared_ptr<SSLPipe> pipe )
    : ChainedMessageEndpoint( inner ), m_pipe( std::move( pipe ) ) {}

SSLPipeEndpoint::SSLPipeEndpoint( std::shared_ptr<MessageEndpoint> inner,
                                  std::shared_ptr<SSLPipe> pipe )
    : ChainedMessageEndpoint( *inner ),
      m_shared( std::move( inner ) ),
      m_pipe( std::move( pipe ) ) {}

void SSLPipeEndpoint::Send( Range<std::uint8_t const*> data ) {
    m_pipe->Send( m_inner, data );
}

std::shared_ptr<MessageEndpoint> SSLPipeEndpoint::GetSharedEndpoint() {
    return std::make_shared<SSLPipeEndpoint>( m_inner.GetSharedEndpoint(), m_pipe );
}

void SSLPipeEndpoint::ShutdownWhenFlushed() {
    m_pipe->ShutdownWhenFlushed();
}
