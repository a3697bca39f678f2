// OpenSSLSSLSession.cpp - TLS sessions over OpenSSL and their DER form.

#include "Cryptosystem/OpenSSL/OpenSSLSSLSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/NumericConversion.h"

void DisposeBySSL_SESSION_free::operator()( SSL_SESSION* session ) const {
    if ( session != nullptr ) {
        SSL_SESSION_free( session );
    }
}

OpenSSLSSLSession::OpenSSLSSLSession( OwnedSSL_SESSION session )
    : m_session( std::move( session ) ) {
    if ( m_session.Get() == nullptr ) {
        throw NoSSLSessionFound();
    }
}

OpenSSLSSLSession::OpenSSLSSLSession( Range<std::uint8_t const*> encoded ) {
    ERR_clear_error();
    unsigned char const* cursor = encoded.begin();
    // d2i takes a long; a count beyond it cannot be a session anyway.
    long const length =
        encoded.size() > static_cast<std::size_t>( std::numeric_limits<long>::max() )
            ? 0
            : static_cast<long>( encoded.size() );
    m_session.Reset( length == 0 ? nullptr : d2i_SSL_SESSION( nullptr, &cursor, length ) );
    if ( m_session.Get() == nullptr ) {
        throw OpenSSLError( "Failed to decode" );
    }
}

Owned<OpenSSLSSLSession*, DisposeByDeleting> OpenSSLSSLSession::GetSessionFromSSL(
    SSL* connection ) {
    OwnedSSL_SESSION session( SSL_get1_session( connection ) );
    if ( session.Get() == nullptr ) {
        return Owned<OpenSSLSSLSession*, DisposeByDeleting>();
    }
    return Owned<OpenSSLSSLSession*, DisposeByDeleting>(
        new OpenSSLSSLSession( std::move( session ) ) );
}

Range<std::uint8_t const*> OpenSSLSSLSession::GetSessionID() const {
    unsigned int length = 0;
    unsigned char const* id = SSL_SESSION_get_id( m_session.Get(), &length );
    return Range<std::uint8_t const*>( id, id + length );
}

OwnedCryptoLibraryString OpenSSLSSLSession::Encode() const {
    ERR_clear_error();
    int const length = i2d_SSL_SESSION( m_session.Get(), nullptr );
    if ( length == 0 ) {
        return OwnedCryptoLibraryString( new CryptoLibraryString( std::string() ) );
    }
    if ( length < 0 ) {
        throw OpenSSLError( "Failed to calculate length: returned " + std::to_string( length ) );
    }
    // The encoding carries the master secret: the working buffer is wiped when it goes.
    ZeroingData buffer( static_cast<std::size_t>( length ), 0 );
    unsigned char* out = buffer.data();
    int const written = i2d_SSL_SESSION( m_session.Get(), &out );
    if ( written < 1 ) {
        throw OpenSSLError( "Failed to encode: returned " + std::to_string( written ) );
    }
    return OwnedCryptoLibraryString( new CryptoLibraryString( std::string(
        reinterpret_cast<char const*>( buffer.data() ),
        std::min<std::size_t>( buffer.size(), static_cast<std::size_t>( written ) ) ) ) );
}
