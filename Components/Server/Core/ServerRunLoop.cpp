// ServerRunLoop.cpp - the server's run body and its maintenance loop.

#include "Server/Core/ServerRunLoop.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Config/AppConfig.h"
#include "Config/ClientSettings.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Logging/AppLogConfig.h"
#include "Logging/BufferedLogOutput.h"
#include "Logging/LogConfig.h"
#include "Messages/ActionMessage.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/ConnectionAcceptingPump.h"
#include "Network/EngineStreamSocket.h"
#include "Network/IOCPNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobCollection.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "Runtime/ThreadNames.h"
#include "SOAP/Server/SOAPServer.h"
#include "Server/Core/KorvelServer.h"
#include "Server/Core/MessageReflector.h"
#include "Server/Core/SQLGetServerHashMessage.h"
#include "Server/Core/ServerComponentFactory.h"
#include "Server/Core/ServerPeriodicJobs.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Registration/AlwaysSendSensors.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"

namespace {

constexpr unsigned kDefaultNetworkResetSeconds = 86400;
constexpr double kTurnSeconds = 0.1;
constexpr unsigned kListenBacklog = 1024;
// The inactivity time-out the acceptor gives the stream pump of each accepted connection.
constexpr double kAcceptedConnectionTimeoutSeconds = 10;
// A component is restarted at the error after this many since its last restart.
constexpr unsigned kErrorsBeforeRestart = 10;
// The settings store's bounds of the two send-operation soft limits.
constexpr unsigned kMaxSendOpSoftLimit = 1000000000;

// Whole milliseconds of a duration, for log lines.
unsigned long Milliseconds( TimeDifference d ) {
    return Nearby<unsigned long>( d.Seconds() * 1000 );
}

// Whole seconds of a download setting, saturated.
unsigned WholeSeconds( TimeDifference d ) {
    return Nearby<unsigned>( d.Seconds() );
}

void StartAcceptingPump( ConnectionAcceptingPump& pump,
                         SocketAddress const& address,
                         DatagramOnStreamAcceptor& acceptor ) {
    pump.Start(
        address,
        [&acceptor]( SocketAddress const& from, OwnedStreamSocket socket ) {
            return acceptor.Accept( from, std::move( socket ) );
        },
        kListenBacklog );
}

constexpr bool kFailureEndsRole = true;

// Runs one action of a network reset between its log lines. A failure is logged with the
// prefix; then the reset goes on, or, when it ends the role, the failure is rethrown.
void ResetAction( char const* before,
                  char const* after,
                  char const* failure,
                  std::function<void()> const& action,
                  bool failureEndsRole = false ) {
    try {
        KORVEL_LOG( 0, before );
        action();
        KORVEL_LOG( 0, after );
    } catch ( ... ) {
        KORVEL_LOG( 0, failure << WhatOfCaughtException() );
        if ( failureEndsRole ) {
            throw;
        }
    }
}

// The run body's state: the components it takes from the facade, the settings it reads and
// the counters and times of the loop. Lives on the loop thread for one call of RunServerLoop.
class ServerRunLoop {
public:
    explicit ServerRunLoop( KorvelServer& server );

    void Run();

private:
    // What follows a bound listening address: the API server, the settings, the jobs and the
    // loop's getters.
    void Start();
    void Turn();
    void NetworkReset();
    // Cluster sends on job threads give up while the flags are set.
    void SetBatchStopFlags( bool stop );
    // Logs why a reset leaves the API server alone (action "stopping" or "starting"); false
    // when this reset stops and starts it.
    bool SkipSOAPServer( char const* action, unsigned frequency, bool resetSOAP );
    void RefreshConfiguration();
    // Each step of a refresh on its own: one failing step is logged and the others still run.
    void RefreshStep( char const* name, std::function<void()> const& step );
    void SetSendOpSoftLimits();
    void ApplyDownloadSettings();
    void ApplyLogSettings();
    void RunNetworkResetNow();

