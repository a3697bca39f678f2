// Hex.h - hexadecimal digits and hexadecimal text of bytes.

#pragma once

#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

class HexStringHasOddLength : public BasicException {};

class NotAHexDigit : public BasicException {};

inline constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";
inline constexpr char UPPER_HEX_DIGITS[] = "0123456789ABCDEF";

// Both digits of every byte value, high digit first, at 2 * byte: one look-up per byte.
struct HexDigitPairs {
    char lower[512];
    char upper[512];

    constexpr HexDigitPairs() : lower(), upper() {
        for ( unsigned byte = 0; byte < 256; ++byte ) {
            lower[2 * byte] = LOWER_HEX_DIGITS[byte >> 4];
            lower[2 * byte + 1] = LOWER_HEX_DIGITS[byte & 15];
            upper[2 * byte] = UPPER_HEX_DIGITS[byte >> 4];
            upper[2 * byte + 1] = UPPER_HEX_DIGITS[byte & 15];
        }
    }
};

inline constexpr HexDigitPairs HEX_DIGIT_PAIRS;

// The value of every character that is a digit of either case, NOT_A_HEX_DIGIT for the others.
inline constexpr unsigned char NOT_A_HEX_DIGIT = 0xFF;

struct HexDigitValues {
    unsigned char of[256];

    constexpr HexDigitValues() : of() {
        for ( unsigned char& value : of ) {
            value = NOT_A_HEX_DIGIT;
        }
        for ( unsigned i = 0; i < 10; ++i ) {
            of['0' + i] = static_cast<unsigned char>( i );
        }
        for ( unsigned i = 0; i < 6; ++i ) {
            of['a' + i] = static_cast<unsigned char>( 10 + i );
            of['A' + i] = static_cast<unsigned char>( 10 + i );
        }
    }
};

inline constexpr HexDigitValues HEX_DIGIT_VALUES;

// '0'..'9', then lower-case 'a'..'f', for a value 0 to 15.
inline char MakeHexDigit( unsigned value ) {
    KORVEL_ASSERT( value < 16 );
    return LOWER_HEX_DIGITS[value];
}

// The digit of the high four bits.
inline char HexDigit1( unsigned char byte ) {
    return LOWER_HEX_DIGITS[byte >> 4];
}

// The digit of the low four bits.
inline char HexDigit0( unsigned char byte ) {
    return LOWER_HEX_DIGITS[byte & 15];
}

// The value of '0'..'9', 'a'..'f' or 'A'..'F'; any other character throws NotAHexDigit.
unsigned HexDigitValue( char digit );

// value(high) * 16 + value(low), the high digit evaluated first.
unsigned char CombineHexDigits( char high, char low );

// Two lower-case digits per byte, high digit first.
std::string HexEncode( Range<unsigned char const*> bytes );

// Either case. An odd length throws HexStringHasOddLength before anything is decoded.
std::vector<unsigned char> HexDecode( Range<unsigned char const*> text );
std::vector<unsigned char> HexDecode( std::string const& text );
