// KeyReadingFuzz.cpp - public and private keys and bit strings read from files and peers.

#include <cstddef>
#include <cstdint>

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Foundation/OctetRangeSource.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    Range<std::uint8_t const*> input( data, data + size );
    try {
        OctetRangeSource source( input );
        OpenSSLPublicKey key( source );
    } catch ( BasicException const& ) {
    }
    try {
        OctetRangeSource source( input );
        OpenSSLPrivateKey key( source, EmptyOctetRange() );
    } catch ( BasicException const& ) {
    }
    try {
        OctetRangeSource source( input );
        std::uint8_t const password[] = { 'p', 'w' };
        OpenSSLPrivateKey key( source, Range<std::uint8_t const*>( password, password + 2 ) );
    } catch ( BasicException const& ) {
    }
    try {
        DecodeASN1BitString( input );
    } catch ( BasicException const& ) {
    }
    return 0;
}
