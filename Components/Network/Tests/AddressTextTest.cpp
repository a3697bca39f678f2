// AddressTextTest.cpp - the text form of socket addresses read back, the platform-structure
// conversions, and the network's conversion of IPv6 port addresses.

#include <arpa/inet.h>

#include <sstream>
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "Network/Posix/AddressConversions.h"
#include "NetworkTestSupport.h"
#include "TestSupport/AssertionMatchers.h"

using namespace NetworkTest;
using Posix::operator<<;

namespace {

SocketAddress Parse( std::string const& text ) {
    return Posix::TextToSocketAddress( Text<UTF8>( Range<unsigned char const*>(
        reinterpret_cast<unsigned char const*>( text.data() ),
        reinterpret_cast<unsigned char const*>( text.data() ) + text.size() ) ) );
}

enum class Outcome { Address, BadNumber, HugeOctet, MissingSeparator, UnsupportedFamily };

Outcome Classify( std::string const& text, SocketAddress& address ) {
    try {
        address = Parse( text );
        return Outcome::Address;
    } catch ( boost::bad_lexical_cast const& ) {
        return Outcome::BadNumber;
    } catch ( ConversionLostHugePositive<unsigned char, unsigned short> const& ) {
        return Outcome::HugeOctet;
    } catch ( Assertions::AssertionFailure const& failure ) {
        EXPECT_TRUE( IsAssertionText( failure.what(), "m != e" ) ) << failure.what();
        return Outcome::MissingSeparator;
    } catch ( Posix::UnsupportedAddressFamily const& ) {
        return Outcome::UnsupportedFamily;
    }
}

}  // namespace

TEST( AddressTextTest, ReadsTheFamilyTextsIncludingTheirOddities ) {
    SocketAddress const ip4 = Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 80 );

    struct Case {
        char const* text;
        Outcome outcome;
        SocketAddress expected;
    };

    Case const cases[] = {
        { "512:80:10.1.2.3", Outcome::Address, ip4 },
        { "2:80:10.1.2.3", Outcome::Address, ip4 },
        // A plus sign and leading zeros are decimal.
        { "512:+80:10.1.2.003", Outcome::Address, ip4 },
        // "-" negates modulo 65536.
        { "512:-65456:10.1.2.3", Outcome::Address, ip4 },
        { "5888:8080:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1", Outcome::Address, IP6Loopback( 8080 ) },
        { "23:8080:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1", Outcome::Address, IP6Loopback( 8080 ) },
        // The system's own IPv6 code is not one of the text's.
        { "10:80:10.1.2.3", Outcome::UnsupportedFamily, SocketAddress() },
        { "512:80:10.1.2", Outcome::MissingSeparator, SocketAddress() },
        { "5888:80:10.1.2.3", Outcome::MissingSeparator, SocketAddress() },
        { "512", Outcome::MissingSeparator, SocketAddress() },
        { "512:80:10.1.2.3.4", Outcome::BadNumber, SocketAddress() },
        { "512:80:10.1.2.256", Outcome::HugeOctet, SocketAddress() },
        // -1 reads as 65535, too large for an octet.
        { "512:80:10.1.2.-1", Outcome::HugeOctet, SocketAddress() },
        { " 512:80:10.1.2.3", Outcome::BadNumber, SocketAddress() },
        { "512: 80:10.1.2.3", Outcome::BadNumber, SocketAddress() },
        { "512:65536:10.1.2.3", Outcome::BadNumber, SocketAddress() },
        { "512::10.1.2.3", Outcome::BadNumber, SocketAddress() },
        { "5888:1:::::::::::::::", Outcome::MissingSeparator, SocketAddress() },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        SocketAddress address;
        EXPECT_EQ( Classify( c.text, address ), c.outcome );
        if ( c.outcome == Outcome::Address ) {
            EXPECT_EQ( address, c.expected );
            EXPECT_EQ( address.Family().FamilyCode(), c.expected.Family().FamilyCode() );
        }
    }
}

