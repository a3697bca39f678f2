// ServerComponentFactory.cpp - the bounded record, the stand-ins and the factory that makes them.

#include "Server/Core/ServerComponentFactory.h"

#include <utility>

#include "Foundation/Exceptions.h"
#include "Server/Archive/QuestionResultsArchiver.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "SOAP/Server/SOAPServer.h"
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

void CleanExportFolder( SOAPServer&,
                        Clock const&,
                        GetterFunc<TimeDifference> const&,
                        StopInterface& ) {}

void UpdateModuleImpliedPrivilegesWorker( SOAPServer&,
                                          DatabaseConnectionPool&,
                                          std::string const& ) {}

void RunDownloadCatalogCleaner( SOAPPackageCache&,
                                RequestFileChunksHandler&,
                                Clock&,
                                GetterFunc<TimeDifference> const&,
                                StopInterface& ) {}

void RunPackageCleaner( DatabaseConnectionPool&,
                        SOAPPackageCache&,
                        GetterFunc<TimeDifference> const&,
                        Clock&,
                        StopInterface& ) {}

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

Owned<SOAPServer*> ServerComponentFactory::MakeSOAPServer( Clock& clock,
                                                           ThreadModel& threadModel,
                                                           AppConfig& appConfig,
                                                           DatabaseConnectionPool& pool,
                                                           DatabaseConnectionPool& archivePool,
                                                           SQLStringHashes& strings,
                                                           Network& soapNetwork,
                                                           NetworkConfig& netConfig,
                                                           ConnectionAcceptingPump& pump,
                                                           ConnectionAcceptingPump& ip6Pump,
                                                           StreamPumpFactory& pumpFactory,
                                                           SocketAddress const& address,
                                                           SocketAddress const& ip6Address,
                                                           PrivateKey* key,
                                                           SOAPServerSettings settings,
                                                           StopEvent& stopEvent,
                                                           Pseudorandomizer& random,
                                                           ServerDiagnostics& diagnostics,
                                                           SettingsCache& settingsCache ) {
    return Create<SOAPServer>( clock, threadModel, appConfig, pool, archivePool, strings,
                               soapNetwork, netConfig, address, ip6Address, pump, ip6Pump,
                               pumpFactory, settings.systemStatusPath, settings.useSSL,
                               settings.useCompression, stopEvent, random, diagnostics,
                               settings.workerThreads, settingsCache,
                               SOAPServerTLSSettings{ key, settings.certificatePath,
                                                      settings.cipherSuite,
                                                      settings.honorCipherOrder } );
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
