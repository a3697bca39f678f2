// OpenSSLSSLConnection.cpp - a TLS connection over an OpenSSL SSL object with two memory BIOs.

#include "Cryptosystem/OpenSSL/OpenSSLSSLConnection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLContext.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLSession.h"
#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"

int const OpenSSLSSLConnection::kInstanceIndex =
    SSL_get_ex_new_index( 0,
                          const_cast<char*>( "Korvel: OpenSSLSSLConnection::kInstanceIndex" ),
                          nullptr,
                          nullptr,
                          nullptr );

OpenSSLSSLConnection::OpenSSLSSLConnection( SSL_CTX* sslContextPtr, bool isClient )
    : m_ssl( nullptr ), m_writeBIO( nullptr ), m_isClientConnection( isClient ) {
    KORVEL_ASSERT( sslContextPtr != nullptr );
    ERR_clear_error();
    m_ssl = SSL_new( sslContextPtr );
    if ( m_ssl == nullptr ) {
        throw OpenSSLError( "Failed to create new SSL object" );
    }
    if ( SSL_set_ex_data( m_ssl, kInstanceIndex, this ) != 1 ) {
        SSL_free( m_ssl );
        throw OpenSSLError( "Failed to set SSL instance pointer" );
    }
    BIO* readBIO = BIO_new( BIO_s_mem() );
    BIO* writeBIO = BIO_new( BIO_s_mem() );
    if ( readBIO == nullptr || writeBIO == nullptr ) {
        BIO_free( readBIO );
        BIO_free( writeBIO );
        SSL_free( m_ssl );
        throw OpenSSLError( "Failed to create memory BIO" );
    }
    SSL_set_bio( m_ssl, readBIO, writeBIO );
    m_writeBIO = writeBIO;
    // A write the library could not finish is retried from the queue's copy of the bytes.
    SSL_set_mode( m_ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER );
    if ( isClient ) {
        SSL_set_connect_state( m_ssl );
    } else {
        SSL_set_accept_state( m_ssl );
    }
}

OpenSSLSSLConnection::~OpenSSLSSLConnection() {
    SSL_set_ex_data( m_ssl, kInstanceIndex, nullptr );
    m_pending.clear();
    SSL_free( m_ssl );
}

SSLResult OpenSSLSSLConnection::ResultOfFailure( int ret ) const {
    int const code = SSL_get_error( m_ssl, ret );
    switch ( code ) {
    case SSL_ERROR_NONE:
        return SSLResult::NoError;
    case SSL_ERROR_WANT_READ:
        return SSLResult::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return SSLResult::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return SSLResult::Closed;
    default:
        throw SSLReadWriteError( OpenSSLErrors::GetErrorString(), code );
    }
}

bool OpenSSLSSLConnection::Connect() {
    m_startedHandshake = true;
    ERR_clear_error();
    int const ret = SSL_connect( m_ssl );
    int const code = SSL_get_error( m_ssl, ret );
    switch ( code ) {
    case SSL_ERROR_NONE:
        return true;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return false;
    default:
        throw SSLReadWriteError( OpenSSLErrors::GetErrorString(), code );
    }
}

SSLResult OpenSSLSSLConnection::SubmitIncomingEncodedData( Range<std::uint8_t const*> bytes ) {
    ERR_clear_error();
    std::size_t offset = 0;
    while ( offset < bytes.size() ) {
        std::size_t written = 0;
        if ( BIO_write_ex( SSL_get_rbio( m_ssl ), bytes.begin() + offset, bytes.size() - offset,
                           &written ) != 1 ) {
            throw OpenSSLError( "SSL BIO Write Failed" );
        }
        offset += written;
    }
    return SSLResult::Success;
}

SSLResult OpenSSLSSLConnection::ReadIncomingClearData( SplitRange<std::uint8_t*>& buffer ) {
    ERR_clear_error();
    Range<std::uint8_t*> const aft = buffer.Aft();
    unsigned int const room = Narrow<unsigned int>( aft.size() );
    std::size_t got = 0;
    if ( SSL_read_ex( m_ssl, aft.begin(), room, &got ) == 1 && got > 0 ) {
        buffer.Advance( got );
        return SSLResult::Success;
    }
    return ResultOfFailure( 0 );
}

SSLResult OpenSSLSSLConnection::SubmitOutgoingClearData( Range<std::uint8_t const*> bytes ) {
    std::size_t const backlog = m_pendingBytes + BIO_ctrl_pending( m_writeBIO );
    if ( bytes.size() > m_pendingOutputLimit || backlog > m_pendingOutputLimit - bytes.size() ) {
        throw PendingOutputLimitExceeded( "Pending output of " + std::to_string( backlog ) +
                                          " bytes and " + std::to_string( bytes.size() ) +
                                          " more would exceed the limit of " +
                                          std::to_string( m_pendingOutputLimit ) + " bytes" );
    }
    if ( bytes.empty() ) {
        return DoPendingSends();
    }
    if ( m_pending.empty() ) {
        // Nothing queued before these bytes: they are written from the caller's buffer, and only
        // what the library cannot take yet is copied into the queue.
        ERR_clear_error();
        std::size_t done = 0;
        int const written = SSL_write_ex( m_ssl, bytes.begin(), bytes.size(), &done );
        if ( written == 1 && done == bytes.size() ) {
            return SSLResult::Success;
        }
        m_pending.push_back(
            PendingSend{ 0, std::vector<std::uint8_t>( bytes.begin() + done, bytes.end() ) } );
        m_pendingBytes += bytes.size() - done;
        return written == 1 ? DoPendingSends() : ResultOfFailure( 0 );
    }
    m_pending.push_back(
        PendingSend{ 0, std::vector<std::uint8_t>( bytes.begin(), bytes.end() ) } );
    m_pendingBytes += bytes.size();
    return DoPendingSends();
}

