// NetworkTunables.cpp - the accessors of the tunables that compute, and the pushed settings.

#include "Topology/NetworkTunables.h"

#include "Config/ClientSettings.h"

NetworkTunables::NetworkTunables() : m_serverSettings( std::make_shared<ClientSettings const>() ) {}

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

namespace {

ClientSetting const* Find( ClientSettings const& settings, std::string const& name ) {
    auto const found = settings.GetSettings().find( name );
    return found == settings.GetSettings().end() ? nullptr : &found->second;
}

}  // namespace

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
