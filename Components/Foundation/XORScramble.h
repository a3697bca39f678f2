// XORScramble.h - hiding a short text behind a random one-time pad.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

// The pad and the padded text XORed with it, each as two lower-case hexadecimal digits per byte;
// both halves are needed to recover the text.
struct XORStringData {
    std::string key;
    std::string data;
};

// The text does not fit the two-digit length prefix of the padded form (more than 99 bytes).
class XORStringTextTooLong : public BasicException {};

// Scrambles the text prefixed with its two-digit length, padded with random digits to at least
// minimumLength bytes so that its length does not show. The pad and padding come from the
// process cryptosystem. Throws XORStringTextTooLong for a text of more than 99 bytes.
XORStringData XORStringEncode( std::string const& text, int minimumLength );

// The text, or "" when the halves differ in length or carry no length prefix. A character that is
// not a hexadecimal digit throws NotAHexDigit.
std::string XORStringDecode( XORStringData const& scrambled );
