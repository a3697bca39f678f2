// SocketAddressTest.cpp - socket and client addresses: wire bytes, families, order and masks.

#include "Network/SocketAddress.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "Network/ClientAddress.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Encode( SocketAddress const& address ) {
    Bytes buffer( 64 );
    SplitRange<std::uint8_t*> out( AllAsArray( buffer ) );
    WriteSocketAddress( out, address );
    buffer.resize( out.Fore().size() );
    return buffer;
}

SocketAddress Decode( Bytes const& bytes, std::size_t* consumed = nullptr ) {
    SplitRange<std::uint8_t const*> in( AllAsArray( bytes ) );
    SocketAddress address = ReadSocketAddress( in );
    if ( consumed ) {
        *consumed = in.Fore().size();
    }
    return address;
}

SocketAddress IP6Loopback( unsigned short port ) {
    return Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, port );
}

}  // namespace

TEST( SocketAddressTest, EncodesExactBytesAndReadsThemBack ) {
    struct Case {
        char const* name;
        SocketAddress address;
        Bytes bytes;
    };

    Bytes ip6( 30, 0 );
    ip6[1] = 0x0A;
    ip6[3] = 0x17;
    ip6[4] = 0x90;
    ip6[5] = 0x1F;
    ip6[29] = 0x01;
    Case const cases[] = {
        { "IPv4",
          Posix::MakeIP4SocketAddress( 192, 168, 1, 20, 8080 ),
          { 0x00, 0x02, 0x00, 0x02, 0x90, 0x1F, 0x14, 0x01, 0xA8, 0xC0 } },
        { "IPv6", IP6Loopback( 8080 ), ip6 },
        { "none", SocketAddress(), { 0x00, 0x00 } },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( Encode( c.address ), c.bytes );
        std::size_t consumed = 0;
        EXPECT_EQ( Decode( c.bytes, &consumed ), c.address );
        EXPECT_EQ( consumed, c.bytes.size() );
    }
}

TEST( SocketAddressTest, AcceptsOlderFamilyCodesAndRefusesOthers ) {
    // 23 and 5888 name IPv6, 512 IPv4; the body's first two octets are not checked.
    Bytes ip6( 30, 0 );
    ip6[1] = 23;
    EXPECT_TRUE( Decode( ip6 ).IsIP6Address() );
    ip6[0] = 0x17;
    ip6[1] = 0x00;
    EXPECT_TRUE( Decode( ip6 ).IsIP6Address() );
    Bytes ip4 = { 0x02, 0x00, 0x00, 0x00, 0x90, 0x1F, 0x14, 0x01, 0xA8, 0xC0 };
    EXPECT_EQ( Decode( ip4 ), Posix::MakeIP4SocketAddress( 192, 168, 1, 20, 8080 ) );
    EXPECT_THROW( Decode( { 0x00, 0x01, 0x00, 0x00 } ), UnknownSocketAddressFamilyCode );
}

TEST( SocketAddressTest, ShortInputAndOutputFailTheFieldChecks ) {
    Bytes cut = Encode( Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 1 ) );
    cut.resize( 9 );
    EXPECT_ASSERTION_FAILURE( Decode( cut ),
                              "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" );
    Bytes small( 5 );
    SplitRange<std::uint8_t*> out( AllAsArray( small ) );
    EXPECT_ASSERTION_FAILURE(
        WriteSocketAddress( out, Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 1 ) ),
        "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" );
}

TEST( SocketAddressTest, TextsPortsAndMasks ) {
    SocketAddress a = Posix::MakeIP4SocketAddress( 192, 168, 1, 20, 8080 );
    EXPECT_EQ( a.ToString(), "512:8080:192.168.1.20" );
    EXPECT_EQ( IP6Loopback( 8080 ).ToString(), "5888:8080:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1" );
    EXPECT_EQ( SocketAddress().ToString(), "NoAddress" );
    EXPECT_EQ( GetAddressPort( Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 8080 ) ), 0x901F );
    EXPECT_EQ( GetAddressPort( SocketAddress() ), 0 );

    SocketAddress masked = Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 80 );
    MaskAddress( masked, 0x00FFFFFF, 0xFFFF );
    EXPECT_EQ( masked, Posix::MakeIP4SocketAddress( 10, 1, 2, 0, 80 ) );
    MaskAddress( masked, 0xFFFFFFFF, 0 );
    EXPECT_EQ( masked, Posix::MakeIP4SocketAddress( 10, 1, 2, 0, 0 ) );
    EXPECT_THROW( GetIP6PortAddress( SocketAddress() ), NoIP6Address );
    EXPECT_EQ( GetIP6PortAddress( a ).Address(), IP6Address( IP4Address( 0xC0A80114 ) ) );
}

TEST( SocketAddressTest, OrdersByPortThenAddressAndKeepsScopeApart ) {
    // 10.0.0.2 before 10.0.0.10 (numeric), and any port-0 address before any with a port.
    std::set<SocketAddress> set = { Posix::MakeIP4SocketAddress( 10, 0, 0, 10, 0 ),
                                    Posix::MakeIP4SocketAddress( 10, 0, 0, 2, 0 ),
                                    Posix::MakeIP4SocketAddress( 1, 0, 0, 1, 5 ) };
    std::vector<SocketAddress> ordered( set.begin(), set.end() );
    EXPECT_EQ( ordered[0], Posix::MakeIP4SocketAddress( 10, 0, 0, 2, 0 ) );
    EXPECT_EQ( ordered[2], Posix::MakeIP4SocketAddress( 1, 0, 0, 1, 5 ) );

    SocketAddress scoped = IP6Loopback( 1 );
    scoped.Interpret<std::uint8_t[28]>()[24] = 7;  // sin6_scope_id, host order
    EXPECT_EQ( scoped, IP6Loopback( 1 ) );
    EXPECT_TRUE( IP6Loopback( 1 ) < scoped || scoped < IP6Loopback( 1 ) );
    EXPECT_FALSE( SocketAddress() < SocketAddress() );
}

TEST( ClientAddressTest, ClearsTheNATPortAndJoinsTexts ) {
    ClientAddress address( Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 17472 ),
                           Posix::MakeIP4SocketAddress( 192, 0, 2, 7, 80 ) );
    EXPECT_EQ( address.NATAddress(), Posix::MakeIP4SocketAddress( 192, 0, 2, 7, 0 ) );
    EXPECT_EQ( address.Address(), Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 17472 ) );
    EXPECT_EQ( ClientAddress::LoopBack().ToString(), "512:0:127.0.0.1_512:0:127.0.0.1" );
    EXPECT_TRUE( ClientAddress::LoopBack().HasZeroPort() );
    EXPECT_FALSE( ClientAddress().HasZeroPort() );
    EXPECT_FALSE( address.HasZeroPort() );
}
