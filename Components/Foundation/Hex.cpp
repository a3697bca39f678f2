// Hex.cpp - hexadecimal text of bytes.

#include "Foundation/Hex.h"

unsigned HexDigitValue( char digit ) {
    unsigned char const value = HEX_DIGIT_VALUES.of[static_cast<unsigned char>( digit )];
    if ( value == NOT_A_HEX_DIGIT ) {
        throw NotAHexDigit();
    }
    return value;
}

unsigned char CombineHexDigits( char high, char low ) {
    unsigned const highValue = HexDigitValue( high );
    return static_cast<unsigned char>( highValue * 16 + HexDigitValue( low ) );
}

std::string HexEncode( Range<unsigned char const*> bytes ) {
    std::string text( 2 * bytes.size(), '\0' );
    char* out = text.data();
    for ( unsigned char const b : bytes ) {
        out[0] = HEX_DIGIT_PAIRS.lower[2 * b];
        out[1] = HEX_DIGIT_PAIRS.lower[2 * b + 1];
        out += 2;
    }
    return text;
}

std::vector<unsigned char> HexDecode( Range<unsigned char const*> text ) {
    if ( text.size() % 2 != 0 ) {
        throw HexStringHasOddLength();
    }
    std::vector<unsigned char> bytes( text.size() / 2 );
    unsigned char const* in = text.begin();
    for ( unsigned char& byte : bytes ) {
        // CombineHexDigits inline: the same look-ups and the same exception.
        unsigned const high = HEX_DIGIT_VALUES.of[in[0]];
        unsigned const low = HEX_DIGIT_VALUES.of[in[1]];
        if ( high == NOT_A_HEX_DIGIT || low == NOT_A_HEX_DIGIT ) {
            throw NotAHexDigit();
        }
        byte = static_cast<unsigned char>( high * 16 + low );
        in += 2;
    }
    return bytes;
}

std::vector<unsigned char> HexDecode( std::string const& text ) {
    return HexDecode( AsOctets( text ) );
}