    // A listener whose errors are counted and which is restarted after too many of them, or
    // after restart_pump_interval without any.
    struct ListenerCheck {
        char const* name;
        char const* timeToReset;
        char const* restarting;
        char const* restartTook;
        std::function<bool()> errorFlag;
        std::function<void()> clearErrorFlag;
        std::function<void()> restart;
    };

    void CheckListener( ListenerCheck const& check,
                        MonotonicTime& lastCheck,
                        unsigned& errorCount );
    void CheckAcceptingPump();
    void CheckSOAPServer();
    void End();

    // The API network, or null when the API server uses the peer-protocol network.
    IOCPNetwork* SOAPNetwork();
    bool ResetStopsSOAPServer() const;

    KorvelServer& m_server;
    Clock& m_clock;
    StopEvent& m_stop;
    AppConfig& m_appConfig;
    Network& m_network;
    IOCPNetwork* const m_iocpNetwork;
    NetworkConfig& m_netConfig;
    ConnectionAcceptingPump& m_pump;
    DatagramOnStreamAcceptor& m_acceptor;
    SOAPServer& m_soapServer;
    MessageDemultiplexer& m_demultiplexer;
    SQLControlMessagePusher& m_pusher;
    SQLNetConfig& m_sqlNetConfig;
    RequestFileChunksHandler& m_chunks;
    SQLQueryMessage& m_results;
    SQLStringHashes& m_strings;
    SocketAddress const& m_serverAddress;
    std::string const m_configFolderPath;

    std::unique_ptr<SQLGetServerHashMessage> m_serverHash;
    std::unique_ptr<MessageReflector> m_reflector;
    std::unique_ptr<ClientSettings> m_settings;
    std::unique_ptr<ClientSettingsCollection> m_getters;
    std::unique_ptr<PeriodicJobCollection> m_jobs;

    CachedGetterFunc<TimeDifference>* m_networkResetInterval = nullptr;
    CachedGetterFunc<unsigned>* m_networkResetHour = nullptr;
    CachedGetterFunc<unsigned>* m_networkResetMinute = nullptr;
    CachedGetterFunc<unsigned>* m_networkResetPauseFlag = nullptr;
    CachedGetterFunc<unsigned>* m_soapResetFrequency = nullptr;
    CachedGetterFunc<TimeDifference>* m_networkMaintenanceInterval = nullptr;
    CachedGetterFunc<TimeDifference>* m_refreshConfigInterval = nullptr;
    CachedGetterFunc<TimeDifference>* m_restartPumpInterval = nullptr;
    CachedGetterFunc<unsigned>* m_exportThreadLimit = nullptr;
    CachedGetterFunc<TimeDifference>* m_downloadStalledInterval = nullptr;
    CachedGetterFunc<TimeDifference>* m_downloadProcessTimeout = nullptr;
    CachedGetterFunc<TimeDifference>* m_initialDownloadRetry = nullptr;
    CachedGetterFunc<TimeDifference>* m_maxDownloadRetry = nullptr;
    CachedGetterFunc<unsigned>* m_maxDownloadProcessesPerBatch = nullptr;
    CachedGetterFunc<TimeDifference>* m_maxClientDownload = nullptr;
    CachedGetterFunc<unsigned>* m_enable4GBFilesOnOldClients = nullptr;

