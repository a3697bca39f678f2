// Registration.cpp - the main child's registration loop and its failure handling.

#include "Client/Registration.h"

#include "Client/MainChildConfiguration.h"
#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"
#include "Runtime/StopInterface.h"
#include "Topology/NetworkTunables.h"

namespace {

void Exchange( RegistrationServices& services, AppConfig& settings, NetworkTunables& tunables ) {
    services.DownloadNetConfig();
    unsigned const count = tunables.GetRegistrationCount() + 1;
    tunables.SetRegistrationCount( count );
    settings.SetNumeric( "RegistrationCount", count );
}

}  // namespace

bool Register( RegistrationServices& services,
               AppConfig& settings,
               NetworkTunables& tunables,
               StopInterface& runStop,
               std::string const& serverName,
               std::map<std::string, unsigned>& serverNameFailureCount,
               unsigned backoffBase,
               Pseudorandomizer& random,
               std::optional<unsigned> debugMaxRetrySeconds ) {
    try {
        for ( ;; ) {
            tunables.SetRegistrationCount( settings.GetNumericOr( "RegistrationCount", 0 ) );
            Exchange( services, settings, tunables );
            std::string const script = services.GetServerNameScript();
            if ( !script.empty() ) {
                settings.SetString( "ServerNameScript", script );
            }
            if ( runStop.IsStopped() ) {
                break;
            }
            services.ApplySettings();
            services.WaitStartupDelay();
            unsigned const epochHash = services.GetDatabaseEpochHash();
            Exchange( services, settings, tunables );
            if ( services.GetDatabaseEpochHash() != epochHash ) {
                continue;
            }
            services.ApplySettings();
            services.OnRegistered();
            return true;
        }
    } catch ( NetConfigBadVersion const& ) {
        KORVEL_LOG( 0, "NetConfigBadVersion error, serverName = "
                           << serverName << ", requesting reset." << std::endl );
        runStop.RequestStop();
    } catch ( NetConfigResetRequired const& ) {
        KORVEL_LOG( 0, "NetConfigResetRequired exception at startup, serverName = "
                           << serverName << ", requesting reset." << std::endl );
        if ( services.TakeComputerIdCollision() ) {
            settings.SetNumeric( "ComputerID", 0 );
        }
        runStop.RequestStop();
    } catch ( BasicException const& e ) {
        KORVEL_LOG( 0, "BasicException from DownloadNetConfig, serverName = "
                           << serverName << ": " << e.what() << std::endl );
        ++serverNameFailureCount[serverName];
        runStop.RequestStop();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception from DownloadNetConfig, serverName = "
                           << serverName << ": no diagnostic message" << std::endl );
        ++serverNameFailureCount[serverName];
        runStop.RequestStop();
    }
    unsigned const wait =
        RegistrationBackoff::DrawWait( backoffBase, random, debugMaxRetrySeconds );
    KORVEL_LOG( 0, "Failed to download netconfig at startup... will try again in "
                       << wait << " seconds." << std::endl );
    services.WaitOnProcessStop( wait );
    return false;
}
