// PercentEncodingFuzz.cpp - percent decoding of any text, against percent encoding.

#include "Foundation/PercentEncoding.h"
#include "Foundation/UTF8.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput input( data, size );
    bool anyByteAllowed = input.Choice( 2 ) == 1;
    bool lettersAndDigitsOnly = input.Choice( 2 ) == 1;
    std::string text = input.Rest();

    std::string decoded;
    if ( Accepts( [&] { decoded = PercentDecodeString( text, anyByteAllowed ); } ) ) {
        FUZZ_CHECK( decoded.size() <= text.size() );
    }
    Accepts( [&] {
        auto valid = PercentDecode( text );
        FUZZ_CHECK( UTF8().IsValidText( valid.Get().Units() ) );
    } );

    // Any bytes survive encoding and decoding, and the encoding needs no leniency to read.
    std::string encoded = PercentEncodeString( text, lettersAndDigitsOnly );
    FUZZ_CHECK( PercentDecodeString( encoded, false ) == text );
    return 0;
}