    unsigned m_networkResetCount = 0;
    unsigned m_pumpErrorCount = 0;
    unsigned m_soapErrorCount = 0;
    AbsoluteTime m_lastNetworkReset;
    MonotonicTime m_lastMaintenance;
    MonotonicTime m_lastConfigRefresh;
    MonotonicTime m_lastPumpCheck;
    MonotonicTime m_lastSOAPCheck;
    unsigned m_logBufferSize = BufferedLogOutput::DEFAULT_BUFFER_SIZE;
    std::string m_logBufferFilter;
    std::string m_continuousLogFilter;
};

ServerRunLoop::ServerRunLoop( KorvelServer& server )
    : m_server( server ),
      m_clock( server.GetClock() ),
      m_stop( server.GetStopper() ),
      m_appConfig( server.GetAppConfig() ),
      m_network( server.GetNetwork() ),
      m_iocpNetwork( dynamic_cast<IOCPNetwork*>( &m_network ) ),
      m_netConfig( server.GetNetConfig() ),
      m_pump( server.GetPump() ),
      m_acceptor( server.GetAcceptor() ),
      m_soapServer( server.GetSOAPServer() ),
      m_demultiplexer( server.GetDemultiplexer() ),
      m_pusher( server.GetPusher() ),
      m_sqlNetConfig( server.GetSqlNetConfig() ),
      m_chunks( server.GetRequestFileChunksHandler() ),
      m_results( server.GetQueryMsgHandler() ),
      m_strings( server.GetStringCache() ),
      m_serverAddress( server.GetServerAddress() ),
      m_configFolderPath( server.GetConfigFolderPath() ) {}

IOCPNetwork* ServerRunLoop::SOAPNetwork() {
    IOCPNetwork* const network = m_soapServer.GetNetwork();
    if ( network == nullptr || static_cast<Network*>( network ) == &m_network ) {
        return nullptr;
    }
    return network;
}

bool ServerRunLoop::ResetStopsSOAPServer() const {
    unsigned const frequency = ( *m_soapResetFrequency )();
    return frequency != 0 && m_networkResetCount % frequency == 0;
}

void ServerRunLoop::Run() {
    KORVEL_LOG( 50, "Server Starting." );
    RegisterThreadName( "Main" );
    KORVEL_LOG( 0, "Starting pumps." );
    m_acceptor.SetReflectorConnectionTimeout( kAcceptedConnectionTimeoutSeconds );
    // The reflector is in place before the first connection is accepted, so no connection thread
    // reads the demultiplexer's handler while it is set; the demultiplexer outlives the reflector
    // and must not hand it connections once it is gone.
    m_serverHash = std::make_unique<SQLGetServerHashMessage>( m_sqlNetConfig );
    m_reflector = std::make_unique<MessageReflector>( m_clock, m_server.GetThreadModel(), m_network,
                                                      m_netConfig, *m_serverHash, m_stop );
    m_demultiplexer.SetReflectionHandler( m_reflector.get() );

    struct ReflectionHandler {
        MessageDemultiplexer& demultiplexer;

        ~ReflectionHandler() { demultiplexer.SetReflectionHandler( nullptr ); }
    } const reflection{ m_demultiplexer };

    try {
        StartAcceptingPump( m_pump, m_serverAddress, m_acceptor );
    } catch ( StopException const& ) {
        throw;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to bind listening socket, "
                           << WhatOfCaughtException()
                           << " -- possibly the ServerName setting is incorrect." );
        return;
    }

    // The prevalence and report-log writers run while agents are served; stopping them writes
    // what is still queued.
    SQLDatabaseInterface* const database = dynamic_cast<SQLDatabaseInterface*>( &m_results );

    struct QueuedWriters {
        SQLDatabaseInterface* database;

        ~QueuedWriters() {
            if ( database != nullptr ) {
                database->StopQueuedWriters();
            }
        }
    } const writers{ database };

    if ( database != nullptr ) {
        database->StartQueuedWriters();
    }

    Start();
    while ( !m_stop.IsStopped() ) {
        Turn();
    }
    End();
}

