// VerifyPackageFileSource.cpp - the scheme, UNC form and local-address checks of a source.

#include "Download/VerifyPackageFileSource.h"

#include <vector>

#include "Download/SimpleUNCPath.h"
#include "Foundation/Exceptions.h"
#include "Foundation/IPAddressText.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Network/HostAndPort.h"
#include "Network/SocketAddress.h"
#include "XML/SimpleURL.h"

bool VerifyPackageFileSource( Network& network,
                              StopInterface& stop,
                              std::string& location,
                              bool allowLocalUNC ) {
    try {
        SimpleURL const url( location, SimpleURL::kAbsolute );
        for ( char const* scheme : { "http://", "https://", "ftp://", "ftps://" } ) {
            if ( EqualIgnoringCase( url.scheme, scheme ) ) {
                return true;
            }
        }
        return false;
    } catch ( ... ) {
        KORVEL_LOG( 90, "Package File URL was not a URL: " << WhatOfCaughtException() );
    }
    SimpleUNCPath unc;
    try {
        unc = SimpleUNCPath( location );
    } catch ( ... ) {
        KORVEL_LOG( 90, "Package File URL was not a UNC: " << WhatOfCaughtException() );
        return false;
    }
    if ( unc.m_server.find_first_of( "?$" ) != std::string::npos ||
         unc.m_share.find_first_of( "?$" ) != std::string::npos ) {
        return false;
    }
    HostAndPort const server = ParseHostAndPort( unc.m_server, 0 );
    if ( server.Host() == "." ) {
        return false;
    }
    if ( allowLocalUNC ) {
        return true;
    }
    SocketAddress const resolved = ResolveHost( network, stop, server.Host(), 0 );
    IP6Address const address = resolved.Family().IP6( resolved.Storage() ).Address();
    std::vector<IP6Address> local = GetLocalAddresses();
    local.push_back( IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ) );
    local.push_back( IP6Address( IP4Address( 127, 0, 0, 1 ) ) );
    for ( IP6Address const& mine : local ) {
        if ( mine == address ) {
            KORVEL_LOG( 0, "Requested UNC server " << server.Host()
                                                   << " resolves to local address: "
                                                   << IPAddressToStringFriendly( address ) );
            return false;
        }
    }
    std::string const addressText = IPAddressToStringFriendly( address );
    unc.m_server =
        server.Port() != 0 ? HostAndPort( addressText, server.Port() ).ToString() : addressText;
    location = unc.GetFullPath();
    KORVEL_LOG( 40, "Modifying UNC path to resolved IP address: " << location );
    return true;
}
