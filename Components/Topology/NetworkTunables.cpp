// NetworkTunables.cpp - the accessors of the tunables that compute, and the pushed settings.

#include "Topology/NetworkTunables.h"

#include <map>
#include <vector>

#include "Config/ClientSettings.h"

// Per name, the newest values the node's own server replaced, and the values peers replaced
// since the server's last reply.
struct ReplacedServerSettings {
    std::map<std::string, std::vector<ClientSetting>> outdated;
    std::map<std::string, std::vector<ClientSetting>> byPeers;
};

NetworkTunables::NetworkTunables()
    : m_serverSettings( std::make_shared<ClientSettings const>() ),
      m_replaced( std::make_shared<ReplacedServerSettings>() ) {}

NetworkTunables::~NetworkTunables() = default;

unsigned NetworkTunables::GetKeepAliveHopsPerReport() const {
    unsigned const hops = m_keepAliveHopsPerReport.Get();
    unsigned const ttl = m_keepAliveTTL.Get();
    return hops == 0 ? ttl : std::min( hops, ttl );
}

TimeDifference NetworkTunables::GetPeerConnectTimeout() {
    TimeDifference const timeout = m_peerConnectTimeout.Get();
    if ( m_firstPeerConnectTimeout.exchange( false ) ) {
        return timeout + TimeDifference( 2.0 * m_startupDelayInSeconds.Get() );
    }
    return timeout;
}

unsigned NetworkTunables::GetFileChunkInitialTTL() const {
    unsigned const ttl = std::min( fileChunkInitialTTL.Get(), GetGlobalNodeCount() );
    return ttl == 0 ? 1 : ttl;
}

void NetworkTunables::SetServerSettings( ClientSettings const& settings ) {
    auto replacement = std::make_shared<ClientSettings const>( settings );
    std::lock_guard<std::mutex> lock( m_serverSettingsMutex );
    m_serverSettings.swap( replacement );
}

namespace {

// What one name keeps of its outdated values, and how many names keep any: a reply is bounded,
// but names the server dropped stay.
constexpr std::size_t MAX_OUTDATED_VALUES = 8;
constexpr std::size_t MAX_OUTDATED_NAMES = 4096;

bool Holds( std::vector<ClientSetting> const& values, ClientSetting const& setting ) {
    return std::any_of( values.begin(), values.end(),
                        [&]( ClientSetting const& v ) { return SameValue( v, setting ); } );
}

void Forget( std::vector<ClientSetting>& values, ClientSetting const& setting ) {
    values.erase(
        std::remove_if( values.begin(), values.end(),
                        [&]( ClientSetting const& v ) { return SameValue( v, setting ); } ),
        values.end() );
}

// Adds the value as the newest, once, within the bounds.
void Remember( std::map<std::string, std::vector<ClientSetting>>& table,
               std::string const& name,
               ClientSetting const& setting ) {
    if ( table.size() >= MAX_OUTDATED_NAMES && table.count( name ) == 0 ) {
        return;
    }
    std::vector<ClientSetting>& values = table[name];
    Forget( values, setting );
    if ( values.size() == MAX_OUTDATED_VALUES ) {
        values.erase( values.begin() );
    }
    values.push_back( setting );
}

ClientSetting const* Find( ClientSettings const& settings, std::string const& name ) {
    auto const found = settings.GetSettings().find( name );
    return found == settings.GetSettings().end() ? nullptr : &found->second;
}

}  // namespace

void NetworkTunables::SetServerSettingsFromServer( ClientSettings const& settings ) {
    auto replacement = std::make_shared<ClientSettings const>( settings );
    std::lock_guard<std::mutex> lock( m_serverSettingsMutex );
    auto outdate = [&]( std::string const& name, ClientSetting const& held ) {
        ClientSetting const* kept = Find( settings, name );
        if ( kept == nullptr || !SameValue( *kept, held ) ) {
            Remember( m_replaced->outdated, name, held );
        }
    };
    if ( m_serverSettings ) {
        for ( auto const& [name, held] : m_serverSettings->GetSettings() ) {
            outdate( name, held );
        }
    }
    for ( auto const& [name, values] : m_replaced->byPeers ) {
        for ( ClientSetting const& held : values ) {
            outdate( name, held );
        }
    }
    m_replaced->byPeers.clear();
    for ( auto const& [name, setting] : settings.GetSettings() ) {
        auto const found = m_replaced->outdated.find( name );
        if ( found != m_replaced->outdated.end() ) {
            Forget( found->second, setting );
        }
    }
    m_serverSettings.swap( replacement );
}

NetworkTunables::RelayedSetting NetworkTunables::StoreRelayedServerSetting(
    std::string const& name, ClientSetting const& setting, std::size_t maxSettings ) {
    std::lock_guard<std::mutex> lock( m_serverSettingsMutex );
    auto const outdated = m_replaced->outdated.find( name );
    if ( outdated != m_replaced->outdated.end() && Holds( outdated->second, setting ) ) {
        return RelayedSetting::Outdated;
    }
    ClientSettings settings = m_serverSettings ? *m_serverSettings : ClientSettings();
    ClientSetting const* held = Find( settings, name );
    if ( held == nullptr && settings.GetSettings().size() >= maxSettings ) {
        return RelayedSetting::TooMany;
    }
    if ( held != nullptr && !SameValue( *held, setting ) ) {
        Remember( m_replaced->byPeers, name, *held );
    }
    settings.SetSetting( name, setting );
    m_serverSettings = std::make_shared<ClientSettings const>( std::move( settings ) );
    return RelayedSetting::Stored;
}

std::shared_ptr<ClientSettings const> NetworkTunables::ServerSettings() const {
    std::lock_guard<std::mutex> lock( m_serverSettingsMutex );
    return m_serverSettings;
}

ClientSettings NetworkTunables::GetServerSettingsCopy() const {
    auto const settings = ServerSettings();
    return settings ? *settings : ClientSettings();
}

unsigned NetworkTunables::GetServerSettingsHash() const {
    return GetServerSettingsCopy().GetSettingsHash();
}

unsigned NetworkTunables::GetDefault( std::string const& name, unsigned fallback ) const {
    auto const settings = ServerSettings();
    ClientSetting const* setting = Find( *settings, name );
    return setting == nullptr || setting->isText ? fallback : setting->numericValue;
}

std::string NetworkTunables::GetDefault( std::string const& name,
                                         std::string const& fallback ) const {
    auto const settings = ServerSettings();
    ClientSetting const* setting = Find( *settings, name );
    return setting != nullptr && setting->isText ? setting->textValue : fallback;
}

unsigned NetworkTunables::GetOverride( std::string const& name, unsigned fallback ) const {
    auto const settings = ServerSettings();
    ClientSetting const* setting = Find( *settings, name );
    return setting != nullptr && setting->isOverride && !setting->isText ? setting->numericValue
                                                                         : fallback;
}

std::string NetworkTunables::GetOverride( std::string const& name,
                                          std::string const& fallback ) const {
    auto const settings = ServerSettings();
    ClientSetting const* setting = Find( *settings, name );
    return setting != nullptr && setting->isText && setting->isOverride ? setting->textValue
                                                                        : fallback;
}
