// MainChild.cpp - the main child's loop of configurations and one configuration's steps.

#include "Client/MainChild.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/filesystem.hpp>

#include "Client/AgentMainChildServices.h"
#include "Client/ClientRun.h"
#include "Client/ClientRunComponents.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Client/DatabaseEpoch.h"
#include "Client/MainChildServices.h"
#include "Client/NetworkConfigHandlers.h"
#include "Client/Questions/StringReporter.h"
#include "Client/Registration.h"
#include "Client/ScriptChildRole.h"
#include "Client/SenderService.h"
#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/PythonEngine.h"
#include "Client/Sensors/ScriptChild.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Config/AppConfig.h"
#include "Config/IniMigration.h"
#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/HostName.h"
#include "Foundation/LogStream.h"
#include "Foundation/ProductNames.h"
#include "Foundation/TempFiles.h"
#include "Logging/ActivityCounters.h"
#include "Logging/BufferedLogOutput.h"
#include "Messages/StringReporterDatabase.h"
#include "Messages/StringReporterMigration.h"
#include "Network/ConnectionFactory.h"
#include "Network/HostAndPort.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "Runtime/Thread.h"
#include "Topology/ControlSending.h"
#include "Topology/NetworkConfig.h"
#include "Topology/Topology.h"

namespace fs = boost::filesystem;