void ServerRunLoop::Start() {
    m_soapServer.Start();

    m_settings = std::make_unique<ClientSettings>();
    m_pusher.CopyServerSettings( *m_settings );
    m_getters = std::make_unique<ClientSettingsCollection>( *m_settings );
    m_jobs = std::make_unique<PeriodicJobCollection>( m_clock, m_server.GetThreadModel(), m_stop );
    RegisterServerPeriodicJobs( *m_jobs, *m_getters, *m_settings, m_server, *m_reflector );

    ClientSettings& settings = *m_settings;
    ClientSettingsCollection& getters = *m_getters;
    m_networkResetInterval =
        getters.AddTimeGetter( [&settings] { return GetNetworkResetInterval( settings ); } );
    m_networkResetHour = getters.MakeGetter( "network_reset_hour", 5 );
    m_networkResetMinute = getters.MakeGetter( "network_reset_minute", 0 );
    m_networkResetPauseFlag = getters.MakeGetter( "network_reset_pause_flag", 1 );
    m_soapResetFrequency = getters.MakeGetter( "soap_reset_frequency", 1 );
    m_networkMaintenanceInterval = getters.MakeGetter( "network_maintenance_interval", 1.0, 1 );
    m_refreshConfigInterval = getters.MakeGetter( "refresh_config_interval", 1.0, 30 );
    m_restartPumpInterval = getters.MakeGetter( "restart_pump_interval", 1.0, 360000 );

    MonotonicTime const start = m_clock.NowMonotonic();
    m_lastNetworkReset = m_clock.Now();
    m_lastMaintenance = start + ( *m_networkMaintenanceInterval )();
    // So that the first turn refreshes, which starts the jobs.
    m_lastConfigRefresh = start - TimeDifference( 86400 );
    m_lastPumpCheck = start;
    m_lastSOAPCheck = start;

    m_exportThreadLimit = getters.MakeGetter( "export_thread_limit", 8 );
    ServerStandIns::SetExportThreadLimit( ( *m_exportThreadLimit )() );

    m_downloadStalledInterval = getters.MakeGetter( "download_stalled_interval", 1.0, 120 );
    m_downloadProcessTimeout = getters.MakeGetter( "download_process_timeout_seconds", 1.0, 36000 );
    m_initialDownloadRetry = getters.MakeGetter( "initial_download_retry_seconds", 1.0, 120 );
    m_maxDownloadRetry = getters.MakeGetter( "max_download_retry_seconds", 1.0, 43200 );
    m_maxDownloadProcessesPerBatch = getters.MakeGetter( "max_download_processes_per_batch",
                                                         std::min( GetNumberOfProcessors(), 10u ) );
    m_maxClientDownload = getters.MakeGetter( "max_client_download_seconds", 1.0, 86400 );
    m_enable4GBFilesOnOldClients = getters.MakeGetter( "enable_4GB_files_on_old_clients", 0 );
    ApplyDownloadSettings();
}

void ServerRunLoop::ApplyDownloadSettings() {
    m_chunks.SetDownloadSettings(
        ( *m_downloadStalledInterval )(), WholeSeconds( ( *m_downloadProcessTimeout )() ),
        WholeSeconds( ( *m_initialDownloadRetry )() ), WholeSeconds( ( *m_maxDownloadRetry )() ),
        ( *m_maxDownloadProcessesPerBatch )() );
    m_chunks.SetMaxClientDownloadInterval( ( *m_maxClientDownload )() );
    SetMaxActionMessageSizeForOldClients( ( *m_enable4GBFilesOnOldClients )() != 0 ? 4294967295ul
                                                                                   : 2147483647ul );
}

