// ServerComponentFactory.cpp - the bounded record, the stand-ins and the factory that makes them.

#include "Server/Core/ServerComponentFactory.h"

#include <utility>

#include "Foundation/Exceptions.h"
#include "Server/Archive/QuestionResultsArchiver.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Topology/NetworkConfig.h"

void ServerComponentRecord::Add( std::string const& operation ) {
    if ( m_calls.size() < kLimit ) {
        m_calls.push_back( operation );
    } else {
        ++m_dropped;
    }
}

void ServerComponentRecord::Call( std::string const& operation ) {
    std::lock_guard<std::mutex> lock( m_mutex );
    Add( operation );
    if ( m_failing.count( operation ) != 0 ) {
        throw DetailedException( operation + " failed" );
    }
}

void ServerComponentRecord::Note( std::string const& operation ) {
    std::lock_guard<std::mutex> lock( m_mutex );
    Add( operation );
}

void ServerComponentRecord::FailOn( std::string const& operation ) {
    std::lock_guard<std::mutex> lock( m_mutex );
    m_failing.insert( operation );
}

std::vector<std::string> ServerComponentRecord::Calls() const {
    std::lock_guard<std::mutex> lock( m_mutex );
    return m_calls;
}

std::size_t ServerComponentRecord::Dropped() const {
    std::lock_guard<std::mutex> lock( m_mutex );
    return m_dropped;
}

namespace ServerStandIns {

Component::Component( ServerComponentRecord& record, std::string name )
    : m_record( record ), m_name( std::move( name ) ) {
    Call( m_name );
}

Component::~Component() {
    m_record.Note( "~" + m_name );
}

void Component::GetDiagnostics( ServerDiagnosticData& ) {}

void Component::Call( std::string const& operation ) {
    m_record.Call( m_name + "::" + operation );
}

SOAPServer::SOAPServer( ServerComponentRecord& record,
                        Network& network,
                        SOAPServerSettings settings )
    : Component( record, "SOAPServer" ),
      m_network( network ),
      m_settings( std::move( settings ) ),
      m_packageCache( record ) {}

void SOAPServer::Start() {
    Call( "Start" );
}

void SOAPServer::Stop() {
    Call( "Stop" );
}

void SOAPServer::RunActionHistoryCacheRefresh( StopInterface& ) {
    Call( "RunActionHistoryCacheRefresh" );
}

void SOAPServer::RunRequestCacheCleanup( StopInterface& ) {
    Call( "RunRequestCacheCleanup" );
}

void SOAPServer::RunUserCacheRefresh( StopInterface& ) {
    Call( "RunUserCacheRefresh" );
}

void SOAPServer::RunAuthenticatorRefresh( StopInterface& ) {
    Call( "RunAuthenticatorRefresh" );
}

void SOAPServer::RunSavedActionCacheRefresh( StopInterface& ) {
    Call( "RunSavedActionCacheRefresh" );
}

void SOAPServer::RunSystemStatusSave( StopInterface& ) {
    Call( "RunSystemStatusSave" );
}

void SOAPServer::UpdateConsoleSettings( StopInterface& ) {
    Call( "UpdateConsoleSettings" );
}

void SOAPServer::UpdatePreviewSensors( StopInterface& ) {
    Call( "UpdatePreviewSensors" );
}

void SOAPServer::SetFolders( std::string httpPath, std::string diagnosticsFolder ) {
    m_httpPath = std::move( httpPath );
    m_diagnosticsFolder = std::move( diagnosticsFolder );
}

void SOAPServer::ClearErrorFlag() {
    int raised = 1;
    m_errorFlag.compare_exchange_strong( raised, 0 );
}

void SOAPServer::Restart() {
    Call( "Restart" );
}

void SOAPServer::RaiseErrorFlagForTesting( bool sticky ) {
    m_errorFlag.store( sticky ? 2 : 1 );
}

void SOAPServer::SystemStatusCache::SetMaxRegistrationAge( TimeDifference age ) {
    m_server.Call( "SystemStatusCache::SetMaxRegistrationAge" );
    m_maxRegistrationAge.store( age.Seconds() );
}

namespace {

std::atomic<unsigned> exportThreadLimit{ 0 };

}  // namespace

void SetExportThreadLimit( unsigned limit ) {
    exportThreadLimit.store( limit );
}

unsigned GetExportThreadLimit() {
    return exportThreadLimit.load();
}

QuestionParser::QuestionParser( ServerComponentRecord& record )
    : Component( record, "QuestionParser" ) {}

void QuestionParser::CheckForStringUpdates( StopInterface& ) {
    Call( "CheckForStringUpdates" );
}

ActionScheduler::ActionScheduler( ServerComponentRecord& record )
    : Component( record, "ActionScheduler" ) {}

void ActionScheduler::ScheduleActionsNowCallback( GetterFunc<unsigned> const&, StopInterface& ) {
    Call( "ScheduleActionsNowCallback" );
}

LdapSynchronizer::LdapSynchronizer( ServerComponentRecord& record, unsigned pageSize )
    : Component( record, "LdapSynchronizer" ), m_pageSize( pageSize ) {}

void LdapSynchronizer::SynchronizeUsersAndGroups() {
    Call( "SynchronizeUsersAndGroups" );
}

void CleanExportFolder( SOAPServer& exports,
                        Clock const&,
                        GetterFunc<TimeDifference> const&,
                        StopInterface& ) {
    exports.Record().Call( "CleanExportFolder" );
}

void UpdateModuleImpliedPrivilegesWorker( SOAPServer& modules,
                                          DatabaseConnectionPool&,
                                          std::string const& ) {
    modules.Record().Call( "UpdateModuleImpliedPrivilegesWorker" );
}

void RunDownloadCatalogCleaner( SOAPPackageCache& packages,
                                RequestFileChunksHandler&,
                                Clock&,
                                GetterFunc<TimeDifference> const&,
                                StopInterface& ) {
    packages.Record().Call( "RunDownloadCatalogCleaner" );
}

void RunPackageCleaner( DatabaseConnectionPool&,
                        SOAPPackageCache& packages,
                        GetterFunc<TimeDifference> const&,
                        Clock&,
                        StopInterface& ) {
    packages.Record().Call( "RunPackageCleaner" );
}

}  // namespace ServerStandIns

