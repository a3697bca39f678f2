// IP6AddressTest.cpp - IPv4 and IPv6 addresses, prefix blocks and address sets.

#include "Foundation/IP6Address.h"

#include <cstdio>
#include <ostream>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/IP4Address.h"
#include "Foundation/IP6AddressRange.h"
#include "Foundation/IP6AddressSet.h"

static void PrintTo( IP6Address const& address, std::ostream* out ) {
    char text[40];
    std::snprintf( text, sizeof text, "%016llx:%016llx",
                   static_cast<unsigned long long>( address.High() ),
                   static_cast<unsigned long long>( address.Low() ) );
    *out << text;
}

namespace {

IP6Address const TOP = IP6Address::FromHalves( ~0ull, ~0ull );

TEST( IP4AddressTest, ReaderAcceptsOnlyFourDecimalPieces ) {
    struct {
        char const* text;
        IP4Address expected;
    } const cases[] = {
        { "192.168.1.2", IP4Address( 192, 168, 1, 2 ) },
        { "0.0.0.0", IP4Address() },
        { "+1.2.3.4", IP4Address( 1, 2, 3, 4 ) },
        { "1.2.3.256", IP4Address( 1, 2, 3, 0 ) },   // each octet is its number modulo 256
        { "1.2.3.-1", IP4Address( 1, 2, 3, 255 ) },  // "-" negates modulo 2^32
        { "1.2.3.4294967295", IP4Address( 1, 2, 3, 255 ) },
        { "1.2.3.4294967296", IP4Address() },  // above 32 bits
        { "1.2.3", IP4Address() },
        { "1.2.3.4.5", IP4Address() },
        { "1..2.3", IP4Address() },  // four pieces, one empty
        { "1.2.3.", IP4Address() },
        { "1.2.3.x", IP4Address() },
        { "1.2.3. 4", IP4Address() },
        { "1.2.3.+", IP4Address() },
        { "", IP4Address() },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.expected.Value(), MakeIP4Address( c.text ).Value() );
    }
}

TEST( IP4AddressTest, WritesDottedDecimal ) {
    EXPECT_EQ( 0x0A010203u, IP4Address( 10, 1, 2, 3 ).Value() );
    EXPECT_EQ( "10.1.2.3", IP4AddressToString( IP4Address( 10, 1, 2, 3 ) ) );
    EXPECT_EQ( "255.0.0.0", IP4AddressToString( IP4Address( 255, 0, 0, 0 ) ) );
    std::ostringstream out;
    out << IP4Address( 127, 0, 0, 1 );
    EXPECT_EQ( "127.0.0.1", out.str() );
}

TEST( IP6AddressTest, ConstructorsPlaceGroupsInTheHalves ) {
    IP6Address address( 0x2001, 0xdb8, 1, 2, 3, 4, 5, 6 );
    EXPECT_EQ( 0x20010db800010002ull, address.High() );
    EXPECT_EQ( 0x0003000400050006ull, address.Low() );
    EXPECT_EQ( 0x2001u, address.Group( 0 ) );
    EXPECT_EQ( 6u, address.Group( 7 ) );
    EXPECT_EQ( 0x0001000200030004ull, IP6Address::MakeHalfAddress( 1, 2, 3, 4 ) );

    IP6Address mapped( IP4Address( 10, 1, 2, 3 ) );
    EXPECT_EQ( 0u, mapped.High() );
    EXPECT_EQ( 0x0000FFFF0A010203ull, mapped.Low() );
    EXPECT_EQ( mapped, IP6Address( 0, 0, 0, 0, 0, 0xffff, IP4Address( 10, 1, 2, 3 ) ) );
}

TEST( IP6AddressTest, OrdersAsOneNumber ) {
    // The high half decides before the low half, both unsigned.
    EXPECT_LT( IP6Address::FromHalves( 0, ~0ull ), IP6Address::FromHalves( 1, 0 ) );
    EXPECT_LT( IP6Address::FromHalves( 1, 0x7fffffffffffffffull ),
               IP6Address::FromHalves( 1, 0x8000000000000000ull ) );
    EXPECT_NE( IP6Address::FromHalves( 1, 2 ), IP6Address::FromHalves( 2, 1 ) );
}

TEST( IP6AddressTest, NextAddressCarriesAndStopsAtTheTop ) {
    EXPECT_EQ( IP6Address::FromHalves( 0, 1 ), IP6Address().NextAddress().Get() );
    EXPECT_EQ( IP6Address::FromHalves( 1, 0 ),
               IP6Address( 0, 0, 0, 0, 0xffff, 0xffff, 0xffff, 0xffff ).NextAddress().Get() );
    EXPECT_EQ( IP6Address::FromHalves( ~0ull, 0 ),
               IP6Address::FromHalves( ~0ull - 1, ~0ull ).NextAddress().Get() );
    EXPECT_FALSE( TOP.NextAddress().Exists() );
}

TEST( IP6AddressRangeTest, ClearsAndSetsTheBitsAfterThePrefix ) {
    IP6Address address( 0x2001, 0xdb8, 0, 0, 0xabcd, 0, 0, 1 );

    struct {
        std::uint64_t prefix;
        IP6Address first;
        IP6Address last;
    } const cases[] = {
        { 0, IP6Address(), TOP },
        { 32, IP6Address( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 0 ),
          IP6Address( 0x2001, 0xdb8, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff ) },
        { 64, IP6Address( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 0 ),
          IP6Address( 0x2001, 0xdb8, 0, 0, 0xffff, 0xffff, 0xffff, 0xffff ) },
        // The low half's top bit stays fixed (it is 1 in 0xabcd).
        { 65, IP6Address( 0x2001, 0xdb8, 0, 0, 0x8000, 0, 0, 0 ),
          IP6Address( 0x2001, 0xdb8, 0, 0, 0xffff, 0xffff, 0xffff, 0xffff ) },
        { 127, IP6Address( 0x2001, 0xdb8, 0, 0, 0xabcd, 0, 0, 0 ),
          IP6Address( 0x2001, 0xdb8, 0, 0, 0xabcd, 0, 0, 1 ) },
        { 128, address, address },
        { 300, address, address },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.prefix );
        IP6AddressRange range( address, c.prefix );
        EXPECT_EQ( c.first, range.First() );
        EXPECT_EQ( c.last, range.Last() );
        EXPECT_EQ( c.prefix, range.PrefixLength() );
    }
}

