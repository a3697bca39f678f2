// IP4Address.cpp - the dotted IPv4 text and its reader.

#include "Foundation/IP4Address.h"

#include <ostream>
#include <string_view>

namespace {

// An unsigned 32-bit decimal with an optional sign, digits only; "-" negates modulo 2^32.
bool ReadPiece( std::string_view piece, std::uint32_t& value ) {
    bool negative = false;
    if ( !piece.empty() && ( piece.front() == '+' || piece.front() == '-' ) ) {
        negative = piece.front() == '-';
        piece.remove_prefix( 1 );
    }
    if ( piece.empty() ) {
        return false;
    }
    std::uint64_t number = 0;
    for ( char c : piece ) {
        if ( c < '0' || c > '9' ) {
            return false;
        }
        number = number * 10 + std::uint64_t( c - '0' );
        if ( number > 0xFFFFFFFFu ) {
            return false;
        }
    }
    value = negative ? std::uint32_t( 0u - std::uint32_t( number ) ) : std::uint32_t( number );
    return true;
}

}  // namespace

std::ostream& operator<<( std::ostream& stream, IP4Address const& address ) {
    return stream << IP4AddressToString( address );
}

std::string IP4AddressToString( IP4Address const& address ) {
    std::uint32_t value = address.Value();
    std::string text;
    for ( int shift = 24; shift >= 0; shift -= 8 ) {
        text += std::to_string( ( value >> shift ) & 0xFF );
        if ( shift != 0 ) {
            text += '.';
        }
    }
    return text;
}

IP4Address MakeIP4Address( std::string const& text ) {
    std::uint32_t octets[4];
    std::string_view rest( text );
    for ( int i = 0; i < 4; ++i ) {
        std::size_t dot = rest.find( '.' );
        // The fourth piece must be the last one; the first three must end in a dot.
        if ( ( i < 3 ) == ( dot == std::string_view::npos ) ) {
            return IP4Address();
        }
        std::string_view piece = rest.substr( 0, dot );
        if ( !ReadPiece( piece, octets[i] ) ) {
            return IP4Address();
        }
        rest = i < 3 ? rest.substr( dot + 1 ) : std::string_view();
    }
    return IP4Address( static_cast<unsigned char>( octets[0] & 0xFF ),
                       static_cast<unsigned char>( octets[1] & 0xFF ),
                       static_cast<unsigned char>( octets[2] & 0xFF ),
                       static_cast<unsigned char>( octets[3] & 0xFF ) );
}