ServerComponentFactory::ServerComponentFactory() = default;

ServerComponentFactory::~ServerComponentFactory() = default;

Owned<DatabaseBackedSettingsCache*> ServerComponentFactory::MakeSettingsCache(
    SQLConnectionStrings const& strings,
    ThreadModel& threadModel,
    Clock& clock,
    StopInterface& stop,
    SQLConnectConfig const& config ) {
    return Create<DatabaseBackedSettingsCache>( strings, threadModel, clock, stop, config );
}

Owned<QuestionParser*> ServerComponentFactory::MakeQuestionParser(
    Clock&, ThreadModel&, DatabaseConnectionPool&, SQLStringHashes&, StopInterface& ) {
    return Create<QuestionParser>( m_record );
}

Owned<SOAPServer*> ServerComponentFactory::MakeSOAPServer( Network& soapNetwork,
                                                           ConnectionAcceptingPump&,
                                                           ConnectionAcceptingPump&,
                                                           StreamPumpFactory&,
                                                           SocketAddress const&,
                                                           SocketAddress const&,
                                                           PrivateKey*,
                                                           SOAPServerSettings settings,
                                                           SettingsCache& ) {
    return Create<SOAPServer>( m_record, soapNetwork, std::move( settings ) );
}

Owned<QuestionResultsArchiver*> ServerComponentFactory::MakeQuestionResultsArchiver(
    Clock& clock,
    ThreadModel& threadModel,
    SQLConnectConfig const& config,
    SQLConnectionStrings const& primary,
    SQLConnectionStrings const& archive,
    SQLDatabaseInterface& database,
    StopInterface& stop,
    unsigned seed ) {
    return Create<QuestionResultsArchiver>( clock, threadModel, stop, config, primary, archive,
                                            database.GetControlMessagePusher(), database, database,
                                            seed );
}

Owned<ActionScheduler*> ServerComponentFactory::MakeActionScheduler( SQLConnectionStrings const&,
                                                                     SQLDatabaseInterface&,
                                                                     StopInterface& ) {
    return Create<ActionScheduler>( m_record );
}

Owned<KDownloaderRunner*> ServerComponentFactory::MakeDownloaderRunner(
    std::string const& utilityPath,
    ChildProcessModel& children,
    ThreadModel& threadModel,
    StopEvent const& stopEvent ) {
    return Create<KDownloaderRunner>( utilityPath, children, threadModel, stopEvent );
}

Owned<RequestFileChunksHandler*> ServerComponentFactory::MakeRequestFileChunksHandler(
    Clock& clock,
    ThreadModel& threads,
    Network& network,
    NetworkConfig& config,
    AppConfig& appConfig,
    FileBufferCache& packageFiles,
    FileBufferCache& chunkFiles,
    KDownloaderRunner& runner,
    unsigned seed,
    SQLStringHashes& strings,
    DatabaseConnectionPool& pool,
    DatagramOnStreamAcceptor& acceptor,
    std::string const& subnetsPath,
    StopInterface& stop,
    ServerDiagnostics& diagnostics,
    PrivateKey const& key ) {
    return Create<RequestFileChunksHandler>(
        clock, threads, network, config, appConfig, packageFiles, chunkFiles,
        config.GetBaseFolder(), runner, config.downloadTimeLimit.Get(),
        config.downloadBufferedTimeLimitSeconds.Get(),
        config.downloadSleepThresholdInMilliseconds.Get(), config.downloadConnectionLimit.Get(),
        config.downloadBytesPerSecondLimit.Get(), config.downloadChunksPerPart.Get(), seed,
        config.chunkMessageInitialTTL.Get(), strings, pool, acceptor, subnetsPath, stop,
        diagnostics, key );
}

Owned<DatabaseCleaner*> ServerComponentFactory::MakeDatabaseCleaner( Clock& clock ) {
    return Owned<DatabaseCleaner*>( new DatabaseCleaner( clock ) );
}

Owned<LdapSynchronizer*> ServerComponentFactory::MakeLdapSynchronizer( DatabaseConnectionPool&,
                                                                       Clock&,
                                                                       StopInterface&,
                                                                       unsigned pageSize ) {
    return Create<LdapSynchronizer>( m_record, pageSize );
}
