// ServerListenSettingsTest.cpp - the server's listening addresses.

#include "Server/Config/ServerListenSettings.h"

#include <map>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"

TEST( ServerListenSettingsTest, NamesAndPortsHaveDefaultsAndBounds ) {
    struct {
        char const* trace;
        std::map<std::string, unsigned> numbers;
        std::map<std::string, std::string> texts;
        ServerListenSettings expected;
    } const cases[] = {
        { "nothing stored", {}, {}, { "0.0.0.0", "0.0.0.0", 8081, 17472, false } },
        { "API name follows the server name",
          {},
          { { "ServerName", "10.0.0.5" } },
          { "10.0.0.5", "10.0.0.5", 8081, 17472, false } },
        { "own API name",
          {},
          { { "ServerName", "srv" }, { "ServerSOAPName", "api" } },
          { "srv", "api", 8081, 17472, false } },
        // The peer port stops below the top of the range; the API port does not.
        { "ports clamped",
          { { "ServerPort", 70000 }, { "ServerSOAPPort", 70000 } },
          {},
          { "0.0.0.0", "0.0.0.0", 65535, 65023, false } },
        { "ports at their highest",
          { { "ServerPort", 65023 }, { "ServerSOAPPort", 65535 } },
          {},
          { "0.0.0.0", "0.0.0.0", 65535, 65023, false } },
        { "port 0 and no IPv6",
          { { "ServerPort", 0 }, { "ServerSOAPPort", 0 }, { "DisableSOAPIPv6", 1 } },
          {},
          { "0.0.0.0", "0.0.0.0", 0, 0, true } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.trace );
        MockAppConfig config;
        for ( auto const& [key, value] : c.numbers ) {
            config.SetNumeric( key, value );
        }
        for ( auto const& [key, value] : c.texts ) {
            config.SetString( key, value );
        }
        ServerListenSettings const read = ReadServerListenSettings( config );
        EXPECT_EQ( read.serverName, c.expected.serverName );
        EXPECT_EQ( read.soapName, c.expected.soapName );
        EXPECT_EQ( read.soapPort, c.expected.soapPort );
        EXPECT_EQ( read.serverPort, c.expected.serverPort );
        EXPECT_EQ( read.disableSOAPIPv6, c.expected.disableSOAPIPv6 );
    }
}

TEST( ServerListenSettingsTest, OnlyTheAnyAddressHasAnIPv6Form ) {
    EXPECT_EQ( SOAPIPv6Name( "0.0.0.0" ), Potential<std::string>( "::" ) );
    // "::" and the text would make "::127.0.0.1", an address nobody asked to listen on.
    for ( char const* name : { "127.0.0.1", "10.1.2.3", "server.example.com", "", "0.0.0.0 " } ) {
        SCOPED_TRACE( name );
        EXPECT_FALSE( SOAPIPv6Name( name ).Exists() );
    }
}
