// ServerConfigSteps.cpp - the server's database pools, log, folders, network configuration,
// sensor statistics and refreshed acceptor and pump values.

#include "Server/Core/ServerConfigSteps.h"

#include <sys/stat.h>

#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"
#include "Logging/AppLogConfig.h"
#include "Logging/BufferedLogOutput.h"
#include "Network/IOCPConnectionAcceptingPump.h"
#include "Network/IOCPNetwork.h"
#include "Network/IOCPStreamPumpFactory.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/ServerConnectionStrings.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Topology/NetworkConfig.h"

namespace {

// The pool's maximum: as many connections as the database accepts.
constexpr unsigned DATABASE_CAPACITY = 0;

// One level only: a missing parent is not made. Failures are left to the folder's users.
void CreateFolder( std::string const& path ) {
    (void)::mkdir( path.c_str(), 0755 );
}

unsigned AcceptOps( AppConfig const& config, char const* key ) {
    return config.GetNumericWith( key, 256 ).Min( 64 ).Max( 256000 ).Get();
}

TimeDifference StopWait( AppConfig const& config, char const* key ) {
    return TimeDifference( config.GetNumericWith( key, 30 ).Min( 0 ).Max( 3600 ).Get() );
}

}  // namespace

ServerDatabasePools::ServerDatabasePools() = default;
ServerDatabasePools::ServerDatabasePools( ServerDatabasePools&& ) noexcept = default;
ServerDatabasePools& ServerDatabasePools::operator=( ServerDatabasePools&& ) noexcept = default;
ServerDatabasePools::~ServerDatabasePools() = default;

ServerDatabasePools CreateServerDatabasePools( AppConfig& config,
                                               Clock& clock,
                                               ThreadModel& threadModel,
                                               StopInterface& stop,
                                               SQLConnectConfig const& connectConfig ) {
    ProtectDatabasePasswords( config );
    ServerConnectionStrings read = ReadServerConnectionStrings( config );
    ServerDatabasePools pools;
    pools.connectionStrings = Create<SQLConnectionStrings>( std::move( read.primary ) );
    pools.archiveConnectionStrings = Create<SQLConnectionStrings>( std::move( read.archive ) );
    pools.pool = Create<DatabaseConnectionPool>( clock, threadModel, stop, *pools.connectionStrings,
                                                 connectConfig, DATABASE_CAPACITY );
    pools.archivePool =
        Create<DatabaseConnectionPool>( clock, threadModel, stop, *pools.archiveConnectionStrings,
                                        connectConfig, DATABASE_CAPACITY );
    return pools;
}

void InitServerLogging( AppConfig const& config,
                        ThreadModel& threadModel,
                        std::string const& serverFolder,
                        Owned<ScopedBufferedLogOutput*>& output ) {
    // An installed output puts back the one it replaced when it goes; replacing it in place
    // would leave the new output pointing back at the freed one.
    output.Reset();
    AppLogConfig const logConfig( config, serverFolder + "/Logs" );
    output = InitLogger( threadModel, logConfig );
    KORVEL_LOG( 0, "Begin Log." );
}

Owned<NetworkConfig*> InitServerNetConfig( AppConfig const& config,
                                           Clock& clock,
                                           IOCPNetwork& network,
                                           ThreadModel& threadModel,
                                           SocketAddress const& serverAddress,
                                           std::string const& serverFolder ) {
    KORVEL_LOG( 80, "Loading Network Config." );
    std::string const downloadPath =
        config.GetStringOr( "DownloadPath", serverFolder + "/Downloads" );
    CreateFolder( downloadPath );
    CreateFolder( downloadPath + "/Cache" );
    CreateFolder( downloadPath + "/tmp" );
    CreateFolder( config.GetStringOr( "VBPath", serverFolder + "/VB" ) );
    std::string const httpDir = config.GetStringOr( "HTTPDir", serverFolder + "/http" );
    CreateFolder( httpDir );
    std::string const exportDir = config.GetStringOr( "ExportDir", serverFolder + "/export" );
    CreateFolder( exportDir );
    KORVEL_LOG( 80, "Folders created." );

    Owned<NetworkConfig*> netConfig =
        Create<NetworkConfig>( clock, network, threadModel, downloadPath, serverAddress );
    netConfig->SetMessagesPerSecond( 0 );
    netConfig->SetMaxBytesPerSend( network.GetMaxBytesPerSend() );
    netConfig->httpDir.Set( httpDir );
    netConfig->exportDir.Set( exportDir );
    netConfig->exportExpirationMinutes.Set(
        config.GetNumericWith( "ExportExpirationMinutes", netConfig->exportExpirationMinutes.Get() )
            .Get() );
    KORVEL_LOG( 80, "Network Config loaded." );
    return netConfig;
}

Owned<ServerSensorStats*> CreateServerSensorStats( Clock const& clock,
                                                   ThreadModel& threadModel,
                                                   DatabaseConnectionPool& pool,
                                                   PrivateKey const& privateKey,
                                                   NetworkConfig& networkConfig ) {
    return Create<ServerSensorStats>( clock, threadModel, pool, privateKey, networkConfig );
}

ServerPumpSettings ReadServerPumpSettings( AppConfig const& config ) {
    ServerPumpSettings settings;
    settings.maxAcceptOps = AcceptOps( config, "MaxAcceptOps" );
    settings.soapMaxAcceptOps = AcceptOps( config, "SOAPMaxAcceptOps" );
    settings.soapIP6MaxAcceptOps = AcceptOps( config, "SOAPIP6MaxAcceptOps" );
    settings.stopPumpMaxWait = StopWait( config, "StopPumpMaxWaitSeconds" );
    settings.soapStopPumpMaxWait = StopWait( config, "SOAPStopPumpMaxWaitSeconds" );
    return settings;
}

void RefreshServerPumpSettings( AppConfig const& config,
                                IOCPConnectionAcceptingPump& caPump,
                                IOCPConnectionAcceptingPump& soapPump,
                                IOCPConnectionAcceptingPump& soapIP6Pump,
                                IOCPStreamPumpFactory& streamPumpFactory,
                                IOCPStreamPumpFactory& soapStreamPumpFactory ) {
    ServerPumpSettings const settings = ReadServerPumpSettings( config );
    caPump.SetAcceptOpCount( settings.maxAcceptOps );
    soapPump.SetAcceptOpCount( settings.soapMaxAcceptOps );
    soapIP6Pump.SetAcceptOpCount( settings.soapIP6MaxAcceptOps );
    streamPumpFactory.SetStopWait( settings.stopPumpMaxWait );
    soapStreamPumpFactory.SetStopWait( settings.soapStopPumpMaxWait );
}
