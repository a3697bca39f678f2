// RawTLSSupport.h - bare OpenSSL SSL objects over memory BIOs, configured as the system's test
// contexts configure theirs: the baseline of the TLS benchmarks.

#pragma once

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Cryptosystem/Tests/TLSTestSupport.h"

namespace TLSTest {

enum KeyType { kECDSA = 0, kRSA = 1 };

inline X509* ReadX509( std::string const& name ) {
    std::string const text = Files().Read( name );
    BIO* bio = BIO_new_mem_buf( text.data(), static_cast<int>( text.size() ) );
    X509* x509 = PEM_read_bio_X509( bio, nullptr, nullptr, nullptr );
    BIO_free( bio );
    return x509;
}

inline EVP_PKEY* ReadKey( std::string const& name ) {
    std::string const text = Files().Read( name );
    BIO* bio = BIO_new_mem_buf( text.data(), static_cast<int>( text.size() ) );
    EVP_PKEY* key = PEM_read_bio_PrivateKey( bio, nullptr, nullptr, nullptr );
    BIO_free( bio );
    return key;
}

inline SSL_CTX* RawContext( bool isClient, KeyType type ) {
    SSL_CTX* context = SSL_CTX_new( isClient ? TLS_client_method() : TLS_server_method() );
    SSL_CTX_set_min_proto_version( context, TLS1_2_VERSION );
    SSL_CTX_set_max_proto_version( context, TLS1_2_VERSION );
    SSL_CTX_set_cipher_list( context, kDefaultSSLCipherSuite );
    SSL_CTX_set_session_id_context( context, reinterpret_cast<unsigned char const*>( "KORVEL_SSL" ),
                                    10 );
    if ( isClient ) {
        X509_STORE* store = SSL_CTX_get_cert_store( context );
        for ( char const* name : { "root.pem", "rsa.pem" } ) {
            X509* x509 = ReadX509( name );
            X509_STORE_add_cert( store, x509 );
            X509_free( x509 );
        }
        SSL_CTX_set_verify( context, SSL_VERIFY_PEER, nullptr );
        SSL_CTX_set_session_cache_mode( context, SSL_SESS_CACHE_CLIENT );
    } else {
        std::string const certificate = type == kRSA ? "rsa.pem" : "leaf.pem";
        X509* x509 = ReadX509( certificate );
        EVP_PKEY* key = ReadKey( type == kRSA ? "rsa.key" : "leaf.key" );
        SSL_CTX_use_certificate( context, x509 );
        SSL_CTX_use_PrivateKey( context, key );
        if ( type == kECDSA ) {
            SSL_CTX_add_extra_chain_cert( context, ReadX509( "intermediate.pem" ) );
        }
        X509_free( x509 );
        EVP_PKEY_free( key );
    }
    return context;
}

inline SSL* RawConnection( SSL_CTX* context, bool isClient ) {
    SSL* ssl = SSL_new( context );
    SSL_set_bio( ssl, BIO_new( BIO_s_mem() ), BIO_new( BIO_s_mem() ) );
    if ( isClient ) {
        SSL_set_connect_state( ssl );
    } else {
        SSL_set_accept_state( ssl );
    }
    return ssl;
}

// Copies what one side wrote into the other's read BIO through a 64 KiB buffer.
inline std::size_t RawMove( SSL* from, SSL* to, std::vector<unsigned char>& buffer ) {
    std::size_t moved = 0;
    std::size_t got = 0;
    while ( BIO_read_ex( SSL_get_wbio( from ), buffer.data(), buffer.size(), &got ) == 1 ) {
        std::size_t written = 0;
        BIO_write_ex( SSL_get_rbio( to ), buffer.data(), got, &written );
        moved += got;
    }
    return moved;
}

inline std::size_t RawDrain( SSL* ssl, std::vector<unsigned char>& buffer ) {
    std::size_t total = 0;
    std::size_t got = 0;
    while ( SSL_read_ex( ssl, buffer.data(), buffer.size(), &got ) == 1 ) {
        total += got;
    }
    return total;
}

inline bool RawHandshake( SSL* client, SSL* server, std::vector<unsigned char>& buffer ) {
    for ( int round = 0; round < 8; ++round ) {
        int const done = SSL_do_handshake( client );
        std::size_t moved = RawMove( client, server, buffer );
        SSL_do_handshake( server );
        moved += RawMove( server, client, buffer );
        if ( done == 1 && moved == 0 ) {
            return true;
        }
    }
    return false;
}

inline void RawClose( SSL* client, SSL* server, std::vector<unsigned char>& buffer ) {
    SSL_shutdown( client );
    RawMove( client, server, buffer );
    RawDrain( server, buffer );
    SSL_shutdown( server );
    RawMove( server, client, buffer );
    SSL_shutdown( client );
}

struct RawContexts {
    explicit RawContexts( KeyType type )
        : client( RawContext( true, type ) ), server( RawContext( false, type ) ) {}

    ~RawContexts() {
        SSL_CTX_free( client );
        SSL_CTX_free( server );
    }

    SSL_CTX* client;
    SSL_CTX* server;
};

// Full handshakes of fresh connections, or with resume, every one after the first resuming the
// first one's session; the key type is the benchmark's first argument.
inline void RunRawHandshakes( benchmark::State& state, bool resume ) {
    RawContexts contexts( static_cast<KeyType>( state.range( 0 ) ) );
    std::vector<unsigned char> buffer( 64 * 1024 );
    SSL_SESSION* session = nullptr;
    for ( auto _ : state ) {
        SSL* client = RawConnection( contexts.client, true );
        SSL* server = RawConnection( contexts.server, false );
        if ( resume && session != nullptr ) {
            SSL_set_session( client, session );
        }
        if ( !RawHandshake( client, server, buffer ) ||
             ( session != nullptr && !SSL_session_reused( client ) ) ) {
            state.SkipWithError( "handshake failed" );
        }
        if ( resume && session == nullptr ) {
            session = SSL_get1_session( client );
        }
        RawClose( client, server, buffer );
        SSL_free( client );
        SSL_free( server );
    }
    SSL_SESSION_free( session );
}

// Writes of the size from client to server of one connected pair, each read off in full.
inline void RunRawWrites( benchmark::State& state, std::size_t size ) {
    RawContexts contexts( kECDSA );
    std::vector<unsigned char> buffer( 64 * 1024 );
    SSL* client = RawConnection( contexts.client, true );
    SSL* server = RawConnection( contexts.server, false );
    RawHandshake( client, server, buffer );
    std::vector<unsigned char> const write( size, 'b' );
    for ( auto _ : state ) {
        std::size_t written = 0;
        SSL_write_ex( client, write.data(), write.size(), &written );
        RawMove( client, server, buffer );
        if ( RawDrain( server, buffer ) != size ) {
            state.SkipWithError( "short transfer" );
        }
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * size ) );
    SSL_free( client );
    SSL_free( server );
}

}  // namespace TLSTest
