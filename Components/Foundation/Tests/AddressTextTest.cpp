// AddressTextTest.cpp - text forms of IPv4 and IPv6 addresses: exact texts, failures, round trips.

#include "Foundation/AddressText.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Foundation/NumberText.h"
#include "Foundation/UnmangleTypeInfoName.h"

namespace {

Range<char const*> Text( std::string const& text ) {
    return Range<char const*>( text.data(), text.data() + text.size() );
}

template <std::size_t N>
std::string String( SmallVector<char, N> const& text ) {
    return std::string( text.begin(), text.end() );
}

std::string Outcome( std::function<std::string()> const& call ) {
    try {
        return call();
    } catch ( std::exception const& e ) {
        return "!" + UnmangleTypeInfoName( e.what() );
    }
}

// Every group, unpadded and without a dotted tail: shows exactly what was read.
std::string AllGroups( IP6Address const& address ) {
    return String( MakeIP6AddressRepresentation( address, true, false, true, false ) );
}

IP6Address const MAPPED( IP4Address( 10, 1, 2, 3 ) );

TEST( AddressTextTest, IP4Reading ) {
    struct {
        char const* text;
        char const* outcome;
    } const cases[] = {
        { "10.1.0.255", "10.1.0.255" },
        { "010.001.000.255", "10.1.0.255" },  // leading zeros are decimal
        { "0.0.0.0", "0.0.0.0" },
        { "255.255.255.255", "255.255.255.255" },
        { "1.2.3", "!InterpretIP4AddressRepresentationFailed" },
        { "1.2.3.256", "!InterpretIP4AddressRepresentationFailed" },
        { "1..3.4", "!InterpretIP4AddressRepresentationFailed" },
        { "1.2.3.", "!InterpretIP4AddressRepresentationFailed" },
        { ".2.3.4", "!InterpretIP4AddressRepresentationFailed" },
        { "", "!InterpretIP4AddressRepresentationFailed" },
        { "1.2.3.4.5", "!NotADigitRepresentation" },
        { " 1.2.3.4", "!NotADigitRepresentation" },
        { "1.2.3.4 ", "!NotADigitRepresentation" },
        { "0x1.2.3.4", "!NotADigitRepresentation" },
        { "1.2.3.99999999999999999999", "!InterpretUnsignedDecimalRepresentationFailed" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.outcome, Outcome( [&] {
                       return String( MakeIP4AddressRepresentation(
                           InterpretIP4AddressRepresentation( Text( c.text ) ), false ) );
                   } ) );
    }
}

TEST( AddressTextTest, IP4Writing ) {
    IP4Address const address( 10, 1, 0, 255 );
    EXPECT_EQ( "10.1.0.255", String( MakeIP4AddressRepresentation( address, false ) ) );
    EXPECT_EQ( "010.001.000.255", String( MakeIP4AddressRepresentation( address, true ) ) );
    EXPECT_EQ( "255.255.255.255",
               String( MakeIP4AddressRepresentation( IP4Address( 0xFFFFFFFF ), true ) ) );
    char small[14];
    EXPECT_THROW(
        WriteIP4AddressRepresentation( SplitRange<char*>( Range<char*>( small, small + 14 ) ),
                                       IP4Address( 0xFFFFFFFF ), false ),
        WriteUnsignedDecimalRepresentationFailed );
}

TEST( AddressTextTest, IP6Reading ) {
    struct {
        char const* text;
        char const* outcome;
    } const cases[] = {
        { "", "0:0:0:0:0:0:0:0" },
        { "::", "0:0:0:0:0:0:0:0" },
        { "::1", "0:0:0:0:0:0:0:1" },
        { "1::", "1:0:0:0:0:0:0:0" },
        { "fe80::1:2", "fe80:0:0:0:0:0:1:2" },
        { "FE80::Ab", "fe80:0:0:0:0:0:0:ab" },
        { "1:2:3", "1:2:3:0:0:0:0:0" },   // filled with zero groups at its end
        { "1:2:3:", "1:2:3:0:0:0:0:0" },  // one trailing colon is ignored
        { "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8" },
        { "1:2:3:4:5:6:7::8", "1:2:3:4:5:6:7:8" },
        { "0001:002:03:4::", "1:2:3:4:0:0:0:0" },
        { "::ffff:10.1.2.3", "0:0:0:0:0:ffff:a01:203" },
        { "::ffff:0:10.1.2.3", "0:0:0:0:ffff:0:a01:203" },
        { "::10.1.2.3", "0:0:0:0:0:0:a01:203" },
        { "1:2:3:4:5:6:10.1.2.3", "1:2:3:4:5:6:a01:203" },
        { "1::6:10.1.2.3", "1:0:0:0:0:6:a01:203" },
        { "1:2:3:4:5:6:7:8:9", "!InterpretIP6AddressRepresentationFailed" },
        { ":1::", "!InterpretIP6AddressRepresentationFailed" },
        { ":1", "!InterpretIP6AddressRepresentationFailed" },
        { "1::2::3", "!InterpretIP6AddressRepresentationFailed" },
        { "1:::2", "!InterpretIP6AddressRepresentationFailed" },
        { ":::", "!InterpretIP6AddressRepresentationFailed" },
        { "1:2:3:4::5:6:7:8:9", "!InterpretIP6AddressRepresentationFailed" },
        { "10000::", "!InterpretIP6AddressRepresentationFailed" },
        { "1.2.3.4", "!InterpretIP6AddressRepresentationFailed" },
        { ":1.2.3.4", "!InterpretIP6AddressRepresentationFailed" },
        { "1:2:3:4:5:6:7:1.2.3.4", "!InterpretIP6AddressRepresentationFailed" },
        { "g::", "!NotAHexDigitRepresentation" },
        { "::1 ", "!NotAHexDigitRepresentation" },
        { "::1.2.3", "!InterpretIP4AddressRepresentationFailed" },
        { "::1.2.3.256", "!InterpretIP4AddressRepresentationFailed" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.outcome, Outcome( [&] {
                       return AllGroups( InterpretIP6AddressRepresentation( Text( c.text ) ) );
                   } ) );
    }
}

TEST( AddressTextTest, IP6Writing ) {
    struct {
        IP6Address address;
        bool noCompression, pad, noIPv4Tail, upperCase;
        char const* text;
    } const cases[] = {
        { IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ), false, false, false, false, "::1" },
        { IP6Address(), false, false, false, false, "::" },
        { IP6Address(), true, true, false, false, "0000:0000:0000:0000:0000:0000:0000:0000" },
        { IP6Address(), true, false, false, false, "0:0:0:0:0:0:0:0" },
        { IP6Address( 0xfe80, 0, 0, 0, 0, 0, 1, 2 ), false, false, false, false, "fe80::1:2" },
        { IP6Address( 1, 0, 0, 0, 0, 0, 0, 0 ), false, false, false, false, "1::" },
        { IP6Address( 1, 0, 2, 3, 4, 5, 6, 7 ), false, false, false, false, "1:0:2:3:4:5:6:7" },
        // Of equal runs the first is compressed, else the longest.
        { IP6Address( 1, 0, 0, 2, 0, 0, 3, 4 ), false, false, false, false, "1::2:0:0:3:4" },
        { IP6Address( 1, 0, 0, 2, 0, 0, 0, 4 ), false, false, false, false, "1:0:0:2::4" },
        { IP6Address( 0xfe80, 0, 0, 0, 0, 0, 0, 0xab ), false, true, false, true, "FE80::00AB" },
        { IP6Address( 0xfe80, 0, 0, 0, 0, 0, 0, 0xab ), false, false, false, true, "FE80::AB" },
        { MAPPED, false, false, false, false, "::ffff:10.1.2.3" },
        { IP6Address( 0, 0, 0, 0, 0xffff, 0, IP4Address( 10, 1, 2, 3 ) ), false, false, false,
          false, "::ffff:0:10.1.2.3" },
        { MAPPED, false, false, true, false, "::ffff:a01:203" },
        { MAPPED, true, true, true, true, "0000:0000:0000:0000:0000:FFFF:0A01:0203" },
        { MAPPED, false, true, false, true, "::FFFF:010.001.002.003" },
        // The longest text of all.
        { MAPPED, true, true, false, false, "0000:0000:0000:0000:0000:ffff:010.001.002.003" },
        // Only addresses whose first half is zero have a dotted tail.
        { IP6Address( 1, 0, 0, 0, 0, 0xffff, IP4Address( 10, 1, 2, 3 ) ), false, false, false,
          false, "1::ffff:a01:203" },
        { IP6Address( 0, 0, 0, 0, 0, 0, IP4Address( 10, 1, 2, 3 ) ), false, false, false, false,
          "::a01:203" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.text, String( MakeIP6AddressRepresentation( c.address, c.noCompression, c.pad,
                                                                 c.noIPv4Tail, c.upperCase ) ) );
    }
}

