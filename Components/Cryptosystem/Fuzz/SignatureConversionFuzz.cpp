// SignatureConversionFuzz.cpp - the fixed-width and DER forms of ECDSA signatures from peers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Cryptosystem/OpenSSL/OpenSSLSignature.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    Range<std::uint8_t const*> input( data, data + size );
    std::vector<std::uint8_t> fixed( SignatureConversion::FIXED_WIDTH_SIGNATURE_SIZE );
    if ( SignatureConversion::ConvertOpenSSLSigToCryptoPPSig( AllAsArray( fixed ), input ) ) {
        SignatureConversion::ConvertCryptoPPSigToOpenSSLSig( AllAsArray( std::as_const( fixed ) ) );
    }
    if ( size == SignatureConversion::FIXED_WIDTH_SIGNATURE_SIZE ) {
        SignatureConversion::ConvertCryptoPPSigToOpenSSLSig( input );
    }
    return 0;
}
