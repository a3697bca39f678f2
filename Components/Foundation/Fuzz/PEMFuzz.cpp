// PEMFuzz.cpp - PEM armour of any text taken off, and any bytes armoured and taken off again.

#include <vector>

#include "Foundation/Base64.h"
#include "Foundation/PEM.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput input( data, size );
    PEMHeader kind = static_cast<PEMHeader>( input.Choice( 3 ) );
    std::string text = input.Rest();

    std::vector<uint8_t> der;
    try {
        der = ConvertPEMToDER( text );
    } catch ( InvalidBase64 const& ) {
    }
    if ( !ContainsPEMHeader( text ) ) {
        FUZZ_CHECK( der.empty() );
    }

    std::vector<uint8_t> raw( text.begin(), text.end() );
    std::string pem =
        ConvertDERToPEM( Range<uint8_t const*>( raw.data(), raw.data() + raw.size() ), kind );
    FUZZ_CHECK( ContainsPEMHeader( pem ) );
    FUZZ_CHECK( ConvertPEMToDER( pem ) == raw );
    return 0;
}
