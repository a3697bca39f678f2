// HexFuzz.cpp - hexadecimal text of any content decoded, and any bytes encoded and decoded back.

#include <vector>

#include "Foundation/Hex.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::string text( reinterpret_cast<char const*>( data ), size );
    std::vector<unsigned char> decoded;
    bool accepted = false;
    try {
        decoded = HexDecode( text );
        accepted = true;
    } catch ( HexStringHasOddLength const& ) {
        FUZZ_CHECK( size % 2 == 1 );
    } catch ( NotAHexDigit const& ) {
    }
    if ( accepted ) {
        FUZZ_CHECK( decoded.size() * 2 == size );
        // Decoding forgets only the case of the digits.
        std::string lower = HexEncode(
            Range<unsigned char const*>( decoded.data(), decoded.data() + decoded.size() ) );
        for ( size_t i = 0; i < size; ++i ) {
            char c = text[i];
            FUZZ_CHECK( lower[i] == ( c >= 'A' && c <= 'F' ? c + 32 : c ) );
        }
    }
    std::string encoded = HexEncode( Range<unsigned char const*>( data, data + size ) );
    FUZZ_CHECK( HexDecode( encoded ) == std::vector<unsigned char>( data, data + size ) );
    return 0;
}