TEST( AddressTextTest, PrintedTextsReadBackWithoutFlowAndScope ) {
    SocketAddress scoped =
        Posix::MakeIP6SocketAddress( 0xfe80, 0, 0, 0, 0x1234, 0x5678, 0x9abc, 0xdef0, 65535 );
    scoped.Interpret<sockaddr_in6>().sin6_scope_id = 3;
    scoped.Interpret<sockaddr_in6>().sin6_flowinfo = 7;
    SocketAddress const addresses[] = { Posix::MakeIP4SocketAddress( 0, 0, 0, 0, 0 ),
                                        Posix::MakeIP4SocketAddress( 255, 255, 255, 255, 65535 ),
                                        Posix::MakeIP4SocketAddress( 192, 168, 1, 20, 8080 ),
                                        IP6Loopback( 1 ), scoped };
    for ( SocketAddress const& address : addresses ) {
        SCOPED_TRACE( address.ToString() );
        SocketAddress const read = Parse( address.ToString() );
        EXPECT_EQ( read, address );
        if ( read.IsIP6Address() ) {
            EXPECT_EQ( read.Interpret<sockaddr_in6>().sin6_scope_id, 0u );
            EXPECT_EQ( read.Interpret<sockaddr_in6>().sin6_flowinfo, 0u );
        }
    }
}

TEST( AddressTextTest, PlatformStructuresTextsAndIP6Forms ) {
    sockaddr_storage storage;
    Posix::Extract_sockaddr_storage( storage, "10.1.2.3:80" );
    EXPECT_EQ( Posix::MakeSocketAddress( reinterpret_cast<sockaddr const&>( storage ),
                                         Posix::SocketAddressLength( storage ) ),
               Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 80 ) );
    std::ostringstream text4;
    text4 << storage;
    EXPECT_EQ( text4.str(), "10.1.2.3:80" );

    Posix::Extract_sockaddr_storage( storage, "[::1]:80" );
    EXPECT_EQ( Posix::MakeSocketAddress( reinterpret_cast<sockaddr const&>( storage ),
                                         Posix::SocketAddressLength( storage ) ),
               IP6Loopback( 80 ) );
    std::ostringstream text6;
    text6 << storage;
    EXPECT_EQ( text6.str(), "[::1]:80" );
    EXPECT_EQ( Posix::GetIP6( storage ).Address(), IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ) );
    EXPECT_EQ( Posix::GetIP6( storage ).Port(), 80 );

    EXPECT_THROW( Posix::Extract_sockaddr_storage( storage, "10.1.2.3" ),
                  Posix::CantConvertTextToSocketAddress );
    EXPECT_THROW( Posix::Extract_sockaddr_storage( storage, "10.1.2.x:80" ),
                  Posix::CantConvertTextToSocketAddress );

    // An IPv4-mapped port address becomes IPv4; any other IPv6.
    Posix::Assign( storage, IP6PortAddress( IP6Address( IP4Address( 10, 1, 2, 3 ) ), 80 ) );
    EXPECT_EQ( storage.ss_family, AF_INET );
    EXPECT_EQ( Posix::SocketAddressLength( storage ), 16u );
    EXPECT_EQ( Posix::GetIP6( storage ).Address(), IP6Address( IP4Address( 10, 1, 2, 3 ) ) );
    Posix::Assign( storage, IP6PortAddress( IP6Address( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 ), 443 ) );
    EXPECT_EQ( Posix::SocketAddressLength( storage ), 28u );
    std::ostringstream text;
    text << storage;
    EXPECT_EQ( text.str(), "[2001:db8::1]:443" );

    Posix::AssignDefault( storage );
    EXPECT_FALSE( Posix::HasIP6( storage ) );
    EXPECT_THROW( Posix::GetIP6( storage ), Posix::NoIP6Address );
    EXPECT_THROW( Posix::SocketAddressLength( storage ), Posix::UnknownAddressFamily );
    std::ostringstream none;
    EXPECT_THROW( none << storage, Posix::CantWriteSocketAddress );
}

TEST( AddressTextTest, NetworkTurnsMappedAddressesIntoIPv4 ) {
    Fixture f;
    EXPECT_EQ( f.network.IP6ToSocketAddress(
                   IP6PortAddress( IP6Address( 0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203 ), 80 ) ),
               Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 80 ) );
    SocketAddress const loopback =
        f.network.IP6ToSocketAddress( IP6PortAddress( IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ), 80 ) );
    EXPECT_TRUE( loopback.IsIP6Address() );
    EXPECT_EQ( loopback, IP6Loopback( 80 ) );
    EXPECT_EQ( f.network.TextToSocketAddress( "512:80:10.1.2.3" ),
               Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 80 ) );
}