void ServerRunLoop::Turn() {
    m_clock.SleepFor( kTurnSeconds );
    if ( m_clock.Now() - m_lastNetworkReset > ( *m_networkResetInterval )() ) {
        NetworkReset();
    } else if ( m_clock.NowMonotonic() - m_lastMaintenance > ( *m_networkMaintenanceInterval )() ) {
        KORVEL_LOG( 90, "Running Server network maintenance." );
        if ( m_iocpNetwork != nullptr ) {
            m_iocpNetwork->MaintainThreads();
        }
        if ( IOCPNetwork* const soapNetwork = SOAPNetwork() ) {
            KORVEL_LOG( 90, "Running SOAP network maintenance." );
            soapNetwork->MaintainThreads();
        }
        KORVEL_LOG( 90, "Done running network maintenance." );
        m_lastMaintenance = m_clock.NowMonotonic();
    }
    if ( m_clock.NowMonotonic() - m_lastConfigRefresh > ( *m_refreshConfigInterval )() ) {
        RefreshConfiguration();
    }
    CheckAcceptingPump();
    CheckSOAPServer();
}

void ServerRunLoop::SetBatchStopFlags( bool stop ) {
    m_results.SetBatchStopFlag( stop );
    m_strings.SetBatchStopFlag( stop );
    m_sqlNetConfig.SetBatchStopFlag( stop );
}

bool ServerRunLoop::SkipSOAPServer( char const* action, unsigned frequency, bool resetSOAP ) {
    if ( frequency == 0 ) {
        KORVEL_LOG( 0,
                    "Always skip " << action << " the SOAP server, it should always be running." );
        return true;
    }
    if ( !resetSOAP ) {
        KORVEL_LOG( 0, "Skip " << action
                               << " the SOAP server this time, it should still be running. "
                                  "(resetCounter="
                               << m_networkResetCount );
        return true;
    }
    return false;
}

void ServerRunLoop::NetworkReset() {
    KORVEL_LOG( 40, "Begin network reset." );
    ++m_networkResetCount;
    if ( m_iocpNetwork != nullptr ) {
        bool const pause = ( *m_networkResetPauseFlag )() != 0;
        unsigned const frequency = ( *m_soapResetFrequency )();
        bool const resetSOAP = ResetStopsSOAPServer();
        IOCPNetwork* const soapNetwork = resetSOAP ? SOAPNetwork() : nullptr;

        SetBatchStopFlags( true );
        if ( !SkipSOAPServer( "stopping", frequency, resetSOAP ) ) {
            ResetAction( "Try stopping SOAP server.", "SOAP server stopped.",
                         "Failed to stop SOAP server. ", [this] { m_soapServer.Stop(); } );
        }
        ResetAction( "Try stopping CA Pump.", "CA Pump stopped.", "Failed to stop CA Pump. ",
                     [this] { m_pump.Stop(); } );
        ResetAction( "Try stopping acceptor.", "Acceptor stopped.", "Failed to stop acceptor. ",
                     [this] { m_acceptor.Stop(); } );
        ResetAction( "Try stopping reflection.", "Reflection stopped.",
                     "Failed to stop reflection. ", [this] { m_reflector->StopReflection(); } );
        StopOrPauseNetwork( *m_iocpNetwork, pause );
        if ( soapNetwork != nullptr ) {
            StopOrPauseNetwork( *soapNetwork, pause );
        }
        ResetAction( "Try resetting reflection.", "Reset reflection.",
                     "Failed to reset reflection. ", [this] { m_reflector->ResetReflection(); } );
        ResetAction( "Try resetting the acceptor.", "Reset the acceptor.",
                     "Failed to reset the acceptor.", [this] { m_acceptor.Reset(); } );
        StartOrResumeNetwork( *m_iocpNetwork, pause );
        if ( soapNetwork != nullptr ) {
            StartOrResumeNetwork( *soapNetwork, pause );
        }
        SetBatchStopFlags( false );
        if ( !SkipSOAPServer( "starting", frequency, resetSOAP ) ) {
            ResetAction(
                "Try starting the SOAP server.", "Started the SOAP server.",
                "Failed to start the SOAP server. ", [this] { m_soapServer.Start(); },
                kFailureEndsRole );
            m_soapErrorCount = 0;
        }
        ResetAction(
            "Try starting the CA Pump.", "Started the CA Pump.", "Failed to start the CA Pump. ",
            [this] { StartAcceptingPump( m_pump, m_serverAddress, m_acceptor ); },
            kFailureEndsRole );
        m_pumpErrorCount = 0;
    }
    m_lastNetworkReset = m_clock.Now();
    KORVEL_LOG( 40, "End network reset." );
}

