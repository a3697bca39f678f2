// OpenSSLBIO.cpp - memory BIOs and the copying of bytes between BIOs, sources and sinks.

#include "Cryptosystem/OpenSSL/OpenSSLBIO.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>

#include "Foundation/NumericConversion.h"
#include "Foundation/OctetSink.h"
#include "Foundation/OctetSource.h"

namespace {

std::size_t const PIECE_SIZE = 8192;

}  // namespace

OwnedBIO NewBIO( BIO_METHOD const* method ) {
    OwnedBIO bio( BIO_new( method ) );
    if ( bio.Get() == nullptr ) {
        throw NewBIOFailed();
    }
    return bio;
}

OwnedBIO NewBIORef( Range<std::uint8_t const*> bytes ) {
    static std::uint8_t const nothing = 0;
    void const* data = bytes.empty() ? &nothing : bytes.begin();
    OwnedBIO bio( BIO_new_mem_buf( data, Narrow<int>( bytes.size() ) ) );
    if ( bio.Get() == nullptr ) {
        throw NewBIOFailed();
    }
    return bio;
}

unsigned WriteBIO( BIO* bio, OctetSink& sink ) {
    std::uint8_t buffer[PIECE_SIZE];
    unsigned total = 0;
    for ( ;; ) {
        int count = BIO_read( bio, buffer, static_cast<int>( sizeof buffer ) );
        if ( count <= 0 ) {
            break;
        }
        sink.Write( Range<std::uint8_t const*>( buffer, buffer + count ) );
        total += static_cast<unsigned>( count );
    }
    // The BIO may have held a private key.
    OPENSSL_cleanse( buffer, sizeof buffer );
    return total;
}

unsigned WriteToBIO( OctetSource& source, BIO* bio ) {
    std::uint8_t buffer[PIECE_SIZE];
    unsigned total = 0;
    while ( !source.exhausted ) {
        std::size_t count = source.ReadSome( Range<std::uint8_t*>( buffer, buffer + PIECE_SIZE ) );
        if ( count == 0 ) {
            continue;
        }
        if ( BIO_write( bio, buffer, static_cast<int>( count ) ) != static_cast<int>( count ) ) {
            throw OpenSSLError( "Failed to write to BIO" );
        }
        total += static_cast<unsigned>( count );
    }
    return total;
}