IP6AddressRange MappedRange( IP4Address address, unsigned ip4Prefix ) {
    return IP6AddressRange( IP6Address( address ), 96 + ip4Prefix );
}

TEST( IP6AddressSetTest, TouchingBlocksMergeIntoOneInterval ) {
    IP6AddressSet set( { MappedRange( IP4Address( 10, 0, 1, 0 ), 24 ),
                         MappedRange( IP4Address( 10, 0, 0, 0 ), 24 ) } );
    ASSERT_EQ( 2u, set.Boundaries().size() );
    EXPECT_EQ( IP6Address( IP4Address( 10, 0, 0, 0 ) ), set.Boundaries()[0] );
    EXPECT_EQ( IP6Address( IP4Address( 10, 0, 2, 0 ) ), set.Boundaries()[1] );
    EXPECT_TRUE( set.Contains( IP6Address( IP4Address( 10, 0, 0, 0 ) ) ) );
    EXPECT_TRUE( set.Contains( IP6Address( IP4Address( 10, 0, 1, 255 ) ) ) );
    EXPECT_FALSE( set.Contains( IP6Address( IP4Address( 10, 0, 2, 0 ) ) ) );
    EXPECT_FALSE( set.Contains( IP6Address( IP4Address( 9, 255, 255, 255 ) ) ) );
}

TEST( IP6AddressSetTest, BlockReachingTheTopLeavesAnOddBoundaryCount ) {
    IP6AddressSet set( { IP6AddressRange( IP6Address( 1, 0, 0, 0, 0, 0, 0, 0 ), 16 ),
                         IP6AddressRange( IP6Address( 0xff00, 0, 0, 0, 0, 0, 0, 0 ), 8 ),
                         IP6AddressRange( IP6Address( 0xffff, 0, 0, 0, 0, 0, 0, 0 ),
                                          16 ) } );  // inside the one before
    ASSERT_EQ( 3u, set.Boundaries().size() );
    EXPECT_TRUE( set.Contains( TOP ) );
    EXPECT_TRUE( set.Contains( IP6Address( 0xff00, 0, 0, 0, 0, 0, 0, 0 ) ) );
    EXPECT_FALSE( set.Contains(
        IP6Address( 0xfeff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff ) ) );
    EXPECT_TRUE( set.Contains( IP6Address( 1, 0xffff, 0, 0, 0, 0, 0, 0 ) ) );
    EXPECT_FALSE( set.Contains( IP6Address( 2, 0, 0, 0, 0, 0, 0, 0 ) ) );

    // Blocks after one that reaches the top add nothing.
    IP6AddressSet everything( { IP6AddressRange( IP6Address(), 0 ),
                                IP6AddressRange( IP6Address( 5, 0, 0, 0, 0, 0, 0, 0 ), 16 ) } );
    EXPECT_EQ( 1u, everything.Boundaries().size() );
    EXPECT_TRUE( everything.Contains( IP6Address() ) );
    EXPECT_TRUE( everything.Contains( TOP ) );
}

TEST( IP6AddressSetTest, EmptySetContainsNothing ) {
    EXPECT_FALSE( IP6AddressSet().Contains( IP6Address() ) );
    IP6AddressSet fromNone( std::vector<IP6AddressRange>{} );
    EXPECT_TRUE( fromNone.Boundaries().empty() );
    EXPECT_FALSE( fromNone.Contains( TOP ) );
}

// Random overlapping, nested and touching blocks in a small corner of the address space, where
// membership can be checked address by address.
TEST( IP6AddressSetTest, AgreesWithTheBlocksAddressByAddress ) {
    std::mt19937 random( 7 );
    for ( int round = 0; round < 50; ++round ) {
        std::vector<IP6AddressRange> ranges;
        int count = int( random() % 12 );
        for ( int i = 0; i < count; ++i ) {
            // A block of 1 to 64 addresses anywhere in [0, 1024) of the last group, with the high
            // half varying between 0 and 1 to exercise the half boundary ordering.
            IP6Address address = IP6Address::FromHalves( random() % 2, random() % 1024 );
            ranges.emplace_back( address, 122 + random() % 7 );
        }
        IP6AddressSet set( ranges );
        for ( std::uint64_t high = 0; high < 2; ++high ) {
            for ( std::uint64_t low = 0; low < 1100; ++low ) {
                IP6Address address = IP6Address::FromHalves( high, low );
                bool expected = false;
                for ( auto const& r : ranges ) {
                    expected = expected || ( !( address < r.First() ) && !( r.Last() < address ) );
                }
                ASSERT_EQ( expected, set.Contains( address ) )
                    << "round " << round << " address " << high << ":" << low;
            }
        }
        for ( std::size_t i = 1; i < set.Boundaries().size(); ++i ) {
            // Kept intervals neither overlap nor touch.
            ASSERT_LT( set.Boundaries()[i - 1], set.Boundaries()[i] );
        }
    }
}

}  // namespace