void ServerRunLoop::RefreshStep( char const* name, std::function<void()> const& step ) {
    // A settings or database error of one refresh must not end the server role: the next
    // refresh tries again.
    try {
        step();
    } catch ( StopException const& ) {
        throw;
    } catch ( ... ) {
        KORVEL_LOG( 0,
                    "Configuration refresh: " << name << " failed: " << WhatOfCaughtException() );
    }
}

void ServerRunLoop::RefreshConfiguration() {
    m_lastConfigRefresh = m_clock.NowMonotonic();
    RefreshStep( "server configuration", [this] { m_server.RefreshConfiguration(); } );
    RefreshStep( "settings", [this] {
        m_pusher.CopyServerSettings( *m_settings );
        m_getters->RefreshAll();
    } );
    RefreshStep( "periodic jobs", [this] {
        TimeDifference const cycle( m_settings->GetNumericValue( "cycle_job_thread_interval", 0 ) );
        m_jobs->RefreshAndStartOrCycle( cycle, m_netConfig.clusterBatonHeld.Get() );
    } );
    RefreshStep( "process flags", [this] {
        SetEmulateNetworkFailure( m_appConfig.GetNumericOr( "EmulateNetworkFailure", 0 ) );
        SetAlwaysSendSensorsFlag( m_appConfig.GetNumericOr( "AlwaysSendSensors", 0 ) );
        ServerStandIns::SetExportThreadLimit( ( *m_exportThreadLimit )() );
    } );
    RefreshStep( "registration age", [this] {
        unsigned const minutes = m_settings->GetNumericValue( "max_registration_age", 4 );
        m_soapServer.GetSystemStatusCache().SetMaxRegistrationAge( TimeDifference( minutes ) * 60 );
    } );
    RefreshStep( "network reset request", [this] { RunNetworkResetNow(); } );
    SetSendOpSoftLimits();
    RefreshStep( "download settings", [this] { ApplyDownloadSettings(); } );
    RefreshStep( "log settings", [this] { ApplyLogSettings(); } );
}

void ServerRunLoop::RunNetworkResetNow() {
    if ( m_appConfig.GetNumericOr( "RunNetworkResetNow", 0 ) == 0 ) {
        return;
    }
    NetworkResetGrid const grid = AdjustLastTime(
        m_clock.Now() - ( *m_networkResetInterval )(), ( *m_networkResetInterval )(),
        ( *m_networkResetHour )(), ( *m_networkResetMinute )() );
    KORVEL_LOG( 90, "AdjustLastTime: last:" << grid.last << " first:" << grid.first
                                            << " steps:" << grid.steps << " interval:"
                                            << Nearby<long long>( grid.interval.Seconds() )
                                            << " result:" << grid.result );
    m_lastNetworkReset = grid.result;
    m_appConfig.SetNumeric( "RunNetworkResetNow", 0 );
}

void ServerRunLoop::SetSendOpSoftLimits() {
    // A failure leaves this and the following limit as they were.
    try {
        if ( m_iocpNetwork != nullptr ) {
            m_iocpNetwork->SetSendOpSoftLimit(
                m_appConfig.GetNumericWith( "SendOpSoftLimit", m_iocpNetwork->GetSendOpSoftLimit() )
                    .Min( 0 )
                    .Max( kMaxSendOpSoftLimit )
                    .Get() );
        }
        if ( IOCPNetwork* const soapNetwork = SOAPNetwork() ) {
            soapNetwork->SetSendOpSoftLimit(
                m_appConfig
                    .GetNumericWith( "APISendOpSoftLimit", soapNetwork->GetSendOpSoftLimit() )
                    .Min( 0 )
                    .Max( kMaxSendOpSoftLimit )
                    .Get() );
        }
    } catch ( StopException const& ) {
        throw;
    } catch ( ... ) {
    }
}

