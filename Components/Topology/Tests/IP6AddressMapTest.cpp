// IP6AddressMapTest.cpp - range painting against a longest-prefix reference model.

#include "Topology/IP6AddressMap.h"

#include <random>

#include <gtest/gtest.h>

namespace {

using Map = IP6AddressMap<unsigned>;

IP6Address V4( unsigned char a, unsigned char b, unsigned char c, unsigned char d ) {
    return IP6Address( IP4Address( a, b, c, d ) );
}

IP6AddressRange CIDR( std::string const& text ) {
    return IP6AddressRange::FromCIDRString( text ).Get();
}

// Longest prefix containing the address wins; among equal prefixes the later input.
unsigned Reference( std::vector<Map::Entry> const& ranges, IP6Address const& address ) {
    unsigned value = 0;
    std::int64_t best = -1;
    for ( Map::Entry const& entry : ranges ) {
        IP6AddressRange const& range = entry.first;
        auto const length = static_cast<std::int64_t>( range.PrefixLength() );
        if ( range.First() <= address && address <= range.Last() && length >= best ) {
            best = length;
            value = entry.second;
        }
    }
    return value;
}

TEST( IP6AddressMapTest, LongestPrefixWinsInEitherInputOrder ) {
    std::vector<Map::Entry> ranges{ { CIDR( "10.0.0.0/8" ), 1 }, { CIDR( "10.1.0.0/16" ), 2 } };
    for ( int order = 0; order < 2; ++order ) {
        Map const map( ranges );
        EXPECT_EQ( map.Lookup( V4( 10, 1, 255, 255 ) ), 2u );
        EXPECT_EQ( map.Lookup( V4( 10, 1, 0, 0 ) ), 2u );
        EXPECT_EQ( map.Lookup( V4( 10, 2, 0, 0 ) ), 1u );
        EXPECT_EQ( map.Lookup( V4( 10, 0, 255, 255 ) ), 1u );
        EXPECT_EQ( map.Lookup( V4( 9, 255, 255, 255 ) ), 0u );
        EXPECT_EQ( map.Lookup( V4( 11, 0, 0, 0 ) ), 0u );
        std::swap( ranges[0], ranges[1] );
    }
}

TEST( IP6AddressMapTest, BoundaryCases ) {
    EXPECT_EQ( Map().Lookup( V4( 1, 2, 3, 4 ) ), 0u );
    EXPECT_EQ( Map( std::vector<Map::Entry>() ).Boundaries().size(), 1u );

    Map const all( { { CIDR( "::/0" ), 5 } } );
    EXPECT_EQ( all.Boundaries().size(), 1u );
    EXPECT_EQ( all.Lookup( IP6Address() ), 5u );
    EXPECT_EQ( all.Lookup( IP6Address::FromHalves( ~0ull, ~0ull ) ), 5u );

    // A range ending at the all-ones address adds no boundary after it.
    Map const top( { { CIDR( "ffff::/16" ), 7 } } );
    EXPECT_EQ( top.Boundaries().size(), 2u );
    EXPECT_EQ( top.Lookup( IP6Address::FromHalves( ~0ull, ~0ull ) ), 7u );
    EXPECT_EQ( top.Lookup( IP6Address::FromHalves( 0xfffeffffffffffffull, ~0ull ) ), 0u );

    Map const same( { { CIDR( "10.0.0.0/8" ), 3 }, { CIDR( "10.0.0.0/8" ), 4 } } );
    EXPECT_EQ( same.Lookup( V4( 10, 9, 9, 9 ) ), 4u );
    EXPECT_EQ( same.Boundaries().size(), 3u );
}

TEST( IP6AddressMapTest, MatchesReferenceOnRandomNestedRanges ) {
    std::mt19937_64 rng( 24 );
    for ( int round = 0; round < 200; ++round ) {
        // Ranges within a small block so they overlap and nest often.
        std::vector<Map::Entry> ranges;
        int const count = static_cast<int>( rng() % 12 );
        for ( int i = 0; i < count; ++i ) {
            IP6Address const base = IP6Address::FromHalves( 0x20010db800000000ull, rng() % 256 );
            ranges.push_back( { IP6AddressRange( base, 120 + rng() % 9 ),
                                static_cast<unsigned>( 1 + rng() % 5 ) } );
        }
        Map const map( ranges );
        std::vector<IP6Address> const& bounds = map.Boundaries();
        ASSERT_EQ( bounds.front(), IP6Address() );
        ASSERT_TRUE( std::is_sorted( bounds.begin(), bounds.end() ) );
        ASSERT_EQ( std::adjacent_find( bounds.begin(), bounds.end() ), bounds.end() );
        for ( std::uint64_t low = 0; low < 258; ++low ) {
            IP6Address const address = IP6Address::FromHalves( 0x20010db800000000ull, low );
            ASSERT_EQ( map.Lookup( address ), Reference( ranges, address ) )
                << "round " << round << " low " << low;
        }
        EXPECT_EQ( map.Lookup( IP6Address::FromHalves( 0x20010db7ffffffffull, ~0ull ) ), 0u );
    }
}

}  // namespace
