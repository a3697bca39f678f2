// ServerListenSettings.h - where the server listens, as read from its settings. The networks'
// thread counts are read by ReadIOCPSettings.

#pragma once

#include <string>

#include "Foundation/Potential.h"

class AppConfig;

struct ServerListenSettings {
    std::string serverName;        // "ServerName", default "0.0.0.0"
    std::string soapName;          // "ServerSOAPName", default the server name
    unsigned soapPort = 8081;      // "ServerSOAPPort", 0..65535
    unsigned serverPort = 17472;   // "ServerPort", 0..65023
    bool disableSOAPIPv6 = false;  // "DisableSOAPIPv6"
};

// Read in the order ServerName, ServerSOAPName, ServerSOAPPort, ServerPort, DisableSOAPIPv6;
// numbers are clamped into their bounds.
ServerListenSettings ReadServerListenSettings( AppConfig const& config );

// The IPv6 address the API also listens on for an IPv4 SOAP name: "::" for "0.0.0.0" (every
// address), none for any other name, since a single IPv4 address has no IPv6 form.
Potential<std::string> SOAPIPv6Name( std::string const& soapName );
