// SSLClientConnection.cpp - request/response exchanges over a TLS connection of a private
// connection factory.

#include "Network/SSLClientConnection.h"

#include <cstdio>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/MessageEndpoint.h"
#include "Network/SSLPipe.h"
#include "Network/StreamAdapters.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"

namespace {

std::string FormatSeconds( TimeDifference timeout ) {
    char text[64];
    std::snprintf( text, sizeof text, "%.*g", 17, timeout.Seconds() );
    return text;
}

}  // namespace

SSLClientConnection::SSLClientConnection( Network& network,
                                          Clock& clock,
                                          ThreadModel& threadModel,
                                          StopInterface& stop,
                                          SocketAddress const& destination,
                                          SSLContextConfiguration const& configuration )
    : m_network( network ),
      m_stop( stop ),
      m_clock( clock ),
      m_threadModel( threadModel ),
      m_destination( destination ),
      m_factory( network, clock, threadModel, stop ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_signal( m_mutex->NewConditionVariable() ) {
    m_factory.EnableTLS( configuration, ConnectionModes::kTLSRequired );
}

SSLClientConnection::~SSLClientConnection() {
    if ( IsConnected() ) {
        Disconnect();
    }
}

void SSLClientConnection::SetLastError( std::string const& text ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_lastErrorText = text;
}

bool SSLClientConnection::Connect( TimeDifference timeout ) {
    if ( IsConnected() ) {
        return true;
    }
    m_stream = std::make_unique<AutoSafeDetachableStream>( *this, m_threadModel );
    KORVEL_LOG( 60, "SSLClientConnection connecting and handshaking." );
    try {
        Owned<ConnectionFactory::Connection*, DisposeByDeleting> conn =
            m_factory.Connect( m_destination, m_stream->GetStream(), timeout, timeout );
        KORVEL_ASSERT( conn.Get() != nullptr );
        m_connection = std::move( conn );
    } catch ( ... ) {
        std::string const error = WhatOfCaughtException();
        SetLastError( error );
        KORVEL_LOG( 0, "SSLClientConnection: Failed to connect. " << error );
        m_stream.reset();
        throw;
    }
    KORVEL_LOG( 60, "SSLClientConnection connected. Handshake complete." );
    return true;
}

int SSLClientConnection::Send( Range<unsigned char const*> head,
                               Range<unsigned char const*> body,
                               DataCallback const& onData,
                               TimeDifference timeout ) {
    if ( !IsConnected() ) {
        throw SSLClientConnectionNotConnected();
    }
    KORVEL_LOG( 40, "SSLClientConnection making connection with timeout: " << timeout.Seconds()
                                                                           << " seconds" );
    {
        MutexLock const lock = LockMutex( *m_mutex );
        m_callback = onData;
        m_dataReceived = false;
        m_complete = false;
    }
    MonotonicTime const deadline = m_clock.NowMonotonic() + timeout;
    KORVEL_LOG( 60, "SSLClientConnection sending request of size: " << head.size() );
    MessageEndpoint& endpoint = m_connection->GetEndpoint();
    endpoint.Send( head );
    if ( !body.empty() ) {
        endpoint.Send( body );
    }

    MutexLock lock = LockMutex( *m_mutex );
    for ( ;; ) {
        if ( m_complete ) {
            m_callback = nullptr;
            if ( m_dataReceived ) {
                KORVEL_LOG( 60, "SSLClientConnection send/receive success." );
                return 1;
            }
            m_lastErrorText = "SSLCLientConnection has failed to complete request.";
            KORVEL_LOG( 40, m_lastErrorText );
            return 0;
        }
        // A wait that runs out loops once more, so a response that came at the last moment
        // still counts.
        TimeDifference const remaining = deadline - m_clock.NowMonotonic();
        if ( remaining <= TimeDifference( 0 ) ) {
            break;
        }
        m_signal->WaitFor( lock, remaining );
    }
    m_lastErrorText = "SSLCLientConnection has timed out waiting for data after " +
                      FormatSeconds( timeout ) + " seconds.";
    KORVEL_LOG( 40, m_lastErrorText );
    m_callback = nullptr;
    return 2;
}

int SSLClientConnection::Send( Range<unsigned char const*> request,
                               DataCallback const& onData,
                               TimeDifference timeout ) {
    return Send( request, Range<unsigned char const*>(), onData, timeout );
}

int SSLClientConnection::Receive( Range<std::uint8_t const*> data,
                                  MessageEndpoint&,
                                  StopInterface* ) {
    KORVEL_LOG( 80, "SSLClientConnection received data, size: " << data.size() );
    MutexLock const lock = LockMutex( *m_mutex );
    if ( data.empty() ) {
        m_complete = true;
        KORVEL_LOG( 60, "SSLClientConnection received empty data: signalling complete" );
        m_signal->Broadcast( lock );
        return 1;
    }
    if ( !m_callback ) {
        KORVEL_LOG( 10, "SSLClientConnection received data with no data callback set" );
        return 1;
    }
    m_dataReceived = true;
    if ( !m_callback( data ) ) {
        return 0;
    }
    m_complete = true;
    KORVEL_LOG( 60, "SSLClientConnection callback signalled complete" );
    m_signal->Broadcast( lock );
    return 1;
}

void SSLClientConnection::Disconnect() {
    m_stream.reset();
    m_connection.Reset();
}

bool SSLClientConnection::IsConnected() const {
    return m_connection.Get() != nullptr;
}

Owned<Certificate*, DisposeByDeleting> SSLClientConnection::GetPeerCertificate() {
    if ( !IsConnected() ) {
        return Owned<Certificate*, DisposeByDeleting>();
    }
    return m_connection->GetSSLPipe().GetPeerCertificate();
}

std::string SSLClientConnection::GetLastErrorText() const {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_lastErrorText;
}
