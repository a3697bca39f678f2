// OpenSSLRandom.cpp - RAND_bytes behind the cryptosystem's random operations.

#include "Cryptosystem/OpenSSL/OpenSSLRandom.h"

#include <openssl/rand.h>

#include <cstring>

#include "Foundation/NumericConversion.h"

unsigned int OpenSSLRandom::GenerateWord32() {
    unsigned char bytes[sizeof( unsigned int )];
    if ( RAND_bytes( bytes, sizeof bytes ) != 1 ) {
        throw RandBytesFailed();
    }
    unsigned int word;
    std::memcpy( &word, bytes, sizeof word );
    return word;
}

void OpenSSLRandom::GenerateRandomBytes( SplitRange<unsigned char*> range ) {
    Range<unsigned char*> aft = range.Aft();
    if ( aft.empty() ) {
        return;
    }
    int count = Narrow<int>( static_cast<unsigned long>( aft.size() ) );
    // OpenSSL 3 may also return -1 (no generator available): only 1 is success.
    if ( RAND_bytes( aft.begin(), count ) != 1 ) {
        throw RandBytesFailed();
    }
}
