// KorvelServerImpl.cpp - the server's start-up steps, its shutdown and its asserting getters.

#include "Server/Core/KorvelServerImpl.h"

#include <algorithm>
#include <memory>

#include "Config/AppConfig.h"
#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/KeyLoader.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Logging/BufferedLogOutput.h"
#include "Logging/MemoryStatistics.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/AuthenticatedMessageDemultiplexer.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/ConnectionFactory.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/NetworkProtocolMultiplexer.h"
#include "Network/SocketAddress.h"
#include "Network/StreamAdapters.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/CurrentThread.h"
#include "Runtime/StopEvent.h"
#include "SOAP/Server/SOAPServer.h"
#include "Server/Config/ServerNetworkSettings.h"
#include "Server/Archive/QuestionResultsArchiver.h"
#include "Server/Core/HubAllowList.h"
#include "Server/Core/ServerConfigSteps.h"
#include "Server/Core/ServerNetworkSteps.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Settings/SettingsCache.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"
#include "Topology/ProtocolNetworkConfig.h"

namespace {

std::string ConfigFolderPath( AppConfig const& config ) {
    return config.GetStringOr( "Path", ExecutableInfo::GetExecutableFolderPath() );
}

// The component's handler of M under the intent, bound by reference to the long-lived component.
template <typename Component, typename M>
void InstallComponentHandler( MessageDemultiplexer& demultiplexer,
                              MessageIntent const& intent,
                              Component& component,
                              void ( Component::*handler )( M const&,
                                                            MessageEndpoint&,
                                                            StopInterface* ) ) {
    demultiplexer.InstallHandler<HypothesisProtocol_1, M>(
        HypothesisProtocol_1(), intent,
        [&component, handler]( M const& message, MessageEndpoint& endpoint, StopInterface* stop ) {
            ( component.*handler )( message, endpoint, stop );
        } );
}

// How long the chunk handler's store keeps a file open: the open-file cache time to its maximum.
Interval<TimeDifference> ChunkHoldOpen( NetworkConfig const& config ) {
    return Interval<TimeDifference>{ config.clientOpenFileCacheTime.Get(),
                                     config.clientOpenFileCacheTimeMax.Get() };
}

}  // namespace

KorvelServerImpl::KorvelServerImpl( KorvelServer& server,
                                    StopEvent& stopper,
                                    ThreadModel& threadModel,
                                    AppConfig& appConfig,
                                    ServerComponentFactory& components )
    : m_stopper( stopper ),
      m_appConfig( appConfig ),
      m_components( components ),
      m_threadModel( threadModel ),
      m_clock( threadModel ),
      m_childProcessModel( m_clock, threadModel ),
      m_shutdownFunctions( threadModel ),
      m_connectConfig( appConfig ),
      m_server( server ),
      m_configFolderPath( ConfigFolderPath( appConfig ) ) {
    m_random.Reset( KorvelCryptosystem()->GenerateWord32() );
}

KorvelServerImpl::~KorvelServerImpl() {
    Shutdown();
}

void KorvelServerImpl::Initialize() {
    InitThreadAffinity();
    InitLogging();
    KORVEL_LOG( 0, "Korvel Server Version: " << ExecutableInfo::GetExeVersion() << std::endl );
    InitMemoryConfig();
    CreateConnectionStrings();
    CreateSettingsCache();
    CreateServerDiagnostics();
    SetGlobalConfigFlags();
    InitNetworks();
    ConfigIOCP();
    CreatePumps();
    CreateFileBufferCaches();
    LoadPrivateKeys();
    InitListenSockets();
    InitNetConfig();
    InitBatonAndServerNamelist();
    CreateSensorStats();
    CreateSQLDatabaseInterface();
    RefreshConfiguration();
    CreateSOAPServer();
    CreateMessageDemultiplexer();
    CreateFileChunkHandlers();
    InstallDemultiplexerHandlers();
    CreateDBCleaner();
    RegisterServerDiagnosticHandlers();
    CreateLdapSynchronizer();
    KORVEL_LOG( 10, "Korvel Server initialized." << std::endl );
}