SSLResult OpenSSLSSLConnection::DoPendingSends() {
    ERR_clear_error();
    while ( !m_pending.empty() ) {
        PendingSend& entry = m_pending.front();
        std::size_t done = 0;
        if ( SSL_write_ex( m_ssl, entry.bytes.data() + entry.written,
                           entry.bytes.size() - entry.written, &done ) != 1 ) {
            return ResultOfFailure( 0 );
        }
        entry.written += done;
        m_pendingBytes -= done;
        if ( entry.written == entry.bytes.size() ) {
            m_pending.pop_front();
        }
    }
    return SSLResult::Success;
}

bool OpenSSLSSLConnection::HasOutgoingEncodedData() {
    DoPendingSends();
    return BIO_ctrl_pending( m_writeBIO ) > 0;
}

SSLResult OpenSSLSSLConnection::ReadOutgoingEncodedData( SplitRange<std::uint8_t*>& buffer ) {
    if ( !HasOutgoingEncodedData() ) {
        return SSLResult::Success;
    }
    Range<std::uint8_t*> const aft = buffer.Aft();
    unsigned int const room = Narrow<unsigned int>( aft.size() );
    if ( room == 0 ) {
        return SSLResult::Success;
    }
    std::size_t got = 0;
    if ( BIO_read_ex( m_writeBIO, aft.begin(), room, &got ) != 1 ) {
        throw OpenSSLError( "SSL BIO Read Failed" );
    }
    buffer.Advance( got );
    return SSLResult::Success;
}

bool OpenSSLSSLConnection::HasPendingData() {
    return !m_pending.empty();
}

void OpenSSLSSLConnection::ClearPendingData() {
    m_pending.clear();
    m_pendingBytes = 0;
}

bool OpenSSLSSLConnection::IsPendingShutdown() {
    ERR_clear_error();
    return SSL_get_shutdown( m_ssl ) != 0;
}

SSLResult OpenSSLSSLConnection::Shutdown() {
    try {
        DoPendingSends();
    } catch ( ... ) {
        // The connection is closing; what could not be sent is dropped below.
    }
    ClearPendingData();
    ERR_clear_error();
    int ret = SSL_shutdown( m_ssl );
    if ( ret == 1 ) {
        return SSLResult::Success;
    }
    if ( ret == 0 ) {
        // This side's close notify is queued; see whether the peer's has arrived.
        ret = SSL_shutdown( m_ssl );
        if ( ret == 1 ) {
            return SSLResult::Success;
        }
        if ( ret == 0 ) {
            return SSLResult::Closed;
        }
    }
    return ResultOfFailure( ret );
}

Owned<Certificate*, DisposeByDeleting> OpenSSLSSLConnection::GetPeerCertificate() {
    ERR_clear_error();
    OwnedX509 peer( SSL_get1_peer_certificate( m_ssl ) );
    if ( peer.Get() == nullptr ) {
        return Owned<Certificate*, DisposeByDeleting>();
    }
    return Owned<Certificate*, DisposeByDeleting>( new OpenSSLCertificate( *peer.Get() ) );
}

OwnedSSLSession OpenSSLSSLConnection::GetCurrentSession() const {
    KORVEL_ASSERT( m_startedHandshake );
    return OwnedSSLSession( OpenSSLSSLSession::GetSessionFromSSL( m_ssl ).Release() );
}

void OpenSSLSSLConnection::SetClientSession( SSLSession const& session ) {
    KORVEL_ASSERT( !m_startedHandshake );
    KORVEL_ASSERT( m_isClientConnection );
    auto const* real = dynamic_cast<OpenSSLSSLSession const*>( &session );
    if ( real == nullptr ) {
        throw IncorrectSSLSessionType( "Found type: " + RuntimeTypeName( typeid( session ) ) );
    }
    KORVEL_ASSERT( real->GetSession() != nullptr );
    ERR_clear_error();
    if ( SSL_set_session( m_ssl, real->GetSession() ) != 1 ) {
        throw OpenSSLError( "Failed to set client SSL session" );
    }
}

void OpenSSLSSLConnection::SetClientSession( Range<std::uint8_t const*> encoded ) {
    OpenSSLSSLSession const decoded( encoded );
    SetClientSession( static_cast<SSLSession const&>( decoded ) );
}

bool OpenSSLSSLConnection::IsSessionReused() const {
    return SSL_session_reused( m_ssl ) == 1;
}

// The name is only sent. Whether the peer's certificate carries it is for the context's chain
// validator to judge: no expected host or pinned identity is set on the connection here.
void OpenSSLSSLConnection::SetServerNameIndication( std::string const& name ) const {
    KORVEL_ASSERT( !m_startedHandshake );
    KORVEL_ASSERT( m_isClientConnection );
    ERR_clear_error();
    if ( SSL_set_tlsext_host_name( m_ssl, name.c_str() ) == 0 ) {
        throw OpenSSLError( "Failed to set Server Name Indication to '" + name + "'" );
    }
}
