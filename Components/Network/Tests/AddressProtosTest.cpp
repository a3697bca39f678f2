// AddressProtosTest.cpp - socket and client addresses to and from their protocol-buffer messages.

#include "Network/AddressProtos.h"

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "NetworkTestSupport.h"
#include "Protobuf/Address.pb.h"

using namespace NetworkTest;

namespace {

std::string Hex( std::string const& bytes ) {
    static char const digits[] = "0123456789ABCDEF";
    std::string text;
    for ( unsigned char c : bytes ) {
        text += digits[c >> 4];
        text += digits[c & 15];
        text += ' ';
    }
    return text;
}

std::string ThrownText( SocketAddressProto const& proto ) {
    try {
        FromSocketAddressProto( proto );
    } catch ( DetailedException const& e ) {
        return e.what();
    }
    return "";
}

using HugePort = ConversionLostHugePositive<unsigned short, unsigned>;

}  // namespace

TEST( AddressProtosTest, ConvertsBothWaysWithTheWireBytes ) {
    struct Case {
        char const* name;
        SocketAddress address;
        char const* bytes;
    };

    Case const cases[] = {
        // ipv4 as fixed32: the first octet is the most significant byte, sent last.
        { "IPv4", Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ),
          "0D 01 00 00 7F 18 C0 88 01 " },
        // The eight groups last first, packed.
        { "IPv6", Posix::MakeIP6SocketAddress( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1, 80 ),
          "12 0A 01 00 00 00 00 00 B8 1B 81 40 18 50 " },
        { "loopback", IP6Loopback( 0 ), "12 08 01 00 00 00 00 00 00 00 18 00 " },
        { "none", SocketAddress(), "" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        Owned<SocketAddressProto*> const proto = ToSocketAddressProto( c.address );
        EXPECT_EQ( Hex( proto->SerializeAsString() ), c.bytes );
        EXPECT_EQ( FromSocketAddressProto( *proto ), c.address );
    }

    // ::ffff:10.1.2.3 travels as ipv4 and comes back as the IPv4 address.
    SocketAddress const mapped =
        Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203, 0 );
    Owned<SocketAddressProto*> const proto = ToSocketAddressProto( mapped );
    EXPECT_TRUE( proto->has_ipv4() );
    EXPECT_EQ( proto->ipv4(), 0x0A010203u );
    EXPECT_EQ( proto->ipv6_size(), 0 );
    EXPECT_EQ( FromSocketAddressProto( *proto ), Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 0 ) );
}

TEST( AddressProtosTest, MalformedMessagesFail ) {
    SocketAddressProto noPort;
    noPort.set_ipv4( 0x7F000001 );
    EXPECT_EQ( ThrownText( noPort ), "SocketAddressProto has no port" );

    SocketAddressProto hugePort = noPort;
    hugePort.set_port( 70000 );
    EXPECT_THROW( FromSocketAddressProto( hugePort ), HugePort );

    SocketAddressProto seven;
    for ( int i = 0; i < 7; ++i ) {
        seven.add_ipv6( 1 );
    }
    seven.set_port( 1 );
    EXPECT_EQ( ThrownText( seven ), "SocketAddressProto ipv6 address has wrong number of bytes" );

    SocketAddressProto eight = seven;
    eight.add_ipv6( 1 );
    eight.clear_port();
    EXPECT_EQ( ThrownText( eight ), "SocketAddressProto has no port" );
    eight.set_port( 1 );
    eight.set_ipv6( 3, 0x10000 );
    EXPECT_THROW( FromSocketAddressProto( eight ), HugePort );

    // No address at all: the port does not matter.
    SocketAddressProto empty;
    empty.set_port( 99 );
    EXPECT_EQ( FromSocketAddressProto( empty ), SocketAddress() );
}

TEST( AddressProtosTest, ClientAddressesKeepBothFieldsAndClearTheNATPort ) {
    ClientAddress const address( Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 17472 ),
                                 Posix::MakeIP4SocketAddress( 192, 0, 2, 7, 0 ) );
    Owned<ClientAddressProto*> const proto = ToClientAddressProto( address );
    EXPECT_TRUE( proto->has_address() && proto->has_nat_address() );
    EXPECT_EQ( FromClientAddressProto( *proto ), address );

    Owned<ClientAddressProto*> const unset = ToClientAddressProto( ClientAddress() );
    EXPECT_TRUE( unset->has_address() && unset->has_nat_address() );
    EXPECT_EQ( unset->ByteSizeLong(), 4u );
    EXPECT_EQ( FromClientAddressProto( ClientAddressProto() ), ClientAddress() );

    ClientAddressProto withNATPort;
    withNATPort.mutable_nat_address()->set_ipv4( 0xC0000207 );
    withNATPort.mutable_nat_address()->set_port( 80 );
    EXPECT_EQ( FromClientAddressProto( withNATPort ).NATAddress(),
               Posix::MakeIP4SocketAddress( 192, 0, 2, 7, 0 ) );
}