void KorvelServerImpl::AddShutdownFunction( std::string const& name, ShutdownFunction function ) {
    m_shutdownFunctions.Lock()->emplace_back( name, std::move( function ) );
}

std::vector<std::string> KorvelServerImpl::GetShutdownNamesForTesting() const {
    std::vector<std::string> names;
    for ( auto const& entry : *m_shutdownFunctions.Lock() ) {
        names.push_back( entry.first );
    }
    return names;
}

void KorvelServerImpl::Shutdown() {
    m_stopper.RequestStop();
    ShutdownList entries;
    {
        auto list = m_shutdownFunctions.Lock();
        entries.swap( *list );
    }
    for ( auto entry = entries.rbegin(); entry != entries.rend(); ++entry ) {
        // Beside the stand-ins' own calls, so the record shows where each stop falls.
        m_components.Record().Note( "Shutdown " + entry->first );
        try {
            entry->second();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to shutdown component: "
                               << entry->first << " - " << WhatOfCaughtException() << std::endl );
        }
    }
    ClearGlobalSettingsCache();
}

void KorvelServerImpl::RefreshConfiguration() {
    UpdateMemoryConfiguration( m_appConfig );
    if ( m_netConfigPtr.Get() != nullptr ) {
        RefreshServerNetworkSettings( m_appConfig, *m_netConfigPtr );
        // During the start the chunk handler is not made yet; it takes the values when it is.
        if ( m_rfchPtr.Get() != nullptr ) {
            m_rfchPtr->SetSettings( *m_netConfigPtr );
            m_chunkFileBufferCache->SetHowLongToHoldOpen( ChunkHoldOpen( *m_netConfigPtr ) );
        }
    }
    // The acceptors and pump factories exist from the start's pump step on; no refresh comes
    // before it.
    KORVEL_ASSERT( m_caPump.Get() && m_soapPump.Get() && m_soapIP6Pump.Get() &&
                   m_streamPumpFactory.Get() && m_soapStreamPumpFactory.Get() );
    RefreshServerPumpSettings( m_appConfig, *m_caPump, *m_soapPump, *m_soapIP6Pump,
                               *m_streamPumpFactory, *m_soapStreamPumpFactory );
}

// ---- Start-up steps, in their order.

void KorvelServerImpl::InitThreadAffinity() {
    InitServerThreadAffinity( m_appConfig, m_random );
}

void KorvelServerImpl::InitLogging() {
    InitServerLogging( m_appConfig, m_threadModel, m_configFolderPath, m_logOutput );
}

void KorvelServerImpl::InitMemoryConfig() {
    InitServerMemoryConfig( m_appConfig );
}

void KorvelServerImpl::CreateConnectionStrings() {
    ServerDatabasePools pools = CreateServerDatabasePools( m_appConfig, m_clock, m_threadModel,
                                                           m_stopper, m_connectConfig );
    // The pools refer to the strings: the old pools go before the old strings.
    m_dbConnectionPool.Reset();
    m_archiveDBConnectionPool.Reset();
    m_connectionStrings = std::move( pools.connectionStrings );
    m_archiveConnectionStrings = std::move( pools.archiveConnectionStrings );
    m_dbConnectionPool = std::move( pools.pool );
    m_archiveDBConnectionPool = std::move( pools.archivePool );
}

void KorvelServerImpl::CreateSettingsCache() {
    m_settingsCache = m_components.MakeSettingsCache( *m_connectionStrings, m_threadModel, m_clock,
                                                      m_stopper, m_connectConfig );
    m_settingsCache->Start();
    AddShutdownFunction( "Settings", [this] {
        if ( m_settingsCache.Get() != nullptr ) {
            m_settingsCache->Stop();
        }
    } );
    RegisterGlobalSettingsCache( *m_settingsCache );
}