void ServerRunLoop::ApplyLogSettings() {
    BufferedLogOutput* const output = dynamic_cast<BufferedLogOutput*>( GetLogOutput() );
    if ( output == nullptr ) {
        return;
    }
    unsigned const bufferSize = m_settings->GetNumericValue(
        "LogBufferSizeInMessages", BufferedLogOutput::DEFAULT_BUFFER_SIZE );
    if ( bufferSize != m_logBufferSize ) {
        output->SetBufferSize( bufferSize );
        m_logBufferSize = bufferSize;
    }
    std::string const bufferFilter = m_settings->GetTextValue( "LogBufferFilterString", "" );
    if ( bufferFilter != m_logBufferFilter ) {
        output->SetBufferFilterString( bufferFilter );
        m_logBufferFilter = bufferFilter;
    }
    std::string const continuousFilter =
        m_settings->GetTextValue( "ContinuousLogFilterString", "" );
    if ( continuousFilter != m_continuousLogFilter ) {
        output->SetContinuousLogFilterString( continuousFilter );
        m_continuousLogFilter = continuousFilter;
    }
    AppLogConfig const appLogConfig( m_appConfig, m_configFolderPath + "/Logs" );
    LogConfigOverride logConfig( appLogConfig );
    logConfig.SetLogFileName( m_settings->GetTextValue( "ContinuousLogFileName", "" ) );
    logConfig.SetLogFolderPath( m_settings->GetTextValue( "ContinuousLogFolderPath", "" ) );
    output->Reconfigure( logConfig );
    SetDynamicLogThreshold( logConfig.GetMaxVerbosityLevel() );
}

void ServerRunLoop::CheckListener( ListenerCheck const& check,
                                   MonotonicTime& lastCheck,
                                   unsigned& errorCount ) {
    MonotonicTime const now = m_clock.NowMonotonic();
    if ( !check.errorFlag() && !( now - lastCheck > ( *m_restartPumpInterval )() ) ) {
        return;
    }
    lastCheck = now;
    bool restart = true;
    if ( check.errorFlag() ) {
        check.clearErrorFlag();
        ++errorCount;
        KORVEL_LOG( 0, check.name << " has encountered " << errorCount
                                  << " error(s) since it was last restarted." );
        restart = errorCount > kErrorsBeforeRestart;
    } else {
        KORVEL_LOG( 0, check.timeToReset );
    }
    if ( restart ) {
        KORVEL_LOG( 0, check.restarting );
        check.restart();
        KORVEL_LOG( 0, check.restartTook << Milliseconds( m_clock.NowMonotonic() - lastCheck )
                                         << " milliseconds." );
        errorCount = 0;
    }
}

void ServerRunLoop::CheckAcceptingPump() {
    ListenerCheck const check{
        "ConnectionAcceptingPump",
        "Time to reset listening socket.",
        "Calling stop pump, creating new listen socket, and calling start pump.",
        "Restarting pump took ",
        [this] { return m_pump.GetErrorFlag(); },
        [this] { m_pump.ClearErrorFlag(); },
        [this] {
            m_pump.Stop();
            StartAcceptingPump( m_pump, m_serverAddress, m_acceptor );
        },
    };
    CheckListener( check, m_lastPumpCheck, m_pumpErrorCount );
}

void ServerRunLoop::CheckSOAPServer() {
    ListenerCheck const check{
        "SOAPServer",
        "Time to reset SOAP listening socket.",
        "Calling restart SOAP server.",
        "Restarting SOAP server took ",
        [this] { return m_soapServer.GetErrorFlag(); },
        [this] { m_soapServer.ClearErrorFlag(); },
        [this] { m_soapServer.Restart(); },
    };
    CheckListener( check, m_lastSOAPCheck, m_soapErrorCount );
}

