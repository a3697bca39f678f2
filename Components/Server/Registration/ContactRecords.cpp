// ContactRecords.cpp - when each hub last asked for registration data and which zone servers
// each hub reports, for the operator's view; fed only by authenticated hubs, bounded and expired.

#include "Server/Registration/ContactRecords.h"

#include <iterator>

#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Network/AddressProtos.h"
#include "Network/MessageEndpoint.h"
#include "Protobuf/Hub.pb.h"
#include "Runtime/AbsoluteTimeProto.h"
#include "Runtime/Clock.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Topology/NetworkConfig.h"

namespace {

// A hub is known by the address the server sends to: the NAT member of the send address.
SocketAddress HubKey( MessageEndpoint const& endpoint ) {
    return endpoint.GetSendAddress().NATAddress();
}

void EraseOlderThan( std::map<SocketAddress, LastConnectData>& map,
                     AbsoluteTime cutoff,
                     std::vector<SocketAddress>* erased ) {
    for ( auto entry = map.begin(); entry != map.end(); ) {
        if ( entry->second.lastCommunication < cutoff ) {
            if ( erased != nullptr ) {
                erased->push_back( entry->first );
            }
            entry = map.erase( entry );
        } else {
            ++entry;
        }
    }
}

}  // namespace

bool DecodeZoneServerReport( std::string const& payload, ZoneServerReport& report ) {
    Hub::SendZoneServerData data;
    if ( !data.ParseFromString( payload ) ) {
        return false;
    }
    report = ZoneServerReport();
    for ( Hub::SendZoneServerData_Data const& server : data.servers() ) {
        if ( !server.has_address() || !server.has_timestamp() ) {
            ++report.incomplete;
            continue;
        }
        try {
            LastConnectData entry;
            entry.lastCommunication = FromAbsoluteTimeProto( server.timestamp() );
            entry.usingTLS = server.has_using_tls() && server.using_tls();
            report.servers.emplace_back( FromSocketAddressProto( server.address() ), entry );
        } catch ( ... ) {
            ++report.incomplete;
        }
    }
    return true;
}

void SQLNetConfig::SetHubAdmission( HubAdmission admission ) {
    *m_hubAdmission.Write() = std::move( admission );
}

void SQLNetConfig::ExpireHubRecords( AbsoluteTime now ) {
    AbsoluteTime const cutoff = now - TimeDifference( m_networkConfig.GetHubIDMaxAgeInSeconds() );
    EraseOlderThan( *m_hubLastConnect.Write(), cutoff, nullptr );
    std::vector<SocketAddress> silent;
    EraseOlderThan( *m_zoneServerHubPushes.Write(), cutoff, &silent );
    if ( silent.empty() ) {
        return;
    }
    auto const reports = m_zoneServerLastConnect.Write();
    for ( SocketAddress const& hub : silent ) {
        reports->erase( hub );
    }
}

void SQLNetConfig::RecordHubContact( MessageEndpoint const& endpoint,
                                     AbsoluteTime now,
                                     bool authenticated ) {
    if ( !authenticated ) {
        m_refusedHubMessages.fetch_add( 1 );
        return;
    }
    ExpireHubRecords( now );
    auto const hubs = m_hubLastConnect.Write();
    auto entry = hubs->find( HubKey( endpoint ) );
    if ( entry == hubs->end() ) {
        if ( hubs->size() >= kMaxHubContacts ) {
            m_droppedHubContacts.fetch_add( 1 );
            return;
        }
        entry = hubs->emplace( HubKey( endpoint ), LastConnectData() ).first;
    }
    entry->second.lastCommunication = now;
    entry->second.usingTLS = endpoint.IsUsingTLS();
}

void SQLNetConfig::HubSendZoneServerDataHandler( HubSendZoneServerDataMessage const& message,
                                                 MessageEndpoint& endpoint,
                                                 StopInterface* ) {
    HubAdmission const admission = *m_hubAdmission.Read();
    bool const authenticated = admission && admission( endpoint );
    RecordZoneServerData( message, endpoint, m_clock.Now(), authenticated );
}

bool SQLNetConfig::RecordZoneServerData( HubSendZoneServerDataMessage const& message,
                                         MessageEndpoint const& endpoint,
                                         AbsoluteTime now,
                                         bool authenticated ) {
    if ( !authenticated ) {
        m_refusedHubMessages.fetch_add( 1 );
        KORVEL_LOG( 40, "Refused HubSendZoneServerDataMessage from an unauthenticated sender" );
        return false;
    }
    ZoneServerReport report;
    if ( !DecodeZoneServerReport( message.payload.data, report ) ) {
        KORVEL_LOG( 10, "Failed to parse HubSendZoneServerDataMessage" );
        return false;
    }
    for ( unsigned i = 0; i < report.incomplete; ++i ) {
        KORVEL_LOG( 20, "Received incomplete HubSendZoneServerDataMessage" );
    }
    ExpireHubRecords( now );
    SocketAddress const hub = HubKey( endpoint );
    {
        auto const reports = m_zoneServerLastConnect.Write();
        auto servers = reports->find( hub );
        if ( servers == reports->end() ) {
            if ( reports->size() >= kMaxHubContacts ) {
                m_droppedZoneServers.fetch_add( report.servers.size() );
                return false;
            }
            servers = reports->emplace( hub, std::map<SocketAddress, LastConnectData>() ).first;
        }
        for ( auto const& [address, reported] : report.servers ) {
            auto entry = servers->second.find( address );
            if ( entry == servers->second.end() ) {
                if ( servers->second.size() >= kMaxZoneServersPerHub ) {
                    m_droppedZoneServers.fetch_add( 1 );
                    continue;
                }
                entry = servers->second.emplace( address, LastConnectData() ).first;
            }
            entry->second = reported;
        }
    }
    auto const pushes = m_zoneServerHubPushes.Write();
    LastConnectData& pushed = ( *pushes )[hub];
    pushed.lastCommunication = now;
    pushed.usingTLS = endpoint.IsUsingTLS();
    return true;
}

// Expired records go before they are shown; the counters follow the map's own keys.
void SQLNetConfig::GetDiagnosticsHub( ServerDiagnosticData& data ) {
    ExpireHubRecords( m_clock.Now() );
    AddLastConnectMapToDiagnostics( m_hubLastConnect, data );
    data.AddKeyValue( "Refused Hub Messages", m_refusedHubMessages.load() );
    data.AddKeyValue( "Dropped Hub Records", m_droppedHubContacts.load() );
    AddHubRecordDiagnostics( data );
}

void SQLNetConfig::GetDiagnosticsZS( ServerDiagnosticData& data ) {
    ExpireHubRecords( m_clock.Now() );
    AddNestedLastConnectMapToDiagnostics( m_zoneServerLastConnect, data, "Hub" );
    data.AddKeyValue( "Dropped Zone Server Records", m_droppedZoneServers.load() );
}
