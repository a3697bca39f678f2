// PercentEncoding.h - percent encoding and decoding of bytes ("%" and two hexadecimal digits).

#pragma once

#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Text.h"

// A character that may not stand plain in the text, or a '%' without two characters after it.
// The message quotes the whole input.
class PercentDecodeFailed : public DetailedException {
public:
    explicit PercentDecodeFailed( std::string const& text )
        : DetailedException( "PercentDecodeFailed:  " + text ) {}
};

// Keeps every graphic character (0x21..0x7E) except '%'; encodes the rest in lower-case hex.
std::string PercentEncode( Text<UTF8> text );

// As PercentEncode; with lettersAndDigitsOnly only 0-9, A-Z and a-z are kept.
std::string PercentEncodeString( std::string const& text, bool lettersAndDigitsOnly );

// Decodes "%hh" in either case; '+' stays '+'. Unless anyByteAllowed, every character must be
// graphic. The decoded bytes are not checked.
std::string PercentDecodeString( std::string const& text, bool anyByteAllowed );

// As PercentDecodeString with only graphic characters allowed. The decoded bytes come from
// outside, so they are made valid UTF-8: each malformed byte becomes U+FFFD.
Owned<Text<UTF8>> PercentDecode( std::string const& text );