TEST( AddressTextTest, IP6PortTexts ) {
    IP6PortAddress const port( IP6Address( 0xfe80, 0, 0, 0, 0, 0, 0, 1 ), 17472 );
    EXPECT_EQ( "[fe80::1]:17472",
               String( MakeIP6PortAddressRepresentation( port, false, false, false, false ) ) );
    EXPECT_EQ( "[fe80::0001]:00080",
               String( MakeIP6PortAddressRepresentation( IP6PortAddress( port.Address(), 80 ),
                                                         false, true, false, false ) ) );
    EXPECT_EQ( "[0000:0000:0000:0000:0000:ffff:010.001.002.003]:65535",
               String( MakeIP6PortAddressRepresentation( IP6PortAddress( MAPPED, 65535 ), true,
                                                         true, false, false ) ) );

    struct {
        char const* text;
        char const* outcome;
    } const cases[] = {
        { "[::1]:80", "[::1]:80" },
        { "[::1]:", "[::1]:0" },
        { "[]:1", "[::]:1" },
        { "[::ffff:1.2.3.4]:443", "[::ffff:1.2.3.4]:443" },
        { "[::1]:65535", "[::1]:65535" },
        { "[::1]80", "!InterpretIP6PortAddressRepresentationFailed" },
        { "::1:80", "!InterpretIP6PortAddressRepresentationFailed" },
        { "[::1]", "!InterpretIP6PortAddressRepresentationFailed" },
        { "[::1:80", "!InterpretIP6PortAddressRepresentationFailed" },
        { "", "!InterpretIP6PortAddressRepresentationFailed" },
        { "[::1]:70000", "!ConversionLostHugePositive<unsigned short, unsigned long>" },
        { "[::1]:8x", "!NotADigitRepresentation" },
        // The port is read before the address.
        { "[::g]:8x", "!NotADigitRepresentation" },
        { "[::g]:80", "!NotAHexDigitRepresentation" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.outcome, Outcome( [&] {
                       return String( MakeIP6PortAddressRepresentation(
                           InterpretIP6PortAddressRepresentation( Text( c.text ) ), false, false,
                           false, false ) );
                   } ) );
    }
}