void KorvelServerImpl::CreateServerDiagnostics() {
    unsigned const verbosity =
        m_appConfig.GetNumericWith( "InfoPageVerbosity", 0 ).Min( 0 ).Max( 100 ).Get();
    m_serverDiagnostics =
        Create<ServerDiagnostics>( m_clock, m_threadModel, m_appConfig, verbosity );
}

void KorvelServerImpl::SetGlobalConfigFlags() {
    SetServerGlobalConfigFlags( m_appConfig );
}

void KorvelServerImpl::InitNetworks() {
    ServerNetworks networks = InitServerNetworks( m_appConfig, m_clock, m_threadModel, m_stopper,
                                                  m_random, m_configFolderPath );
    // The factory makes connections over the client network: it goes first.
    m_connectionFactory.Reset();
    m_networkPtr = std::move( networks.network );
    m_soapNetworkPtr = std::move( networks.soapNetwork );
    m_connectionFactory = std::move( networks.connectionFactory );
}

void KorvelServerImpl::ConfigIOCP() {
    ConfigServerIOCP( m_appConfig, *m_networkPtr, *m_soapNetworkPtr,
                      [this]( char const* name, Linux::Network& network ) {
                          Owned<Linux::Network*>& member =
                              &network == m_networkPtr.Get() ? m_networkPtr : m_soapNetworkPtr;
                          AddShutdownFunction( name, [&member] {
                              if ( member.Get() != nullptr ) {
                                  member->Stop( false );
                              }
                          } );
                      } );
}

void KorvelServerImpl::CreatePumps() {
    ServerPumps pumps = CreateServerPumps( m_appConfig, *m_networkPtr, m_threadModel, m_clock );
    m_caPump = std::move( pumps.caPump );
    m_soapPump = std::move( pumps.soapPump );
    m_soapIP6Pump = std::move( pumps.soapIP6Pump );
    m_streamPumpFactory = std::move( pumps.streamPumpFactory );
    m_soapStreamPumpFactory = std::move( pumps.soapStreamPumpFactory );
}

void KorvelServerImpl::CreateFileBufferCaches() {
    Interval<TimeDifference> const oneDay{ TimeDifference( 86400.0 ), TimeDifference( 86400.0 ) };
    m_fileBufferCache = Create<StreamFileBufferCache>( m_clock );
    m_fileBufferCache->SetHowLongToHoldOpen( oneDay );
    m_chunkFileBufferCache = Create<StreamFileBufferCache>( m_clock );
    m_chunkFileBufferCache->SetHowLongToHoldOpen( oneDay );
}

void KorvelServerImpl::LoadPrivateKeys() {
    ServerKeys keys = ::LoadPrivateKeys( m_appConfig, m_clock, m_threadModel, m_configFolderPath,
                                         *m_connectionFactory );
    m_protocolNetworkConfig.Reset();
    m_keyLoader = std::move( keys.m_keyLoader );
    m_korvelPrivateKey = std::move( keys.m_korvelPrivateKey );
    m_korvelPublicKey = std::move( keys.m_korvelPublicKey );
    m_contentPrivateKey = std::move( keys.m_contentPrivateKey );
    m_soapPrivateKey = std::move( keys.m_soapPrivateKey );
    m_protocolNetworkConfig = std::move( keys.m_protocolNetworkConfig );
}

void KorvelServerImpl::InitListenSockets() {
    ServerListenAddresses addresses =
        InitServerListenSockets( m_appConfig, *m_networkPtr, m_stopper );
    m_serverAddress = Create<SocketAddress>( addresses.server );
    m_soapAddress = Create<SocketAddress>( addresses.soap );
    m_soapIPv6Address = Create<SocketAddress>( addresses.soapIPv6 );
}

void KorvelServerImpl::InitNetConfig() {
    m_netConfigPtr = InitServerNetConfig( m_appConfig, m_clock, *m_networkPtr, m_threadModel,
                                          *m_serverAddress, m_configFolderPath );
}

