// ServerListenSettings.cpp - the server's listening addresses.

#include "Server/Config/ServerListenSettings.h"

#include "Config/AppConfig.h"

ServerListenSettings ReadServerListenSettings( AppConfig const& config ) {
    ServerListenSettings settings;
    settings.serverName = config.GetStringOr( "ServerName", "0.0.0.0" );
    settings.soapName = config.GetStringOr( "ServerSOAPName", settings.serverName );
    settings.soapPort = config.GetNumericWith( "ServerSOAPPort", 8081 ).Min( 0 ).Max( 65535 ).Get();
    settings.serverPort = config.GetNumericWith( "ServerPort", 17472 ).Min( 0 ).Max( 65023 ).Get();
    settings.disableSOAPIPv6 = config.GetBoolOr( "DisableSOAPIPv6", false );
    return settings;
}

Potential<std::string> SOAPIPv6Name( std::string const& soapName ) {
    if ( soapName == "0.0.0.0" ) {
        return std::string( "::" );
    }
    return {};
}