namespace {

constexpr TimeDifference RESOLVE_RETRY = 60;
constexpr TimeDifference NEXT_RUN_PAUSE = 1;
char const* const LOOPBACK_HOST_NAME = "localhost";

void CreateFolder( std::string const& path ) {
    boost::system::error_code ignored;
    fs::create_directories( path, ignored );
}

unsigned PortSetting( AppConfig const& settings, char const* key, unsigned fallback ) {
    return settings.GetNumericWith( key, fallback ).Min( 0 ).Max( 65023 ).Get();
}

// Resolves through the services; a failure is logged and counts as no address.
std::optional<SocketAddress> Resolve( MainChildServices& services,
                                      Network& network,
                                      std::string const& name,
                                      unsigned port,
                                      StopInterface& runStop ) {
    try {
        return services.GetDNS( network, name, port, runStop );
    } catch ( BasicException const& e ) {
        KORVEL_LOG(
            0, "Exception thrown from GetDNS.  Diagnostic Message: " << e.what() << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown from GetDNS.  No Diagnostic Message" << std::endl );
    }
    return std::nullopt;
}

// The sensor side of one run: the script child for Python sensors and the evaluation over the
// sensor database. Both hold the run's stop event, so they live no longer than the run.
struct RunSensorEvaluation {
    std::unique_ptr<ScriptChild> scriptChild;
    std::unique_ptr<EmbeddedPythonSensorRunner> python;
    std::unique_ptr<UnixSensorEvaluationInterface> evaluation;
};

// The service's sensor environment, made on first use.
SensorEnvironment& SensorEnvironmentOf( std::shared_ptr<SensorEnvironment>& held,
                                        ThreadModel& threads ) {
    if ( !held ) {
        held = std::make_shared<SensorEnvironment>( threads );
    }
    return *held;
}

RunSensorEvaluation BuildRunSensorEvaluation( SenderService& service,
                                              SensorEnvironment const& environment,
                                              AppConfig& settings,
                                              NetworkConfig const& config,
                                              SensorDatabase& database,
                                              StopEvent& runStop,
                                              std::string const& qnaFolder,
                                              std::string const& vbFolder ) {
    SetUsePythonScriptProcessFlag( settings.GetBoolOr( "UsePythonScriptProcessFlag", true ) );
    RunSensorEvaluation run;
    run.scriptChild = std::make_unique<ScriptChild>(
        service.GetClock(), runStop, service.GetThreadModel(), service.GetChildProcessModel(),
        environment, GetScriptChildCommand( ExecutableInfo::GetExecutablePath() ) );
    run.scriptChild->SetMaxRunsBeforeRespawn(
        settings.GetNumericWith( "ActiveScriptMaxRunsBeforeRespawn", 100 )
            .Min( 1 )
            .Max( 1000 )
            .Get() );
    run.scriptChild->SetSendTimeout(
        settings.GetNumericWith( "ActiveScriptSendTimeout", 10000 ).Min( 1 ).Max( 60000 ).Get() );
    run.scriptChild->SetSendAttempts(
        settings.GetNumericWith( "ActiveScriptSendAttempts", 2 ).Min( 1 ).Max( 100 ).Get() );
    run.scriptChild->SetDescendantWaitTimeout(
        settings.GetNumericWith( "ActiveScriptDescendantWaitTimeout", 5000 )
            .Min( 1 )
            .Max( 30000 )
            .Get() );
    run.python = std::make_unique<EmbeddedPythonSensorRunner>( nullptr, service.GetClock(),
                                                               run.scriptChild.get() );
    run.evaluation = std::make_unique<UnixSensorEvaluationInterface>(
        service.GetChildProcessModel(), service.GetThreadModel(), service.GetClock(),
        OptionalRef<PythonSensorRunner>( *run.python ), database, qnaFolder, vbFolder, runStop,
        config.GetEnablePythonFlag(), config.GetMaxSensorCallDepth(),
        config.logSensorExecution.Get(), environment );
    run.python->SetEvaluator( run.evaluation.get() );
    run.evaluation->SetEnableQuarantine( config.enableSensorQuarantine.Get() );
    return run;
}

// Hands the run's sensor evaluation to the component factory for the length of the run.
class SensorEvaluationInUse {
public:
    SensorEvaluationInUse( ClientRunComponentFactory& components,
                           SensorEvaluationInterface* evaluation )
        : m_components( components ) {
        m_components.UseSensorEvaluation( evaluation );
    }

    ~SensorEvaluationInUse() { m_components.UseSensorEvaluation( nullptr ); }

    SensorEvaluationInUse( SensorEvaluationInUse const& ) = delete;
    SensorEvaluationInUse& operator=( SensorEvaluationInUse const& ) = delete;

private:
    ClientRunComponentFactory& m_components;
};

}  // namespace

std::map<std::string, unsigned>& ServerNameFailureCount() {
    static std::map<std::string, unsigned> failures;
    return failures;
}

std::uint32_t MainChildServices::LoadPublicKey( StopInterface& /*runStop*/ ) {
    return 0;
}

Owned<PrivateKey*> MainChildServices::TakeSOAPPrivateKey() {
    return Owned<PrivateKey*>();
}

SocketAddress MainChildServices::GetDNS( Network& network,
                                         std::string const& name,
                                         unsigned port,
                                         StopInterface& runStop ) {
    return ResolveHost( network, runStop, name, port );
}

std::shared_ptr<StreamFilterFactory> MainChildServices::CreateNetworkMultiplexerForClient(
    NetworkConfig& /*config*/ ) {
    return nullptr;
}

void MainChildServices::DownloadNetConfig( NetworkConfig& /*config*/, StopInterface& /*runStop*/ ) {
    if ( m_registration == nullptr ) {
        throw DetailedException( "No registration exchange is connected" );
    }
    m_registration->DownloadNetConfig( false, false, 0, 0, 0, 0, SensorHashSet() );
}

std::string MainChildServices::GetServerNameScript() {
    return m_registration != nullptr ? m_registration->GetServerNameScript() : std::string();
}

std::optional<AdjustableClock::Adjustment> MainChildServices::GetClockAdjustment() {
    return m_registration != nullptr ? m_registration->GetClockAdjustment() : std::nullopt;
}

bool MainChildServices::TakeComputerIdCollision( NetworkConfig& /*config*/ ) {
    return m_registration != nullptr && m_registration->TakeComputerIdCollision();
}

// The registration, epoch and refresh steps of one run, over the main child's objects and the
// services of later parts.
class MainChild::RunServices : public RegistrationServices,
                               public EpochResetServices,
                               public ConfigurationRefreshServices {
public:
    RunServices( MainChild& child, StopEvent& runStop, std::string serverName )
        : m_child( child ), m_runStop( runStop ), m_serverName( std::move( serverName ) ) {}

    NetworkConfig& Config() { return *m_child.m_networkConfig; }

    MainChildServices& Services() { return *m_child.m_services; }

    void DownloadNetConfig() override { Services().DownloadNetConfig( Config(), m_runStop ); }

    std::string GetServerNameScript() override { return Services().GetServerNameScript(); }

    void ApplySettings() override {
        ApplyClientSettings();
        Services().UpdateProtocolNetworkConfig( Config() );
    }

    void WaitStartupDelay() override {
        m_runStop.WaitFor( TimeDifference( Config().GetStartupDelayInSeconds() ) );
        TheActivityCounters().Set(
            ActivityCounters::computerID,
            m_child.m_service.GetAppConfig().GetNumericOr( "ComputerID", 0 ) );
    }

    unsigned GetDatabaseEpochHash() override { return Config().GetDatabaseEpochHash(); }

    void OnRegistered() override {
        ServerNameFailureCount().clear();
        m_child.m_service.GetAppConfig().SetString( "LastGoodServerName", m_serverName );
        Services().BackupLastGoodServerNameIfChanged();
        try {
            Services().MigrateProtectedQueries();
        } catch ( ... ) {
            KORVEL_LOG(
                0, "Error migrating protected queries: " << WhatOfCaughtException() << std::endl );
        }
    }

    bool TakeComputerIdCollision() override {
        return Services().TakeComputerIdCollision( Config() );
    }

    void WaitOnProcessStop( unsigned seconds ) override {
        m_child.m_service.GetStopEvent().WaitFor( TimeDifference( seconds ) );
    }

    void NewComputerId() override { Services().GenerateNewComputerID(); }

    void ResetStringEpoch() override { Services().ResetStringEpoch(); }

    void LoadNodeState() override { Services().LoadNodeState( m_child.m_nodeStatePath ); }

    void UpdateProtocolNetworkConfig() override {
        Services().UpdateProtocolNetworkConfig( Config() );
    }

    void SetServerNameScriptAndRegistrationCount() override {
        Services().SetServerNameScriptAndRegistrationCount( Config() );
    }

    void ApplyClientSettings() override {
        SenderService& service = m_child.m_service;
        BufferedLogOutput* output = service.m_logOutput.Get() != nullptr
                                        ? &service.m_logOutput.Get()->GetOutput()
                                        : nullptr;
        m_child.m_settingsApplier.Apply( service.GetAppConfig(), m_child.m_networkConfig.get(),
                                         output, service.m_configFolder );
    }

    void CheckDNS( StopInterface& runStop ) override { Services().CheckDNS( runStop ); }

    void SaveClientState() override {
        Services().SaveNodeState( m_child.m_nodeStatePath );
        Services().SaveAndCleanStringReporter();
        Services().SaveVolumeControls();
    }

    void SaveEventValues() override { Services().SaveEventValues(); }

    void SavePeerInfo() override { Services().SavePeerInfo( Config() ); }

private:
    MainChild& m_child;
    StopEvent& m_runStop;
    std::string m_serverName;
};

MainChild::MainChild( SenderService& service )
    : m_service( service ),
      m_components( std::make_unique<ClientRunComponentFactory>() ),
      m_network( std::make_unique<Posix::Network>( service.m_threadModel, service.m_clock ) ),
      m_fileBufferCaches{ std::make_shared<StreamFileBufferCache>( service.m_clock ),
                          std::make_shared<StreamFileBufferCache>( service.m_clock ) } {
    // The pumps wake their blocked threads with SIGUSR1, whose default action ends the process.
    Posix::InstallEmptySignalAction( SIGUSR1 );
    if ( !service.m_connectionFactories ) {
        m_ownsConnectionFactories = true;
        service.m_connectionFactories = std::make_shared<ConnectionFactories>(
            *m_network, service.m_clock, service.m_threadModel, service.m_stopEvent );
    }
    m_connectionFactories = service.m_connectionFactories;
    m_acceptLimiter = std::make_shared<AcceptLimiter>();
    m_services = std::make_unique<AgentMainChildServices>(
        AgentServiceParts{ service, *this, *m_network, service.m_protocolNetworkConfig,
                           service.m_connectionFactories, service.m_sensorEnvironment } );
}

MainChild::~MainChild() {
    DestroyRunMembers();
    // The factories made here speak through this child's network.
    if ( m_ownsConnectionFactories ) {
        m_service.m_connectionFactories.reset();
    }
}

void MainChild::SetServices( std::unique_ptr<MainChildServices> services ) {
    m_services = std::move( services );
}

void MainChild::SetComponentFactory( std::unique_ptr<ClientRunComponentFactory> components ) {
    m_components = std::move( components );
}

void MainChild::DestroyRunMembers() {
    m_services->UseRegistrationHandlers( nullptr );
    m_registration.reset();
    m_controlDoor.reset();
    m_serverConnections.reset();
    m_verifier.reset();
    m_topology.reset();
    m_networkConfig.reset();
    m_stringReporterDatabase.reset();
    m_soapAcceptingPump.reset();
    m_soapStreamPumpFactory.reset();
    m_peerStreamPumpFactory.reset();
    m_peerAcceptingPump.reset();
}

void MainChild::BuildRegistration( NetworkConfig& config, StopEvent& runStop ) {
    Clock& clock = m_service.m_clock;
    ThreadModel& threads = m_service.m_threadModel;
    m_serverConnections =
        std::make_unique<ConnectionFactory>( *m_network, clock, threads, runStop );
    // Until the topology's peer queue is built, control messages for the peers are dropped.
    m_controlDoor =
        std::make_unique<PeerControlDoor>( config, []( Range<std::uint8_t const*>, bool ) {
            KORVEL_LOG( 50, "No peer connection: control message DROPPED" << std::endl );
        } );
    m_verifier.reset();
    if ( m_service.m_serverPublicKey ) {
        m_verifier = std::make_unique<MutexGuarded<CachingSignatureVerifier>>( threads );
        CachingSignatureVerifier configured( *m_service.m_serverPublicKey, 16000,
                                             GetProtocol314Hash() );
        m_verifier->Lock()->swap( configured );
    }
    if ( !m_valueSystem ) {
        m_valueSystem = std::make_unique<ValueSystem>();
    }
    m_registration = std::make_unique<NetworkConfigHandlers>(
        clock, threads, config, *m_serverConnections, *m_valueSystem, *m_controlDoor,
        m_verifier.get(), runStop );
    m_services->UseRegistrationHandlers( m_registration.get() );
}

void MainChild::RefreshConfiguration( StopEvent& runStop ) {
    RunServices services( *this, runStop, "" );
    m_refresh.Refresh( m_service.GetAppConfig(), m_networkConfig.get(), m_service.GetClock(),
                       runStop, services );
}

int MainChild::RunChild() {
    std::string const folder = m_service.SetUpConfigFolder( true );
    m_service.StartLogging( false, folder + "/Logs" );
    KORVEL_LOG( 0, "Begin Log (child)" << std::endl );

    StopEvent& processStop = m_service.GetStopEvent();
    ThreadModel& threads = m_service.GetThreadModel();
    Owned<ChildProcessSource*, DisposeByDeleting> standardInput;
    Owned<Thread*, DisposeByDeleting> parentWatch;
    std::unique_ptr<StopEvent> runStop;
    Owned<Thread*, DisposeByDeleting> runWatch;
    try {
        TimeDifference const limit = m_service.GetResetTimes().client * 2;
        standardInput = m_service.m_childProcessModel.Stdin();
        ChildProcessSource& source = *standardInput.Get();
        parentWatch = threads.NewThread( [this, limit, &processStop, &source] {
            m_service.WaitForParentStopRequest( limit, processStop, source );
        } );
        m_registrationBackoff.emplace( m_service.GetAppConfig()
                                           .GetNumericWith( "RegistrationInitialRetrySeconds", 60 )
                                           .Min( 30 )
                                           .Max( 3600 )
                                           .Get() );
        while ( !processStop.IsStopped() ) {
            runStop = std::make_unique<StopEvent>();
            StopEvent& stop = *runStop;
            runWatch = threads.NewThread(
                [this, &stop] { m_service.RequestLocalStopOnGlobalStop( stop ); } );
            ConfigureAndRun( stop );
            if ( ServerNameFailureCount().empty() ) {
                break;
            }
            processStop.WaitFor( NEXT_RUN_PAUSE );
            stop.RequestStop();
            runWatch.Reset();
            runStop.reset();
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Caught top top level exception: " << WhatOfCaughtException() << std::endl );
    }
    if ( runStop ) {
        runStop->RequestStop();
        runWatch.Reset();
    }
    processStop.RequestStop();
    parentWatch.Reset();
    standardInput.Reset();
    for ( auto const& cache : m_fileBufferCaches ) {
        cache->CloseAll();
    }
    KORVEL_LOG( 0, "End Log (child)" << std::endl );
    return 0;
}

void MainChild::ConfigureAndRun( StopEvent& runStop ) {
    AppConfig& settings = m_service.GetAppConfig();
    MainChildServices& services = *m_services;
    ThreadModel& threads = m_service.GetThreadModel();
    Clock& clock = m_service.GetClock();
    if ( !m_registrationBackoff ) {
        m_registrationBackoff.emplace(
            settings.GetNumericWith( "RegistrationInitialRetrySeconds", 60 )
                .Min( 30 )
                .Max( 3600 )
                .Get() );
    }

    Pseudorandomizer random;
    random.Reset( KorvelCryptosystem()->GenerateWord32() );
    std::srand( random.GetWord() );
    std::string const folder = m_service.SetUpConfigFolder( true );

    unsigned const serverPort = PortSetting( settings, "ServerPort", 17472 );
    unsigned const listenPort = AdjustListenPort(
        PortSetting( settings, "ListenPort", serverPort ),
        ReadLocalServerPorts( LOCAL_SERVER_SETTINGS_PATH, LOCAL_ZONE_SERVER_SETTINGS_PATH ) );

    if ( settings.GetBoolOr( "EnableSocketLinger", false ) ) {
        m_network->SetLingerSeconds( static_cast<unsigned short>(
            settings.GetNumericWith( "SocketLingerSeconds", 5 ).Min( 0 ).Max( 65535 ).Get() ) );
    }

    std::string const version = ExecutableInfo::GetExeVersion();
    settings.SetString( "Version", version );
    KORVEL_LOG( 0, "Korvel Client Version: " << version << std::endl );

    MigrateIniToAppConfig( GetClientStatusIniPath(), settings, "Status" );
    MigrateIniToAppConfig( GetClientValueSystemIniPath(), settings, "ValueSystem" );
    (void)::chdir( folder.c_str() );

    Posix::Network& network = *m_network;
    m_soapStreamPumpFactory = std::make_unique<Posix::StreamPumpFactory>( network, threads );
    m_soapAcceptingPump =
        std::make_unique<Posix::ConnectionAcceptingPump>( network, threads, clock, nullptr );
    m_peerAcceptingPump = std::make_unique<Posix::ConnectionAcceptingPump>(
        network, threads, clock, [limiter = m_acceptLimiter] { return ( *limiter )(); } );
    m_peerStreamPumpFactory = std::make_unique<Posix::StreamPumpFactory>( network, threads );

    std::string const stringsFolder = settings.GetStringOr( "StringsPath", folder + "/Strings" );
    CreateFolder( stringsFolder );
    m_stringReporterDatabase.reset();
    m_stringReporterDatabase =
        StringReporterDatabase::New( stringsFolder + "/reported_strings.db" );
    MigrateToStringReporterDatabase( stringsFolder, folder + "/StringState9.txt", clock.Now(),
                                     *m_stringReporterDatabase );

    unsigned const maxRetrySeconds = settings.GetNumericWith( "RegistrationMaxRetrySeconds", 1800 )
                                         .Min( 300 )
                                         .Max( 86400 )
                                         .Get();
    std::optional<unsigned> debugMaxRetrySeconds;
    if ( Potential<unsigned> const cap = settings.GetNumeric( "DEBUG_RegistrationMaxRetrySeconds" );
         cap.Exists() ) {
        debugMaxRetrySeconds = cap.Get();
    }

    services.InitializeClientPython();
    SetFQDNDomainName( settings.GetStringOr( "HostDomainName", "" ) );
    SetFQDN( settings.GetStringOr( "HostFQDN", "" ) );
    TheActivityCounters().Set( ActivityCounters::serverKeyChecksum,
                               services.LoadPublicKey( runStop ) );
    if ( runStop.IsStopped() ) {
        return;
    }
    // The registration exchange and the run check the server's signatures with this key.
    if ( std::shared_ptr<PublicKey> key = services.GetServerPublicKey() ) {
        m_service.m_serverPublicKey = std::move( key );
    }

    std::string serverName;
    std::optional<SocketAddress> serverAddress;
    while ( !serverAddress && !runStop.IsStopped() ) {
        services.SelectServerName( runStop );
        serverName = settings.GetStringOr( "ServerName", LOOPBACK_HOST_NAME );
        unsigned const port = PortSetting( settings, "ServerPort", 17472 );
        serverAddress = Resolve( services, network, serverName, port, runStop );
        if ( !serverAddress ) {
            KORVEL_LOG( 0, "Unable to resolve server host name: "
                               << serverName << ", will try again in 1 minute." << std::endl );
            runStop.WaitFor( RESOLVE_RETRY );
            ++ServerNameFailureCount()[serverName];
            runStop.RequestStop();
        }
    }
    if ( runStop.IsStopped() ) {
        return;
    }
    KORVEL_LOG( 0, "ServerName: " << serverName << " ServerAddress: " << serverAddress->ToString()
                                  << " ServerPort: " << serverPort << " ListenPort: " << listenPort
                                  << std::endl );
    SensorEnvironment& sensorEnvironment =
        SensorEnvironmentOf( m_service.m_sensorEnvironment, threads );
    sensorEnvironment.SetServer( serverName, *serverAddress, settings );

    std::optional<SocketAddress> soapAddress;
    unsigned soapPort = 0;
    while ( !soapAddress && !runStop.IsStopped() ) {
        std::string const soapName = settings.GetStringOr( "ClientSOAPName", "127.0.0.1" );
        soapPort =
            settings.GetNumericWith( "ClientSOAPPort", listenPort + 1 ).Min( 0 ).Max( 65535 ).Get();
        soapAddress = Resolve( services, network, soapName, soapPort, runStop );
        if ( !soapAddress ) {
            KORVEL_LOG( 0, "Unable to resolve client SOAP host name, will try again in 1 minute."
                               << std::endl );
            runStop.WaitFor( RESOLVE_RETRY );
        }
    }
    if ( runStop.IsStopped() ) {
        return;
    }
    KORVEL_LOG( 90, "client soap address is set to " << soapAddress->ToString() << std::endl );
    sensorEnvironment.SetSOAPPort( soapPort );
    sensorEnvironment.SetListenPort( listenPort );

    std::string const downloadFolder =
        settings.GetStringOr( "DownloadPath", folder + "/Downloads" );
    CreateFolder( downloadFolder );
    CreateFolder( downloadFolder + "/Cache" );
    services.InitSensorDatabase();

    m_networkConfig.reset();
    m_networkConfig =
        std::make_unique<NetworkConfig>( clock, network, threads, downloadFolder, *serverAddress );
    NetworkConfig& config = *m_networkConfig;
    config.SetListenPort( listenPort );
    RunServices run( *this, runStop, serverName );
    run.ApplyClientSettings();
    config.SetRegistrationCount( settings.GetNumericOr( "RegistrationCount", 0 ) );
    services.InitProtocolNetworkConfig( config );
    m_topology.reset();
    m_topology = m_components->MakeTopology( threads, clock, network, config, runStop,
                                             *m_connectionFactories );
    BuildRegistration( config, runStop );

    unsigned const backoffBase = m_registrationBackoff->StartRun( maxRetrySeconds );
    Register( run, settings, config, runStop, serverName, ServerNameFailureCount(), backoffBase,
              random, debugMaxRetrySeconds );
    if ( runStop.IsStopped() ) {
        KORVEL_LOG( 0, "Stop flag detected, exiting." << std::endl );
        DestroyRunMembers();
        return;
    }

    if ( std::optional<AdjustableClock::Adjustment> const adjustment =
             services.GetClockAdjustment() ) {
        m_service.m_clock.SetAdjustment( *adjustment );
    }

    sensorEnvironment.SetClientAddress( config.GetSourceAddress() );
    std::string const sensorsFolder = settings.GetStringOr( "SensorPath", folder + "/Sensors" );
    std::string const vbFolder = settings.GetStringOr( "VBPath", folder + "/VB" );
    std::string const qnaFolder = settings.GetStringOr( "QNAPath", folder + "/QNA" );
    CreateFolder( sensorsFolder );
    // No sensor of this process runs yet, so every such file is a crashed evaluation's.
    RemoveLeftoverSensorFiles( folder );
    RemoveLeftoverSensorFiles( vbFolder );
    RunSensorEvaluation sensors;
    if ( SensorDatabase* const database = services.GetOpenSensorDatabase() ) {
        sensors = BuildRunSensorEvaluation( m_service, sensorEnvironment, settings, config,
                                            *database, runStop, qnaFolder, vbFolder );
    }
    SensorEvaluationInUse const sensorsInUse( *m_components, sensors.evaluation.get() );

    m_refresh.Restart( clock.NowMonotonic() );
    m_nodeStatePath = folder + "/NodeState9.txt";
    ApplyDatabaseEpoch( settings, config, m_nodeStatePath, downloadFolder, folder, run );
    sensorEnvironment.SetComputerID( TheActivityCounters().Get( ActivityCounters::computerID ) );

    ClientSOAPServerSettings soapSettings;
    soapSettings.useSSL = settings.GetBoolOr( "SOAPUseSSLFlag", false );
    soapSettings.certificatePath = settings.GetStringOr( "SOAPCertPath", folder + "/SOAP.crt" );
    if ( soapSettings.useSSL ) {
        // Without its key the endpoint fails to start and the run goes on without it, as for a
        // missing certificate: a local endpoint must not keep the agent from its other work.
        try {
            services.LoadSOAPPrivateKey( folder );
            soapSettings.privateKey = services.TakeSOAPPrivateKey();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to load SOAP SSL private key: " << WhatOfCaughtException()
                                                                   << std::endl );
        }
    }
    soapSettings.useSession = config.soapUseSessionFlag.Get();
    soapSettings.downloadFolder = downloadFolder;
    soapSettings.sessionFolder = ExecutableInfo::GetExecutableFolderPath();
    std::unique_ptr<ClientSOAPServer> soapServer = m_components->MakeClientSOAPServer(
        threads, clock, *soapAddress, *m_soapAcceptingPump, *m_soapStreamPumpFactory,
        std::move( soapSettings ) );
    std::shared_ptr<StreamFilterFactory> multiplexer =
        services.CreateNetworkMultiplexerForClient( config );
    StringReporter strings( clock, *m_stringReporterDatabase );

    RunKorvelClient( ClientRunArguments{ m_service,
                                         clock,
                                         threads,
                                         *m_peerAcceptingPump,
                                         config,
                                         *m_topology,
                                         random.GetWord(),
                                         downloadFolder,
                                         std::string(),
                                         *soapServer,
                                         runStop,
                                         multiplexer,
                                         *m_components,
                                         network,
                                         *m_peerStreamPumpFactory,
                                         *m_connectionFactories,
                                         m_acceptLimiter.get(),
                                         m_valueSystem.get(),
                                         m_verifier.get(),
                                         m_registration.get(),
                                         services.GetRunNodeCollection(),
                                         &strings } );

    multiplexer.reset();
    try {
        services.SaveStringReporter();
    } catch ( ... ) {
        KORVEL_LOG( 0, "String file not saved." << std::endl );
    }
    services.SaveNodeState( m_nodeStatePath );
    DestroyRunMembers();
    soapServer.reset();
}