void KorvelServerImpl::InitBatonAndServerNamelist() {
    ServerClusterState cluster = ::InitBatonAndServerNamelist( m_appConfig, *m_dbConnectionPool,
                                                               *m_netConfigPtr, m_stopper );
    m_serverName = std::move( cluster.serverName );
    m_batonFlag = cluster.batonFlag;
    m_servers = std::move( cluster.servers );
}

void KorvelServerImpl::CreateSensorStats() {
    m_sensorStats = CreateServerSensorStats( m_clock, m_threadModel, *m_dbConnectionPool,
                                             *m_korvelPrivateKey, *m_netConfigPtr );
}

void KorvelServerImpl::CreateSQLDatabaseInterface() {
    // The interface's thread count is the client network's configured worker count.
    unsigned const threadCount =
        ReadServerIOCPSettings( m_appConfig, GetProcessorCount() ).network.threadCount;
    unsigned const word = m_random.GetWord();
    m_sqlDatabaseInterface = Create<SQLDatabaseInterface>(
        m_clock, m_threadModel, m_appConfig, GetNetwork(), GetNetConfig(), m_configFolderPath,
        *m_korvelPrivateKey, *m_contentPrivateKey, GetDatabaseConnectionPool(), m_stopper, word,
        threadCount, GetServerDiagnostics(), GetServerSensorStats(), *m_connectionFactory );
    KORVEL_LOG( 80, "SQL Interface constructed." << std::endl );
    m_sqlDatabaseInterface->GetControlMessagePusher().PushControlMessages( false, m_stopper );
}

void KorvelServerImpl::CreateSOAPServer() {
    m_questionParser = m_components.MakeQuestionParser(
        m_clock, m_threadModel, GetDatabaseConnectionPool(), GetStringCache(), m_stopper );
    KORVEL_LOG( 80, "Parser Constructed." << std::endl );

    SOAPServerSettings settings;
    settings.certificatePath =
        m_appConfig.GetStringOr( "SOAPCertPath", m_configFolderPath + "/SOAPServer.crt" );
    settings.systemStatusPath =
        m_appConfig.GetStringOr( "SystemStatusPath", m_configFolderPath + "/SystemStatus.txt" );
    settings.useSSL = m_appConfig.GetBoolOr( "SOAPUseSSLFlag", true );
    settings.useCompression = m_appConfig.GetBoolOr( "SOAPUseCompression", true );
    settings.allowSavedLogin = !m_appConfig.GetBoolOr( "ProhibitSavedLogin", false );
    settings.cipherSuite = m_appConfig.GetStringOr( "SSLCipherSuite", kDefaultSSLCipherSuite );
    settings.honorCipherOrder = m_appConfig.GetBoolOr( "SSLHonorCipherOrder", true );
    settings.workerThreads = m_appConfig.GetNumericWith( "SOAPWorkerThreads", GetProcessorCount() )
                                 .Min( 64 )
                                 .Max( 250 )
                                 .Get();

    // The API's TLS key may be missing; the API server decides what that means.
    m_soapServer = m_components.MakeSOAPServer(
        m_clock, m_threadModel, m_appConfig, GetDatabaseConnectionPool(),
        GetArchiveDatabaseConnectionPool(), GetStringCache(), *m_soapNetworkPtr, GetNetConfig(),
        *m_soapPump, *m_soapIP6Pump, *m_soapStreamPumpFactory, *m_soapAddress, *m_soapIPv6Address,
        m_soapPrivateKey.Get(), std::move( settings ), m_stopper, m_random, GetServerDiagnostics(),
        *m_settingsCache );
    // The registration service feeds the API server's status cache, and lets go of it before the
    // API server goes, since it outlives it.
    m_sqlDatabaseInterface->SetSystemStatusCache( &m_soapServer->GetSystemStatusCache() );
    AddShutdownFunction( "SOAPServer", [this] {
        if ( m_soapServer.Get() != nullptr ) {
            m_sqlDatabaseInterface->SetSystemStatusCache( nullptr );
            m_soapServer->Stop();
        }
    } );

    m_questionResultsArchiver = m_components.MakeQuestionResultsArchiver(
        m_clock, m_threadModel, m_connectConfig, *m_connectionStrings, *m_archiveConnectionStrings,
        *m_sqlDatabaseInterface, m_stopper, m_random.GetWord() );
    KORVEL_LOG( 80, "Archiver and Notifier Constructed." << std::endl );
    m_actionScheduler = m_components.MakeActionScheduler( *m_connectionStrings,
                                                          *m_sqlDatabaseInterface, m_stopper );
    KORVEL_LOG( 80, "Action Scheduler constructed." << std::endl );
}

