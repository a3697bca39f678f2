// Hex.h - hexadecimal digits and hexadecimal text of bytes.

#pragma once

#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

class HexStringHasOddLength : public BasicException {};

class NotAHexDigit : public BasicException {};

// '0'..'9', then lower-case 'a'..'f', for a value 0 to 15.
inline char MakeHexDigit( unsigned value ) {
    KORVEL_ASSERT( value < 16 );
    return "0123456789abcdef"[value];
}

// The digit of the high four bits.
inline char HexDigit1( unsigned char byte ) {
    return "0123456789abcdef"[byte >> 4];
}

// The digit of the low four bits.
inline char HexDigit0( unsigned char byte ) {
    return "0123456789abcdef"[byte & 15];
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
