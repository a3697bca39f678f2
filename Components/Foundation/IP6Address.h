// IP6Address.h - IPv6 addresses (IPv4 ones in their mapped form) and addresses with a port.

#pragma once

#include <compare>
#include <cstdint>

#include "Foundation/IP4Address.h"
#include "Foundation/Potential.h"

// An IPv6 address as two 64-bit halves, group 1 in the top bits of the high half. Orders as the
// 128-bit number. An IPv4 address is held as ::ffff:a.b.c.d.
class IP6Address {
public:
    // The zero address ::.
    IP6Address() : m_high( 0 ), m_low( 0 ) {}

    IP6Address( std::uint16_t g1,
                std::uint16_t g2,
                std::uint16_t g3,
                std::uint16_t g4,
                std::uint16_t g5,
                std::uint16_t g6,
                std::uint16_t g7,
                std::uint16_t g8 )
        : m_high( MakeHalfAddress( g1, g2, g3, g4 ) ), m_low( MakeHalfAddress( g5, g6, g7, g8 ) ) {}

    // Six groups, then the IPv4 address as the last 32 bits.
    IP6Address( std::uint16_t g1,
                std::uint16_t g2,
                std::uint16_t g3,
                std::uint16_t g4,
                std::uint16_t g5,
                std::uint16_t g6,
                IP4Address const& ip4 )
        : m_high( MakeHalfAddress( g1, g2, g3, g4 ) ),
          m_low( ( std::uint64_t( g5 ) << 48 ) | ( std::uint64_t( g6 ) << 32 ) | ip4.Value() ) {}

    // The IPv4-mapped address ::ffff:a.b.c.d.
    explicit IP6Address( IP4Address const& ip4 )
        : m_high( 0 ), m_low( ( 0xFFFFull << 32 ) | ip4.Value() ) {}

    static IP6Address FromHalves( std::uint64_t high, std::uint64_t low ) {
        IP6Address address;
        address.m_high = high;
        address.m_low = low;
        return address;
    }

    static std::uint64_t MakeHalfAddress( std::uint16_t g1,
                                          std::uint16_t g2,
                                          std::uint16_t g3,
                                          std::uint16_t g4 ) {
        return ( std::uint64_t( g1 ) << 48 ) | ( std::uint64_t( g2 ) << 32 ) |
               ( std::uint64_t( g3 ) << 16 ) | g4;
    }

    std::uint64_t High() const { return m_high; }

    std::uint64_t Low() const { return m_low; }

    // Group 1 to 8 as index 0 to 7.
    std::uint16_t Group( unsigned index ) const {
        std::uint64_t half = index < 4 ? m_high : m_low;
        return static_cast<std::uint16_t>( half >> ( 48 - 16 * ( index % 4 ) ) );
    }

    // The address plus one; absent after ffff:...:ffff.
    Potential<IP6Address> NextAddress() const {
        if ( m_low != ~std::uint64_t( 0 ) ) {
            return FromHalves( m_high, m_low + 1 );
        }
        if ( m_high != ~std::uint64_t( 0 ) ) {
            return FromHalves( m_high + 1, 0 );
        }
        return Potential<IP6Address>();
    }

    friend bool operator==( IP6Address const&, IP6Address const& ) = default;
    friend std::strong_ordering operator<=>( IP6Address const&, IP6Address const& ) = default;

private:
    std::uint64_t m_high;
    std::uint64_t m_low;
};

// An address with a 16-bit port.
class IP6PortAddress {
public:
    IP6PortAddress() : m_address(), m_port( 0 ) {}

    IP6PortAddress( IP6Address const& address, std::uint16_t port )
        : m_address( address ), m_port( port ) {}

    IP6Address const& Address() const { return m_address; }

    std::uint16_t Port() const { return m_port; }

    friend bool operator==( IP6PortAddress const&, IP6PortAddress const& ) = default;
    friend std::strong_ordering operator<=>( IP6PortAddress const&,
                                             IP6PortAddress const& ) = default;

private:
    IP6Address m_address;
    std::uint16_t m_port;
};
