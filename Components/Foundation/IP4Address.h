// IP4Address.h - an IPv4 address value, its dotted text and the lenient dotted-text reader.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// An IPv4 address as one 32-bit value with the first dotted octet in the top byte.
class IP4Address {
public:
    IP4Address() : m_value( 0 ) {}

    explicit IP4Address( std::uint32_t value ) : m_value( value ) {}

    IP4Address( unsigned char a, unsigned char b, unsigned char c, unsigned char d )
        : m_value( ( std::uint32_t( a ) << 24 ) | ( std::uint32_t( b ) << 16 ) |
                   ( std::uint32_t( c ) << 8 ) | d ) {}

    std::uint32_t Value() const { return m_value; }

    friend bool operator==( IP4Address const&, IP4Address const& ) = default;
    friend auto operator<=>( IP4Address const&, IP4Address const& ) = default;

private:
    std::uint32_t m_value;
};

// The four octets in decimal joined by ".".
std::ostream& operator<<( std::ostream& stream, IP4Address const& address );
std::string IP4AddressToString( IP4Address const& address );

// Reads exactly four "."-separated decimal pieces, each taken modulo 256. Any malformed text
// gives 0.0.0.0, so the caller cannot tell it from the text "0.0.0.0"; never throws for bad text.
IP4Address MakeIP4Address( std::string const& text );
