// RequestFileChunksHandler.cpp - the server's file-chunk service.

#include "Server/FileChunks/RequestFileChunksHandler.h"

#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"

namespace {

std::string HostOf( std::string const& entry ) {
    return TrimWhiteSpace( ToLowerASCIICopy( entry.substr( 0, entry.find( ':' ) ) ) );
}

}  // namespace

std::string MakeNewHostList( std::string const& list, std::set<std::string> const& names ) {
    std::set<std::string> hosts;
    for ( std::string const& piece : MySplit( list, "," ) ) {
        if ( !piece.empty() ) {
            hosts.insert( HostOf( piece ) );
        }
    }
    for ( std::string const& name : names ) {
        hosts.insert( HostOf( name ) );
    }
    std::string joined;
    for ( std::string const& host : hosts ) {
        if ( host.empty() ) {
            continue;
        }
        if ( !joined.empty() ) {
            joined += ",";
        }
        joined += host;
    }
    return joined;
}
