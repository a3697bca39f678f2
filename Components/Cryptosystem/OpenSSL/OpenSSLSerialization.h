// OpenSSLSerialization.h - DER encoding of OpenSSL objects through their i2d functions.

#pragma once

#include <functional>

#include "Cryptosystem/OpenSSL/OpenSSLDisposers.h"
#include "Runtime/Cryptosystem.h"

using OwnedASN1String = Owned<ASN1_STRING*, DisposeByASN1_STRING_free>;

namespace OpenSSLSerialization {

// Calls encode once without a buffer to learn the length, then into a zeroed buffer of that
// length, and returns the bytes as an octet string (empty for length 0). A negative length
// throws OpenSSLError "Failed to calculate length: returned N"; a second call below 1 throws
// OpenSSLError with failureText followed by the value.
OwnedASN1String EncodeWith( std::function<int( unsigned char** )> const& encode,
                            char const* failureText );

// The DER made by an i2d_ function, as an octet string.
template <typename T, typename Encode>
OwnedASN1String ASN1Encode( T* object, Encode encode ) {
    return EncodeWith( [&]( unsigned char** out ) { return encode( object, out ); },
                       "Failed to encode: returned " );
}

// The bytes of the octet string as a CryptoLibraryString.
OwnedCryptoLibraryString ToCryptoLibraryString( ASN1_STRING* string );

template <typename T, typename Encode>
OwnedCryptoLibraryString ASN1EncodeToString( T* object, Encode encode ) {
    OwnedASN1String encoded = ASN1Encode( object, encode );
    return ToCryptoLibraryString( encoded.Get() );
}

}  // namespace OpenSSLSerialization
