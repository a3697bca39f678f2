// SSLPipeFuzz.cpp - fuzz target of the TLS pipe. The first octet chooses the use of the rest:
//  - 0 to 127: a stranger's bytes, cut into pieces of (octet % 64 + 1) bytes, reach a server's pipe
//    (octet below 64) or a client's that has sent its hello. Nothing reaches the clear side but the
//    end of the connection, and a closed pipe stays closed.
//  - 128 to 255: two pipes joined in memory shake hands; the client then sends the input after
//    the fourth octet as clear writes of (octet % 64 + 1) bytes, which reach the server in pieces
//    of (fourth octet * 16 + 1) bytes. Octets two and three name a byte of those to corrupt,
//    65535 none. The server's clear side must get exactly what was sent, or after a corruption a
//    beginning of it and never other bytes.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/SSLConnection.h"
#include "Cryptosystem/SSLContext.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Foundation/OctetRangeSource.h"
#include "Network/SSLPipe.h"
#include "Network/Tests/NullEndpoint.h"
#include "Runtime/Clock.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

// The clear side: what arrived and how often the end was told.
class ClearSide : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        if ( data.empty() ) {
            ++ends;
        } else {
            received.insert( received.end(), data.begin(), data.end() );
        }
        return 0;
    }

    Bytes received;
    int ends = 0;
};

std::string Pem( int ( *write )( BIO*, void const* ), void const* object ) {
    BIO* const bio = BIO_new( BIO_s_mem() );
    Require( bio != nullptr && write( bio, object ) == 1 );
    char* text = nullptr;
    long const length = BIO_get_mem_data( bio, &text );
    std::string pem( text, std::size_t( length ) );
    BIO_free( bio );
    return pem;
}

int WriteKey( BIO* bio, void const* key ) {
    return PEM_write_bio_PrivateKey( bio, static_cast<EVP_PKEY*>( const_cast<void*>( key ) ),
                                     nullptr, nullptr, 0, nullptr, nullptr );
}

int WriteCertificate( BIO* bio, void const* certificate ) {
    return PEM_write_bio_X509( bio, static_cast<X509*>( const_cast<void*>( certificate ) ) );
}

// A P-256 key and a self-signed certificate for it, made once in memory.
struct Identity {
    Identity() {
        EVP_PKEY* const key = EVP_EC_gen( "P-256" );
        X509* const certificate = X509_new();
        Require( key != nullptr && certificate != nullptr );
        X509_set_version( certificate, 2 );
        ASN1_INTEGER_set( X509_get_serialNumber( certificate ), 1 );
        X509_gmtime_adj( X509_getm_notBefore( certificate ), -3600 );
        X509_gmtime_adj( X509_getm_notAfter( certificate ), 3600L * 24 * 365 );
        X509_NAME* const name = X509_get_subject_name( certificate );
        X509_NAME_add_entry_by_txt( name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<unsigned char const*>( "pipe.example" ), -1,
                                    -1, 0 );
        X509_set_issuer_name( certificate, name );
        X509_set_pubkey( certificate, key );
        Require( X509_sign( certificate, key, EVP_sha256() ) > 0 );
        keyPem = Pem( &WriteKey, key );
        certificatePem = Pem( &WriteCertificate, certificate );
        X509_free( certificate );
        EVP_PKEY_free( key );
    }

    std::string keyPem;
    std::string certificatePem;
};

Range<std::uint8_t const*> AsBytes( std::string const& text ) {
    auto const* p = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( p, p + text.size() );
}

struct Contexts {
    Contexts() {
        Identity const identity;
        Cryptosystem const& crypto = *KorvelCryptosystem();
        OctetRangeSource keySource( AsBytes( identity.keyPem ) );
        std::unique_ptr<PrivateKey> const key(
            crypto.NewPrivateKey( keySource, Range<std::uint8_t const*>() ) );
        OctetRangeSource chainSource( AsBytes( identity.certificatePem ) );
        std::unique_ptr<CertificateCollection> const chain(
            crypto.NewCertificateCollection( chainSource ) );
        OctetRangeSource trustSource( AsBytes( identity.certificatePem ) );
        std::unique_ptr<Certificate> const trusted( crypto.NewCertificate( trustSource ) );
        SSLContextConfiguration serverConfiguration;
        serverConfiguration.SetIdentity( *key, *chain );
        SSLContextConfiguration clientConfiguration;
        clientConfiguration.AddTrustedCertificate( *trusted );
        server.reset( crypto.NewSSLContext( serverConfiguration, false ) );
        client.reset( crypto.NewSSLContext( clientConfiguration, true ) );
    }

    std::shared_ptr<SSLContext> server;
    std::shared_ptr<SSLContext> client;
};

Contexts& TheContexts() {
    static bool const started = InitializeCryptosystemNoFIPS();
    (void)started;
    static Contexts contexts;
    return contexts;
}

