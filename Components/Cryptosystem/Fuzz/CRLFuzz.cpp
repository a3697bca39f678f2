// CRLFuzz.cpp - revocation lists and distribution points read from any bytes, with everything
// a reader of a downloaded list looks at.

#include <openssl/err.h>

#include <cstddef>
#include <cstdint>

#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/StringSink.h"

extern "C" int LLVMFuzzerTestOneInput( std::uint8_t const* data, std::size_t size ) {
    static OpenSSLCryptosystem cryptosystem;
    Range<std::uint8_t const*> bytes( data, data + size );
    try {
        OctetRangeSource source( bytes );
        OpenSSLCRL crl( source );
        crl.GetIssuer().MakeString();
        crl.GetRevokedCount();
        crl.GetLastUpdate();
        crl.GetNextUpdate();
        try {
            crl.GetCRLNumber();
        } catch ( NumericConversionError<unsigned, long> const& ) {
        }
        for ( unsigned i = 0; i < crl.GetExtensionCount(); ++i ) {
            crl.GetExtension( i ).MakeStringValue();
            crl.GetExtension( i ).IsCritical();
        }
        crl.HasExtension( "crlNumber" );
        StringSink der;
        crl.WriteX509( der );
        StringSink pem;
        crl.WritePEM( pem );
        crl.Clone()->GetIssuer().MakeString();
        OpenSSLCRLBuilder continued( crl );
    } catch ( OpenSSLError const& ) {
    }
    CRLDistributionPoints( bytes ).GetURLs();
    ERR_clear_error();
    return 0;
}
