// DatabaseEpoch.cpp - reset on a changed server database epoch.

#include "Client/DatabaseEpoch.h"

#include <cerrno>
#include <cstdio>

#include "Client/MainChildConfiguration.h"
#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"
#include "Runtime/StopInterface.h"
#include "Topology/NetworkTunables.h"

namespace {

std::string CurrentEpoch( AppConfig const& settings,
                          NetworkTunables const& config,
                          std::string& stored ) {
    stored = settings.GetStringOr( "DatabaseEpoch", "" );
    return config.GetOverride( "DatabaseEpoch", stored );
}

}  // namespace

bool RequestResetOnEpochChange( AppConfig const& settings,
                                NetworkTunables const& config,
                                StopInterface& runStop ) {
    std::string stored;
    if ( CurrentEpoch( settings, config, stored ) == stored ) {
        return false;
    }
    KORVEL_LOG( 0, "Database Epoch Changed: Requesting reset." << std::endl );
    runStop.RequestStop();
    return true;
}

bool ApplyDatabaseEpoch( AppConfig& settings,
                         NetworkTunables const& config,
                         std::string const& nodeStatePath,
                         std::string const& downloadFolder,
                         std::string const& agentFolder,
                         EpochResetServices& services ) {
    std::string stored;
    std::string const current = CurrentEpoch( settings, config, stored );
    if ( current == stored ) {
        services.LoadNodeState();
        return false;
    }
    settings.SetString( "DatabaseEpoch", current );
    KORVEL_LOG( 0,
                "Database Epoch Changed: String and Node files not loaded. All strings will be "
                "reported."
                    << std::endl );
    services.NewComputerId();
    services.ResetStringEpoch();
    if ( std::remove( nodeStatePath.c_str() ) != 0 && errno != ENOENT ) {
        KORVEL_LOG( 0, "Failed to remove: " << nodeStatePath << std::endl );
    }
    ResetDownloadFolder( downloadFolder, agentFolder );
    return true;
}
