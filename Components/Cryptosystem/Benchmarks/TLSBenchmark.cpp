// TLSBenchmark.cpp - full and resumed handshakes and bulk transfer between two memory-buffer TLS
// connections, against the same work done by bare OpenSSL SSL objects over memory BIOs.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "Cryptosystem/Tests/TLSTestSupport.h"

using namespace TLSTest;

namespace {

constexpr std::size_t kRecordBytes = 1024 * 1024;

enum KeyType { kECDSA = 0, kRSA = 1 };

// ---- The baseline: OpenSSL's own objects configured as the contexts configure theirs. ----

X509* ReadX509( std::string const& name ) {
    std::string const text = Files().Read( name );
    BIO* bio = BIO_new_mem_buf( text.data(), static_cast<int>( text.size() ) );
    X509* x509 = PEM_read_bio_X509( bio, nullptr, nullptr, nullptr );
    BIO_free( bio );
    return x509;
}

EVP_PKEY* ReadKey( std::string const& name ) {
    std::string const text = Files().Read( name );
    BIO* bio = BIO_new_mem_buf( text.data(), static_cast<int>( text.size() ) );
    EVP_PKEY* key = PEM_read_bio_PrivateKey( bio, nullptr, nullptr, nullptr );
    BIO_free( bio );
    return key;
}

SSL_CTX* RawContext( bool isClient, KeyType type ) {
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

SSL* RawConnection( SSL_CTX* context, bool isClient ) {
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
std::size_t RawMove( SSL* from, SSL* to, std::vector<unsigned char>& buffer ) {
    std::size_t moved = 0;
    std::size_t got = 0;
    while ( BIO_read_ex( SSL_get_wbio( from ), buffer.data(), buffer.size(), &got ) == 1 ) {
        std::size_t written = 0;
        BIO_write_ex( SSL_get_rbio( to ), buffer.data(), got, &written );
        moved += got;
    }
    return moved;
}

std::size_t RawDrain( SSL* ssl, std::vector<unsigned char>& buffer ) {
    std::size_t total = 0;
    std::size_t got = 0;
    while ( SSL_read_ex( ssl, buffer.data(), buffer.size(), &got ) == 1 ) {
        total += got;
    }
    return total;
}

bool RawHandshake( SSL* client, SSL* server, std::vector<unsigned char>& buffer ) {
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

void RawClose( SSL* client, SSL* server, std::vector<unsigned char>& buffer ) {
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

void RawHandshakes( benchmark::State& state, bool resume ) {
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

void BM_RawFullHandshake( benchmark::State& state ) {
    RawHandshakes( state, false );
}

void BM_RawResumedHandshake( benchmark::State& state ) {
    RawHandshakes( state, true );
}

void BM_RawBulk( benchmark::State& state ) {
    RawContexts contexts( kECDSA );
    std::vector<unsigned char> buffer( 64 * 1024 );
    SSL* client = RawConnection( contexts.client, true );
    SSL* server = RawConnection( contexts.server, false );
    RawHandshake( client, server, buffer );
    std::vector<unsigned char> const record( kRecordBytes, 'b' );
    for ( auto _ : state ) {
        std::size_t written = 0;
        SSL_write_ex( client, record.data(), record.size(), &written );
        RawMove( client, server, buffer );
        if ( RawDrain( server, buffer ) != kRecordBytes ) {
            state.SkipWithError( "short transfer" );
        }
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * kRecordBytes ) );
    SSL_free( client );
    SSL_free( server );
}

// ---- The same through the memory-buffer connections. ----

struct Contexts {
    explicit Contexts( KeyType type ) {
        InstallCryptosystem();
        client = NewContext( ClientConfiguration(), true );
        server = NewContext( ServerConfiguration( type == kRSA ), false );
    }

    std::unique_ptr<SSLContext> client;
    std::unique_ptr<SSLContext> server;
};

void Handshakes( benchmark::State& state, bool resume ) {
    Contexts contexts( static_cast<KeyType>( state.range( 0 ) ) );
    OwnedSSLSession session;
    for ( auto _ : state ) {
        Pair pair( *contexts.client, *contexts.server );
        if ( resume && session.Get() != nullptr ) {
            pair.client->SetClientSession( *session );
        }
        if ( !Handshake( *pair.client, *pair.server ) ||
             ( session.Get() != nullptr && !pair.client->IsSessionReused() ) ) {
            state.SkipWithError( "handshake failed" );
        }
        if ( resume && session.Get() == nullptr ) {
            session = pair.client->GetCurrentSession();
        }
        Close( *pair.client, *pair.server );
    }
}

void BM_FullHandshake( benchmark::State& state ) {
    Handshakes( state, false );
}

void BM_ResumedHandshake( benchmark::State& state ) {
    Handshakes( state, true );
}

void BM_Bulk( benchmark::State& state ) {
    Contexts contexts( kECDSA );
    Pair pair( *contexts.client, *contexts.server );
    Handshake( *pair.client, *pair.server );
    std::vector<std::uint8_t> const record( kRecordBytes, 'b' );
    std::vector<std::uint8_t> buffer( 64 * 1024 );
    for ( auto _ : state ) {
        pair.client->SubmitOutgoingClearData( AllAsArray( record ) );
        while ( pair.client->HasOutgoingEncodedData() ) {
            SplitRange<std::uint8_t*> range( AllAsArray( buffer ) );
            pair.client->ReadOutgoingEncodedData( range );
            pair.server->SubmitIncomingEncodedData( range.Fore() );
        }
        std::size_t received = 0;
        for ( ;; ) {
            SplitRange<std::uint8_t*> range( AllAsArray( buffer ) );
            if ( pair.server->ReadIncomingClearData( range ) != SSLResult::Success ) {
                break;
            }
            received += range.Fore().size();
        }
        if ( received != kRecordBytes ) {
            state.SkipWithError( "short transfer" );
        }
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * kRecordBytes ) );
}

}  // namespace

// Argument: 0 for ECDHE-ECDSA with a P-256 key, 1 for ECDHE-RSA with an RSA-2048 key.
BENCHMARK( BM_RawFullHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_FullHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_RawResumedHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_ResumedHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_RawBulk )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_Bulk )->Unit( benchmark::kMicrosecond );