TEST( AddressTextTest, EveryFlagCombinationReadsBack ) {
    IP6Address const addresses[] = {
        IP6Address(),
        IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ),
        MAPPED,
        IP6Address( 0, 0, 0, 0, 0xffff, 0, IP4Address( 255, 255, 255, 255 ) ),
        IP6Address( 0xfe80, 0, 0, 0, 0x1234, 0xabcd, 0, 0 ),
        IP6Address( 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff ),
        IP6Address( 1, 0, 2, 0, 0, 3, 0, 0 ),
    };
    for ( IP6Address const& address : addresses ) {
        for ( unsigned flags = 0; flags < 16; ++flags ) {
            bool const noCompression = flags & 1, pad = flags & 2, noIPv4Tail = flags & 4,
                       upperCase = flags & 8;
            std::string const text = String( MakeIP6AddressRepresentation(
                address, noCompression, pad, noIPv4Tail, upperCase ) );
            SCOPED_TRACE( text );
            EXPECT_EQ( address, InterpretIP6AddressRepresentation( Text( text ) ) );
            IP6PortAddress const withPort( address, static_cast<std::uint16_t>( flags * 4099 ) );
            std::string const portText = String( MakeIP6PortAddressRepresentation(
                withPort, noCompression, pad, noIPv4Tail, upperCase ) );
            EXPECT_EQ( withPort, InterpretIP6PortAddressRepresentation( Text( portText ) ) );
        }
    }
}

}  // namespace