struct Side {
    Side( Posix::ThreadModel& threadModel, std::shared_ptr<SSLContext> context )
        : stream( std::make_shared<SSLPipeStream>(
              clock, threadModel, clear, std::move( context ) ) ) {}

    CStandardClock clock;
    std::shared_ptr<ClearSide> clear = std::make_shared<ClearSide>();
    std::shared_ptr<SSLPipeStream> stream;
    CollectingEndpoint wire;  // what this side sent
};

// Hands what each side sent to the other until neither sends more; false when a side ended.
bool Pump( Side& client, Side& server ) {
    bool open = true;
    Bytes delivery;
    while ( open && ( !client.wire.bytes.empty() || !server.wire.bytes.empty() ) ) {
        delivery.swap( client.wire.bytes );
        if ( !delivery.empty() ) {
            open = server.stream->Receive( AllAsArray( delivery ), server.wire, nullptr ) == 0;
            delivery.clear();
        }
        delivery.swap( server.wire.bytes );
        if ( open && !delivery.empty() ) {
            open = client.stream->Receive( AllAsArray( delivery ), client.wire, nullptr ) == 0;
            delivery.clear();
        }
    }
    return open;
}

void Stranger( bool toServer, std::size_t piece, std::uint8_t const* p, std::uint8_t const* end ) {
    static Posix::ThreadModel threadModel;
    Contexts& contexts = TheContexts();
    Side side( threadModel, toServer ? contexts.server : contexts.client );
    if ( !toServer ) {
        SSLPipe& pipe = *side.stream->GetPipe();
        pipe.SetSSLConnection(
            Owned<SSLConnection*, DisposeByDeleting>( contexts.client->NewSSLConnection() ) );
        pipe.GetConnection().Connect();
        pipe.WritePendingSSLData( side.wire );
    }
    bool closed = false;
    while ( p != end ) {
        std::uint8_t const* const next = std::size_t( end - p ) < piece ? end : p + piece;
        int const result =
            side.stream->Receive( Range<std::uint8_t const*>( p, next ), side.wire, nullptr );
        Require( !closed || result != 0 );
        closed = result != 0;
        p = next;
    }
    Require( side.clear->received.empty() );
    Require( side.clear->ends == ( closed ? 1 : 0 ) );
}

void Exchange( std::size_t piece,
               std::size_t delivery,
               std::size_t corrupt,
               std::uint8_t const* p,
               std::uint8_t const* end ) {
    static Posix::ThreadModel threadModel;
    Contexts& contexts = TheContexts();
    Side client( threadModel, contexts.client );
    Side server( threadModel, contexts.server );
    SSLPipe& pipe = *client.stream->GetPipe();
    pipe.SetSSLConnection(
        Owned<SSLConnection*, DisposeByDeleting>( contexts.client->NewSSLConnection() ) );
    pipe.GetConnection().Connect();
    pipe.WritePendingSSLData( client.wire );
    Require( Pump( client, server ) );
    Require( pipe.GetConnection().Connect() );

    Bytes const sent( p, end );
    SSLPipeEndpoint endpoint( client.wire, client.stream->GetPipe() );
    for ( std::size_t at = 0; at < sent.size(); at += piece ) {
        std::size_t const next = at + piece < sent.size() ? at + piece : sent.size();
        endpoint.Send( Range<std::uint8_t const*>( sent.data() + at, sent.data() + next ) );
    }
    Bytes wire;
    wire.swap( client.wire.bytes );
    bool const corrupted = corrupt < wire.size();
    if ( corrupted ) {
        wire[corrupt] ^= 0x01;
    }
    for ( std::size_t at = 0; at < wire.size(); at += delivery ) {
        std::size_t const next = at + delivery < wire.size() ? at + delivery : wire.size();
        if ( server.stream->Receive(
                 Range<std::uint8_t const*>( wire.data() + at, wire.data() + next ), server.wire,
                 nullptr ) != 0 ) {
            break;
        }
    }
    Bytes const& received = server.clear->received;
    if ( corrupted ) {
        Require( received.size() <= sent.size() &&
                 std::equal( received.begin(), received.end(), sent.begin() ) );
    } else {
        Require( received == sent );
        Require( server.clear->ends == 0 );
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    if ( size < 1 ) {
        return 0;
    }
    std::size_t const piece = data[0] % 64 + 1;
    if ( data[0] < 128 ) {
        Stranger( data[0] < 64, piece, data + 1, data + size );
        return 0;
    }
    if ( size < 4 ) {
        return 0;
    }
    std::size_t const corrupt = std::size_t( data[1] ) << 8 | data[2];
    Exchange( piece, data[3] * 16u + 1, corrupt == 0xFFFF ? ~std::size_t( 0 ) : corrupt, data + 4,
              data + size );
    return 0;
}
