// IPAddressTextTest.cpp - address display texts, the lenient address reader and CIDR blocks.

#include "Foundation/IPAddressText.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

IP6Address Mapped( unsigned char a, unsigned char b, unsigned char c, unsigned char d ) {
    return IP6Address( IP4Address( a, b, c, d ) );
}

TEST( IPAddressTextTest, DisplayTexts ) {
    IP6Address const loopback( 0, 0, 0, 0, 0, 0, 0, 1 );
    EXPECT_EQ( "10.1.2.3", IPAddressToStringFriendly( Mapped( 10, 1, 2, 3 ) ) );
    EXPECT_EQ( "::1", IPAddressToStringFriendly( loopback ) );
    EXPECT_EQ( "::ffff:10.1.2.3", IP6AddressToString( Mapped( 10, 1, 2, 3 ) ) );
    // ::ffff:0:a.b.c.d is not mapped, whatever tail the text shows.
    EXPECT_EQ( "::ffff:0:10.1.2.3", IPAddressToStringFriendly( IP6Address(
                                        0, 0, 0, 0, 0xffff, 0, IP4Address( 10, 1, 2, 3 ) ) ) );

    std::ostringstream stream;
    stream << IP6Address( 0xfe80, 0, 0, 0, 0, 0, 0, 1 ) << ' ' << IP6PortAddress( loopback, 17472 );
    EXPECT_EQ( "fe80::1 [::1]:17472", stream.str() );
}

TEST( IPAddressTextTest, ReaderTakesIPv6ThenFourDottedOctets ) {
    struct {
        char const* text;
        IP6Address expected;
    } const cases[] = {
        { "::1", IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ) },
        { "2001:db8::7", IP6Address( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 7 ) },
        { "::ffff:10.1.2.3", Mapped( 10, 1, 2, 3 ) },
        { "10.1.2.3", Mapped( 10, 1, 2, 3 ) },
        { "010.001.000.255", Mapped( 10, 1, 0, 255 ) },
        // Still a valid address, and not a failure in disguise.
        { "0.0.0.0", Mapped( 0, 0, 0, 0 ) },
        { "::", IP6Address() },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        IP6Address address( 9, 9, 9, 9, 9, 9, 9, 9 );
        EXPECT_TRUE( GetObjectFromString( c.text, address ) );
        EXPECT_EQ( c.expected, address );
    }
}

TEST( IPAddressTextTest, ReaderRefusesTextsThatAreNoAddress ) {
    // Each of these once read as 0.0.0.0 or as zero-filled IPv6 groups.
    for ( char const* text : { "", "junk", "abc", "10", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4",
                               "+1.2.3.4", "-1.2.3.4", " 1.2.3.4", "1.2.3.4 ", "1:2:3:4:5:6:7:8:9",
                               ":1::", "::g", "localhost" } ) {
        SCOPED_TRACE( text );
        IP6Address address( 9, 9, 9, 9, 9, 9, 9, 9 );
        EXPECT_FALSE( GetObjectFromString( text, address ) );
        EXPECT_EQ( IP6Address( 9, 9, 9, 9, 9, 9, 9, 9 ), address );
    }
}

TEST( IPAddressTextTest, CIDRTextsGiveBlocks ) {
    struct {
        char const* text;
        IP6Address first;
        IP6Address last;
        std::uint64_t prefix;
    } const cases[] = {
        { "10.0.0.0/8", Mapped( 10, 0, 0, 0 ), Mapped( 10, 255, 255, 255 ), 104 },
        { " 10.0.0.0 / 8 ", Mapped( 10, 0, 0, 0 ), Mapped( 10, 255, 255, 255 ), 104 },
        { "192.168.1.77/24", Mapped( 192, 168, 1, 0 ), Mapped( 192, 168, 1, 255 ), 120 },
        { "10.1.2.3/32", Mapped( 10, 1, 2, 3 ), Mapped( 10, 1, 2, 3 ), 128 },
        // All of IPv4 only when asked for in so many words.
        { "0.0.0.0/0", Mapped( 0, 0, 0, 0 ), Mapped( 255, 255, 255, 255 ), 96 },
        { "::ffff:10.0.0.0/8", Mapped( 10, 0, 0, 0 ), Mapped( 10, 255, 255, 255 ), 104 },
        { "2001:db8::/32", IP6Address( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 0 ),
          IP6Address( 0x2001, 0xdb8, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff ), 32 },
        { "fe80::1/+64", IP6Address( 0xfe80, 0, 0, 0, 0, 0, 0, 0 ),
          IP6Address( 0xfe80, 0, 0, 0, 0xffff, 0xffff, 0xffff, 0xffff ), 64 },
        // Repeated separators separate once.
        { "10.0.0.0//8", Mapped( 10, 0, 0, 0 ), Mapped( 10, 255, 255, 255 ), 104 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        Potential<IP6AddressRange> const range = IP6AddressRange::FromCIDRString( c.text );
        ASSERT_TRUE( range.Exists() );
        EXPECT_EQ( c.first, range.Get().First() );
        EXPECT_EQ( c.last, range.Get().Last() );
        EXPECT_EQ( c.prefix, range.Get().PrefixLength() );
    }
}

TEST( IPAddressTextTest, CIDRTextsWithoutAnAddressAndPrefixAreRefused ) {
    for ( char const* text : {
              "10.0.0.0",
              "a/b/c",
              "/8",
              "10.0.0.0/",
              "junk/0",
              "/0",
              "10/8",
              "1.2.3/8",
              "300.1.1.1/8",
              "10.0.0.0/8x",
              "10.0.0.0/ 8 8",
              // A dotted address with an IPv6-sized prefix would take in ::/33 and more.
              "10.0.0.0/33",
              "1.2.3.4/64",
              "0.0.0.0/-1",
          } ) {
        SCOPED_TRACE( text );
        EXPECT_FALSE( IP6AddressRange::FromCIDRString( text ).Exists() );
    }
}

}  // namespace