void KorvelServerImpl::CreateMessageDemultiplexer() {
    // Released in reverse: the acceptor, which holds the stream, goes before the demultiplexers.
    m_acceptor.Reset();
    m_authenticatedDemultiplexer.Reset();
    m_demultiplexerStream.Reset();
    m_demultiplexer = Create<MessageDemultiplexer>();
    m_demultiplexerStream = Create<AutoUnsafeDetachableStream>( *m_demultiplexer );
    m_acceptor = Create<DatagramOnStreamAcceptor>(
        m_clock, m_random.GetWord(), m_threadModel, GetNetwork(), GetNetConfig(),
        GetStreamPumpFactory(), OptionalRef<ConnectionFactories>(),
        m_demultiplexerStream->GetStream(), m_stopper, false );
    m_acceptor->SetNetworkMultiplexer(
        m_protocolNetworkConfig->CreateNetworkMultiplexerForServer() );
    // Its lock guards only the digest cache: connections check signatures outside it, in
    // parallel (VerifyBlockWithLogging).
    m_signatureVerifier = Create<MutexGuarded<CachingSignatureVerifier>>( m_threadModel );
    {
        CachingSignatureVerifier configured( *m_korvelPublicKey, 16000, GetProtocol314Hash() );
        m_signatureVerifier->Lock()->swap( configured );
    }
    m_authenticatedDemultiplexer =
        Create<AuthenticatedMessageDemultiplexer>( m_signatureVerifier.Get() );
    ConnectToUpstreamDemultiplexer( *m_demultiplexer, HypothesisProtocol_1(),
                                    IntendedForVerificationFromServer(),
                                    *m_authenticatedDemultiplexer );
}

void KorvelServerImpl::CreateFileChunkHandlers() {
    m_chunkFileBufferCache->SetHowLongToHoldOpen( ChunkHoldOpen( GetNetConfig() ) );
    std::string const utilityPath =
        m_appConfig.GetStringOr( "DownloadUtilityPath", m_configFolderPath + "/KorvelKDownloader" );
    std::string const subnetsPath = m_appConfig.GetStringOr(
        "DownloadSubnetsPath", m_configFolderPath + "/DownloadThrottleSubnets.txt" );
    m_rfchPtr.Reset();
    m_downloaderRunner = m_components.MakeDownloaderRunner( utilityPath, m_childProcessModel,
                                                            m_threadModel, m_stopper );
    SQLStringHashes& strings = *m_sqlDatabaseInterface;
    m_rfchPtr = m_components.MakeRequestFileChunksHandler(
        m_clock, m_threadModel, GetNetwork(), GetNetConfig(), m_appConfig, *m_fileBufferCache,
        *m_chunkFileBufferCache, *m_downloaderRunner, m_random.GetWord(), strings,
        GetDatabaseConnectionPool(), GetAcceptor(), subnetsPath, m_stopper, GetServerDiagnostics(),
        *m_korvelPrivateKey );
    // The per-request limits are not constructor arguments; the configuration's values apply
    // from the start, as after every refresh.
    m_rfchPtr->SetSettings( GetNetConfig() );
    KORVEL_LOG( 80, "FileChunk handler constructed." << std::endl );
}