void ServerRunLoop::End() {
    m_jobs->StopAndDeleteAll();
    try {
        SetBatchStopFlags( true );
        m_soapServer.Stop();
        m_pump.Stop();
        m_acceptor.Stop();
        if ( m_iocpNetwork != nullptr ) {
            m_iocpNetwork->Stop( false );
            IOCPNetwork* const soapNetwork = m_soapServer.GetNetwork();
            if ( soapNetwork != nullptr && soapNetwork->GetSeed() != m_iocpNetwork->GetSeed() ) {
                soapNetwork->Stop( false );
            }
        }
    } catch ( BasicException const& e ) {
        KORVEL_LOG( 0, "Error: exception thrown stopping server, " << e.what() );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error: exception thrown stopping server: " << WhatOfCaughtException() );
    }
    try {
        m_results.SaveResultCache( m_stop );
    } catch ( BasicException const& e ) {
        KORVEL_LOG( 0, "Error: SaveResultCache threw an exception, " << e.what() );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error: SaveResultCache threw an exception, " << WhatOfCaughtException() );
    }
    m_jobs.reset();
    m_getters.reset();
    m_settings.reset();
    KORVEL_LOG( 80, "PeriodicJobs destructed.  Exiting server function." );
}

}  // namespace

TimeDifference GetNetworkResetInterval( ClientSettings const& settings ) {
    unsigned const seconds =
        settings.GetNumericValue( "network_reset_interval", kDefaultNetworkResetSeconds );
    return TimeDifference( seconds == 0 ? kDefaultNetworkResetSeconds : seconds );
}

unsigned int GetNetworkResetIntervalPart( ClientSettings const& settings, unsigned int divisor ) {
    return Nearby<unsigned int>( GetNetworkResetInterval( settings ).Seconds() / divisor );
}

unsigned int GetNumberOfProcessors() {
    return 10;
}

NetworkResetGrid AdjustLastTime( AbsoluteTime last,
                                 TimeDifference interval,
                                 unsigned hour,
                                 unsigned minute ) {
    NetworkResetGrid grid;
    grid.last = last;
    grid.interval = interval;
    grid.first = StartOfGregorianYear( 2013 ) + TimeDifference( ( hour % 24 ) * 3600.0 ) +
                 TimeDifference( ( minute % 60 ) * 60.0 );
    // Rounded down, so that the result is a grid point at or before last also when last lies
    // before the grid's origin.
    grid.steps =
        Nearby<long long>( std::floor( ( last - grid.first ).Seconds() / interval.Seconds() ) );
    grid.result = grid.first + interval * static_cast<double>( grid.steps );
    return grid;
}

void StopOrPauseNetwork( IOCPNetwork& network, bool pause ) {
    try {
        KORVEL_LOG(
            0, "Try " << ( pause ? "pausing" : "stopping" ) << " network " << network.GetSeed() );
        network.Stop( pause );
        KORVEL_LOG( 0, "Network stopped." );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to " << ( pause ? "pause" : "stop" ) << " network"
                                    << network.GetSeed() << " - " << WhatOfCaughtException() );
    }
}

void StartOrResumeNetwork( IOCPNetwork& network, bool resume ) {
    char const* const doing = resume ? "resuming" : "starting";
    try {
        KORVEL_LOG( 0, "Try " << doing << " the network " << network.GetSeed() );
        if ( resume ) {
            network.Resume();
        } else {
            network.Start();
        }
        KORVEL_LOG( 0, "Done " << doing << " the network " << network.GetSeed() );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to " << ( resume ? "resume" : "start" ) << " the network "
                                    << network.GetSeed() << " - " << WhatOfCaughtException() );
        throw;
    }
}

void RunServerLoop( KorvelServer& server ) {
    ServerRunLoop( server ).Run();
}
