// LastConnectData.cpp - recording and showing last-connect records.

#include "Server/FileChunks/LastConnectData.h"

#include <sstream>

#include "Foundation/IPAddressText.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Network/MessageEndpoint.h"

std::string LastConnectAddressText( SocketAddress const& address ) {
    if ( !address.Family().HasIP6( address.Storage() ) ) {
        return std::string();
    }
    return IPAddressToStringFriendly( address.Family().IP6( address.Storage() ).Address() );
}

void RecordLastConnectData( LastConnectMap& map, MessageEndpoint const& endpoint, AbsoluteTime now ) {
    auto access = map.Write();
    LastConnectData& entry = ( *access )[endpoint.GetSendAddress().Address()];
    entry.lastCommunication = now;
    entry.usingTLS = endpoint.IsUsingTLS();
}

namespace {

void AddLastConnectEntry( std::string const& text,
                          LastConnectData const& entry,
                          ServerDiagnosticData& data ) {
    std::ostringstream time;
    time << entry.lastCommunication;
    data.AddKeyValue( text + ": Last Communication", time.str() );
    data.AddKeyValue( text + ": Using TLS", entry.usingTLS );
}

}  // namespace

void AddLastConnectMapToDiagnostics( LastConnectMap const& map, ServerDiagnosticData& data ) {
    unsigned count = 0;
    {
        auto const access = map.Read();
        for ( auto const& [address, entry] : *access ) {
            std::string const text = LastConnectAddressText( address );
            if ( text.empty() ) {
                continue;
            }
            ++count;
            AddLastConnectEntry( text, entry, data );
        }
    }
    data.AddKeyValue( "Total Count", count );
}

void AddNestedLastConnectMapToDiagnostics( NestedLastConnectMap const& map,
                                           ServerDiagnosticData& data,
                                           std::string const& outerLabel ) {
    unsigned count = 0;
    {
        auto const access = map.Read();
        for ( auto const& [outer, inner] : *access ) {
            std::string const outerText = LastConnectAddressText( outer );
            if ( outerText.empty() ) {
                continue;
            }
            for ( auto const& [address, entry] : inner ) {
                std::string const text = LastConnectAddressText( address );
                if ( text.empty() ) {
                    continue;
                }
                ++count;
                AddLastConnectEntry( text, entry, data );
                data.AddKeyValue( text + ": " + outerLabel, outerText );
            }
        }
    }
    data.AddKeyValue( "Total Count", count );
}