void KorvelServerImpl::InstallDemultiplexerHandlers() {
    MessageDemultiplexer& demultiplexer = GetDemultiplexer();
    SQLDatabaseInterface& database = *m_sqlDatabaseInterface;
    SQLNetConfig& registration = database;
    RequestFileChunksHandler& chunks = GetRequestFileChunksHandler();
    MessageIntent const& reporting = IntendedForHypothesisReporting();
    MessageIntent const& control = IntendedForClientControl();
    using D = SQLDatabaseInterface;
    InstallComponentHandler( demultiplexer, reporting, database, &D::PrevalenceHandler );
    InstallComponentHandler( demultiplexer, reporting, database, &D::StringHashHandler );
    InstallComponentHandler( demultiplexer, control, database, &D::StringHashHandler );
    InstallComponentHandler( demultiplexer, reporting, database, &D::ImplicationHandler );
    InstallComponentHandler( demultiplexer, control, database, &D::RequestNetConfigHandler );
    InstallComponentHandler( demultiplexer, control, database, &D::LastReportHandler );
    // The peer protocol's TLS asks no client certificate, so a hub is known by its address alone.
    auto const hubs = std::make_shared<HubAllowList>( m_threadModel, [] {
        return IsGlobalSettingsCacheSet()
                   ? GetGlobalSettingsCache().GetTextSettingValue( "hub_allowed_addresses", "" )
                   : std::string();
    } );
    registration.SetHubAdmission(
        [hubs]( MessageEndpoint const& sender ) { return hubs->Admits( sender ); } );
    InstallComponentHandler( demultiplexer, control, database, &D::HubGetRegistrationDataHandler );
    InstallComponentHandler( demultiplexer, control, registration,
                             &SQLNetConfig::HubSendZoneServerDataHandler );
    InstallComponentHandler( demultiplexer, control, database, &D::ReportLogHandler );
    InstallComponentHandler( demultiplexer, reporting, database, &D::QueryMessageHandler );
    InstallComponentHandler( demultiplexer, control, database, &D::QueryMessageHandler );
    InstallComponentHandler( demultiplexer, control, chunks,
                             &RequestFileChunksHandler::RequestChunksMessageHandler );
    // Reached only through the verifying upstream entries made with the demultiplexers.
    m_authenticatedDemultiplexer
        ->InstallHandler<HypothesisProtocol_1, StringRetryMessageClear, StringRetryMessageSigned>(
            HypothesisProtocol_1(), control, control,
            [&database]( StringRetryMessageClear const& clear,
                         StringRetryMessageSigned const& signedPart,
                         AuthenticatedContext const& context ) {
                database.StringRetryHandler( clear, signedPart, context );
            } );
    KORVEL_LOG( 80, "Message Handlers Installed." << std::endl );
}

void KorvelServerImpl::CreateDBCleaner() {
    m_dbCleaner = m_components.MakeDatabaseCleaner( m_clock );
}

