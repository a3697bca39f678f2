// OpenSSLSerialization.cpp - DER encoding of OpenSSL objects through their i2d functions.

#include "Cryptosystem/OpenSSL/OpenSSLSerialization.h"

#include <openssl/asn1.h>

#include <string>
#include <vector>

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"

namespace OpenSSLSerialization {

OwnedASN1String EncodeWith( std::function<int( unsigned char** )> const& encode,
                            char const* failureText ) {
    int length = encode( nullptr );
    if ( length == 0 ) {
        return NewASN1OctetString();
    }
    if ( length < 0 ) {
        throw OpenSSLError( "Failed to calculate length: returned " + std::to_string( length ) );
    }
    std::vector<unsigned char> buffer( static_cast<std::size_t>( length ), 0 );
    unsigned char* out = buffer.data();
    int written = encode( &out );
    if ( written < 1 ) {
        throw OpenSSLError( failureText + std::to_string( written ) );
    }
    return NewASN1OctetString( Range<std::uint8_t const*>(
        buffer.data(), buffer.data() + std::min<std::size_t>( buffer.size(), written ) ) );
}

OwnedCryptoLibraryString ToCryptoLibraryString( ASN1_STRING* string ) {
    return OwnedCryptoLibraryString( new CryptoLibraryString( ASN1StringToString( string ) ) );
}

}  // namespace OpenSSLSerialization
