// WireBytes.h - hexadecimal spellings of wire bytes for the schema tests.

#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

// "0d 0a 02" -> the three bytes; blanks between the pairs are ignored.
inline std::string Bytes( std::string_view hex ) {
    std::string bytes;
    std::string pair;
    for ( char c : hex ) {
        if ( c == ' ' ) {
            continue;
        }
        if ( !std::isxdigit( static_cast<unsigned char>( c ) ) ) {
            throw std::invalid_argument( "not a hexadecimal digit" );
        }
        pair += c;
        if ( pair.size() == 2 ) {
            bytes += static_cast<char>( std::stoi( pair, nullptr, 16 ) );
            pair.clear();
        }
    }
    if ( !pair.empty() ) {
        throw std::invalid_argument( "odd number of hexadecimal digits" );
    }
    return bytes;
}

// The bytes as lower-case pairs separated by blanks, so that failures read like the examples.
inline std::string Hex( std::string_view bytes ) {
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for ( char c : bytes ) {
        auto const octet = static_cast<unsigned char>( c );
        if ( !hex.empty() ) {
            hex += ' ';
        }
        hex += digits[octet >> 4];
        hex += digits[octet & 0x0f];
    }
    return hex;
}