void KorvelServerImpl::RegisterServerDiagnosticHandlers() {
    ServerDiagnostics& diagnostics = GetServerDiagnostics();
    SOAPServer& soapServer = GetSOAPServer();
    Linux::Network& network = *m_networkPtr;
    Linux::Network& soapNetwork = *m_soapNetworkPtr;
    SQLDatabaseInterface& database = *m_sqlDatabaseInterface;
    Linux::StreamPumpFactory& soapPumps = *m_soapStreamPumpFactory;
    Linux::StreamPumpFactory& clientPumps = *m_streamPumpFactory;
    RequestFileChunksHandler& chunks = GetRequestFileChunksHandler();
    DatabaseConnectionPool& primary = GetDatabaseConnectionPool();
    DatabaseConnectionPool& archive = GetArchiveDatabaseConnectionPool();
    DatabaseCleaner& cleaner = GetDatabaseCleaner();
    diagnostics.RegisterHandler( "SOAP Server", [&soapServer]( ServerDiagnosticData& data ) {
        soapServer.GetDiagnostics( data );
    } );
    diagnostics.RegisterHandler(
        "Network", [&network]( ServerDiagnosticData& data ) { network.GetDiagnostics( data ); } );
    diagnostics.RegisterHandler( "Data Interface", [&database]( ServerDiagnosticData& data ) {
        database.GetDiagnostics( data );
    } );
    diagnostics.RegisterHandler( "SOAP Pump", [&soapPumps]( ServerDiagnosticData& data ) {
        soapPumps.GetDiagnostics( data );
    } );
    diagnostics.RegisterHandler( "Client Pump", [&clientPumps]( ServerDiagnosticData& data ) {
        clientPumps.GetDiagnostics( data );
    } );
    if ( AllocationStatisticsEnabled() ) {
        diagnostics.RegisterHandler( "ThreadAllocatorStats", []( ServerDiagnosticData& data ) {
            TBBMemoryUtilities::WriteThreadMemoryUsageInformation( data );
        } );
    }
    diagnostics.RegisterHandler( "SOAP Network", [&soapNetwork]( ServerDiagnosticData& data ) {
        soapNetwork.GetDiagnostics( data );
    } );
    diagnostics.RegisterHandler(
        "Download Request Handler",
        [&chunks]( ServerDiagnosticData& data ) { chunks.GetDiagnostics( data ); } );
    diagnostics.RegisterHandler(
        "DB Connection Pool Primary",
        [&primary]( ServerDiagnosticData& data ) { primary.GetDiagnostics( data ); } );
    diagnostics.RegisterHandler(
        "DB Connection Pool Archive",
        [&archive]( ServerDiagnosticData& data ) { archive.GetDiagnostics( data ); } );
    diagnostics.RegisterHandler( "DB Cleaner", [&cleaner]( ServerDiagnosticData& data ) {
        cleaner.GetDiagnostics( data );
    } );
    QuestionResultsArchiver& archiver = GetQuestionResultsArchiver();
    diagnostics.RegisterHandler( "Question Results Archiver", [&archiver]( ServerDiagnosticData& data ) {
        archiver.GetDiagnostics( data );
    } );
    ServerSensorStats& sensorStats = GetServerSensorStats();
    diagnostics.RegisterHandler( "Sensor Stats", [&sensorStats]( ServerDiagnosticData& data ) {
        sensorStats.GetDiagnostics( data );
    } );
    SQLNetConfig& registration = database;
    diagnostics.RegisterHandler(
        "Connections: Active-Active Incoming",
        [&registration]( ServerDiagnosticData& data ) {
            registration.GetDiagnosticsAAIncoming( data );
        } );
    diagnostics.RegisterHandler(
        "Connections: Active-Active Outgoing",
        [&registration]( ServerDiagnosticData& data ) {
            registration.GetDiagnosticsAAOutgoing( data );
        } );
    diagnostics.RegisterHandler(
        "Connections: Hub Incoming",
        [&registration]( ServerDiagnosticData& data ) { registration.GetDiagnosticsHub( data ); } );
    diagnostics.RegisterHandler(
        "Connections: Hub to ZoneServer",
        [&registration]( ServerDiagnosticData& data ) { registration.GetDiagnosticsZS( data ); } );
}

void KorvelServerImpl::CreateLdapSynchronizer() {
    // Its own cache, not whatever is registered globally at the time.
    KORVEL_ASSERT( m_settingsCache.Get() != NULL );
    DatabaseConnectionPool& pool = GetDatabaseConnectionPool();
    unsigned const pageSize = m_settingsCache->GetUInt32SettingValue( "ldap_page_size", 0 );
    m_ldapSynchronizer = m_components.MakeLdapSynchronizer( pool, m_clock, m_stopper, pageSize );
}

// ---- Asserting getters.

Network& KorvelServerImpl::GetNetwork() {
    KORVEL_ASSERT( m_networkPtr.Get() );
    return *m_networkPtr;
}

NetworkConfig& KorvelServerImpl::GetNetConfig() {
    KORVEL_ASSERT( m_netConfigPtr.Get() );
    return *m_netConfigPtr;
}

