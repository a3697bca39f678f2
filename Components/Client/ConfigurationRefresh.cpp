// ConfigurationRefresh.cpp - the running client's periodic refresh.

#include "Client/ConfigurationRefresh.h"

#include "Client/ClientSettingsApplier.h"
#include "Client/DatabaseEpoch.h"
#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Topology/NetworkConfig.h"

void ConfigurationRefresh::Restart( MonotonicTime now ) {
    m_lastApply = now;
    m_lastSave = now;
}

void ConfigurationRefresh::Refresh( AppConfig& settings,
                                    NetworkConfig* config,
                                    Clock const& clock,
                                    StopInterface& runStop,
                                    ConfigurationRefreshServices& services ) {
    SetDynamicLogThreshold(
        settings.GetNumericWith( "LogVerbosityLevel", 1 ).Min( 0 ).Max( 1000 ).Get() );
    if ( config == nullptr ) {
        return;
    }
    services.UpdateProtocolNetworkConfig();
    services.SetServerNameScriptAndRegistrationCount();
    if ( RequestResetOnEpochChange( settings, *config, runStop ) ) {
        return;
    }

    unsigned const applyInterval =
        GetClientSetting( settings, *config, "SetSettingsIntervalInSeconds", 60, 1, 86400 );
    if ( clock.NowMonotonic() - m_lastApply > TimeDifference( applyInterval ) ) {
        m_lastApply = clock.NowMonotonic();
        services.ApplyClientSettings();
    }

    if ( config->GetRegistrationFailureFlag() ) {
        KORVEL_LOG( 40, "Check DNS." << std::endl );
        services.CheckDNS( runStop );
    }

    unsigned const saveInterval =
        GetClientSetting( settings, *config, "SaveClientStateIntervalInSeconds", 300, 1, 86400 );
    if ( clock.NowMonotonic() - m_lastSave > TimeDifference( saveInterval ) ) {
        KORVEL_LOG( 40, "Save Client State." << std::endl );
        m_lastSave = clock.NowMonotonic();
        services.SaveClientState();
    }

    services.SaveEventValues();
    services.SavePeerInfo();
}
