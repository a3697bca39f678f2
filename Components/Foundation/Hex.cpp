// Hex.cpp - hexadecimal text of bytes.

#include "Foundation/Hex.h"

#include <array>

namespace {

constexpr unsigned char notADigit = 0xFF;

constexpr std::array<unsigned char, 256> MakeDigitValues() {
    std::array<unsigned char, 256> values{};
    for ( auto& v : values ) {
        v = notADigit;
    }
    for ( unsigned i = 0; i < 10; ++i ) {
        values['0' + i] = static_cast<unsigned char>( i );
    }
    for ( unsigned i = 0; i < 6; ++i ) {
        values['a' + i] = static_cast<unsigned char>( 10 + i );
        values['A' + i] = static_cast<unsigned char>( 10 + i );
    }
    return values;
}

constexpr auto digitValues = MakeDigitValues();

// Both digit characters of every byte value, so encoding is one look-up per byte.
constexpr std::array<char, 512> MakeDigitPairs() {
    std::array<char, 512> pairs{};
    for ( unsigned b = 0; b < 256; ++b ) {
        pairs[2 * b] = "0123456789abcdef"[b >> 4];
        pairs[2 * b + 1] = "0123456789abcdef"[b & 15];
    }
    return pairs;
}

constexpr auto digitPairs = MakeDigitPairs();

}  // namespace

unsigned HexDigitValue( char digit ) {
    unsigned char const value = digitValues[static_cast<unsigned char>( digit )];
    if ( value == notADigit ) {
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
        out[0] = digitPairs[2 * b];
        out[1] = digitPairs[2 * b + 1];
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
        unsigned const high = digitValues[in[0]];
        unsigned const low = digitValues[in[1]];
        if ( high == notADigit || low == notADigit ) {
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