ConnectionAcceptingPump& KorvelServerImpl::GetPump() {
    KORVEL_ASSERT( m_caPump.Get() );
    return *m_caPump;
}

DatagramOnStreamAcceptor& KorvelServerImpl::GetAcceptor() {
    KORVEL_ASSERT( m_acceptor.Get() );
    return *m_acceptor;
}

StreamPumpFactory& KorvelServerImpl::GetStreamPumpFactory() {
    KORVEL_ASSERT( m_streamPumpFactory.Get() );
    return *m_streamPumpFactory;
}

SOAPServer& KorvelServerImpl::GetSOAPServer() {
    KORVEL_ASSERT( m_soapServer.Get() );
    return *m_soapServer;
}

QuestionResultsArchiver& KorvelServerImpl::GetQuestionResultsArchiver() {
    KORVEL_ASSERT( m_questionResultsArchiver.Get() );
    return *m_questionResultsArchiver;
}

MessageDemultiplexer& KorvelServerImpl::GetDemultiplexer() {
    KORVEL_ASSERT( m_demultiplexer.Get() );
    return *m_demultiplexer;
}

SQLControlMessagePusher& KorvelServerImpl::GetPusher() {
    KORVEL_ASSERT( m_sqlDatabaseInterface.Get() );
    return *m_sqlDatabaseInterface;
}

SQLNetConfig& KorvelServerImpl::GetSqlNetConfig() {
    KORVEL_ASSERT( m_sqlDatabaseInterface.Get() );
    return *m_sqlDatabaseInterface;
}

QuestionParser& KorvelServerImpl::GetQuestionParser() {
    KORVEL_ASSERT( m_questionParser.Get() );
    return *m_questionParser;
}

RequestFileChunksHandler& KorvelServerImpl::GetRequestFileChunksHandler() {
    KORVEL_ASSERT( m_rfchPtr.Get() );
    return *m_rfchPtr;
}

SQLQueryMessage& KorvelServerImpl::GetQueryMsgHandler() {
    KORVEL_ASSERT( m_sqlDatabaseInterface.Get() );
    return *m_sqlDatabaseInterface;
}

SQLStringHashes& KorvelServerImpl::GetStringCache() {
    KORVEL_ASSERT( m_sqlDatabaseInterface.Get() );
    return *m_sqlDatabaseInterface;
}

LdapSynchronizer& KorvelServerImpl::GetLdapSynchronizer() {
    KORVEL_ASSERT( m_ldapSynchronizer.Get() );
    return *m_ldapSynchronizer;
}

ActionScheduler& KorvelServerImpl::GetActionScheduler() {
    KORVEL_ASSERT( m_actionScheduler.Get() );
    return *m_actionScheduler;
}

ServerDiagnostics& KorvelServerImpl::GetServerDiagnostics() {
    KORVEL_ASSERT( m_serverDiagnostics.Get() );
    return *m_serverDiagnostics;
}

ServerSensorStats& KorvelServerImpl::GetServerSensorStats() {
    KORVEL_ASSERT( m_sensorStats.Get() );
    return *m_sensorStats;
}

DatabaseConnectionPool& KorvelServerImpl::GetDatabaseConnectionPool() {
    KORVEL_ASSERT( m_dbConnectionPool.Get() );
    return *m_dbConnectionPool;
}

DatabaseConnectionPool& KorvelServerImpl::GetArchiveDatabaseConnectionPool() {
    KORVEL_ASSERT( m_archiveDBConnectionPool.Get() );
    return *m_archiveDBConnectionPool;
}

DatabaseCleaner& KorvelServerImpl::GetDatabaseCleaner() {
    KORVEL_ASSERT( m_dbCleaner.Get() );
    return *m_dbCleaner;
}

SocketAddress const& KorvelServerImpl::GetServerAddress() {
    KORVEL_ASSERT( m_serverAddress.Get() );
    return *m_serverAddress;
}
