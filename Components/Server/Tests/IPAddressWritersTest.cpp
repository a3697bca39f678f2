// IPAddressWritersTest.cpp - the exact XML and JSON texts of IPv6 and IPv4 addresses.

#include "Server/Core/IPAddressWriters.h"

#include <string>

#include <gtest/gtest.h>

#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

namespace {

template <typename Address>
std::string AsXML( Address const& address ) {
    std::string out;
    {
        XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
        writer.StartElement( "IPAddress", {} );
        XMLSave( writer, address );
    }
    return out;
}

template <typename Address>
std::string AsJSON( Address const& address ) {
    JSONWriter writer;
    writer.StartObject( "ip" );
    JSONSave( writer, address );
    writer.EndObject();
    return writer.GetString( false );
}

TEST( IPAddressWritersTest, WriteIPv6AddressesWithIPv4FormsDotted ) {
    struct {
        IP6Address address;
        char const* text;
    } const cases[] = {
        { IP6Address( IP4Address( 10, 1, 2, 3 ) ), "10.1.2.3" },
        // ::ffff:0:a.b.c.d is dotted too.
        { IP6Address( 0, 0, 0, 0, 0xffff, 0, IP4Address( 10, 1, 2, 3 ) ), "10.1.2.3" },
        { IP6Address( IP4Address( 0, 0, 0, 0 ) ), "0.0.0.0" },
        { IP6Address(), "::" },
        { IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ), "::1" },
        // Neither IPv4 form: the bare ::a.b.c.d, a non-zero high half, ffff in other groups.
        { IP6Address( 0, 0, 0, 0, 0, 0, IP4Address( 10, 1, 2, 3 ) ), "::a01:203" },
        { IP6Address( 0, 0, 0, 1, 0, 0xffff, IP4Address( 10, 1, 2, 3 ) ), "::1:0:ffff:a01:203" },
        { IP6Address( 0, 0, 0, 0, 0xffff, 0xffff, IP4Address( 10, 1, 2, 3 ) ),
          "::ffff:ffff:a01:203" },
        { IP6Address( 0xfe80, 0, 0, 0, 0x1, 0x2, 0x3, 0x4 ), "fe80::1:2:3:4" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( std::string( "<IPAddress>" ) + c.text + "</IPAddress>\n", AsXML( c.address ) );
        EXPECT_EQ( std::string( "{\"ip\":\"" ) + c.text + "\"}\n", AsJSON( c.address ) );
    }
}

TEST( IPAddressWritersTest, WriteIPv4AddressesDotted ) {
    EXPECT_EQ( "<IPAddress>192.168.0.1</IPAddress>\n", AsXML( IP4Address( 192, 168, 0, 1 ) ) );
    EXPECT_EQ( "{\"ip\":\"255.255.255.255\"}\n", AsJSON( IP4Address( 255, 255, 255, 255 ) ) );
    EXPECT_EQ( "{\"ip\":\"0.0.0.0\"}\n", AsJSON( IP4Address() ) );
}

}  // namespace
