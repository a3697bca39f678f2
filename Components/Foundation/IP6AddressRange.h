// IP6AddressRange.h - the block of IPv6 addresses that share a prefix.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/IP6Address.h"

// All addresses that share the first prefixLength bits of an address, as its first and last
// (inclusive) members. The prefix length is kept as given, also when it is 128 or more.
class IP6AddressRange {
public:
    // The single address ::.
    IP6AddressRange() : m_first(), m_last(), m_prefixLength( 128 ) {}

    // Prefix 0 is the whole address space; 128 or more is the address alone.
    IP6AddressRange( IP6Address const& address, std::uint64_t prefixLength );

    // "address/prefix", blanks around either allowed. An IPv4-mapped address with a prefix of
    // 32 or less counts it within the mapped block ("10.0.0.0/8" is ::ffff:10.0.0.0/104); a
    // dotted IPv4 address with a longer prefix, and anything but an address (as
    // GetObjectFromString reads it) and a decimal prefix, give absent. Defined with the address
    // texts (IPAddressText.cpp).
    static Potential<IP6AddressRange> FromCIDRString( std::string const& text );

    IP6Address const& First() const { return m_first; }

    IP6Address const& Last() const { return m_last; }

    std::uint64_t PrefixLength() const { return m_prefixLength; }

    friend bool operator==( IP6AddressRange const&, IP6AddressRange const& ) = default;

private:
    IP6Address m_first;
    IP6Address m_last;
    std::uint64_t m_prefixLength;
};
