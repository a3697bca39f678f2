// ServerComponentFactory.h - the one maker of the server components that are not built yet, and
// the stand-ins it makes for them. Each stand-in records what the server asks of it in one
// bounded record, so that the order of constructions, starts and stops can be seen; a stand-in
// is replaced here, in place, by the real component when it lands.

#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Config/GetterFunc.h"
#include "Foundation/Owned.h"
#include "Runtime/TimeDifference.h"
#include "Server/Core/DatabaseCleaner.h"
#include "Server/FileChunks/KDownloaderRunner.h"
#include "Server/FileChunks/RequestFileChunksHandler.h"
#include "Server/Settings/DatabaseBackedSettingsCache.h"

class AppConfig;
class AuthenticatedMessageDemultiplexer;
class ChildProcessModel;
class Clock;
class ConnectionAcceptingPump;
class DatabaseConnectionPool;
class DatagramOnStreamAcceptor;
class FileBufferCache;
class Network;
class NetworkConfig;
class PrivateKey;
class Pseudorandomizer;
class QuestionResultsArchiver;
class ServerDiagnosticData;
class ServerDiagnostics;
class SettingsCache;
class SOAPPackageCache;
class SOAPServer;
class SocketAddress;
class SQLDatabaseInterface;
class SQLStringHashes;
class StopEvent;
class StopInterface;
class StreamPumpFactory;
class ThreadModel;
struct SQLConnectConfig;
struct SQLConnectionStrings;

// The operations asked of the stand-ins, in order ("SOAPServer::Start"). It keeps the first
// kLimit and counts the rest, so a server that runs for long on stand-ins does not grow. An
// operation set to fail throws DetailedException "<operation> failed" after it is recorded.
// Safe from any thread.
class ServerComponentRecord {
public:
    static constexpr std::size_t kLimit = 1024;

    void Call( std::string const& operation );
    // Recorded, never failing: destructions and what the server itself reports.
    void Note( std::string const& operation );
    void FailOn( std::string const& operation );
    std::vector<std::string> Calls() const;
    std::size_t Dropped() const;

private:
    void Add( std::string const& operation );

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::size_t m_dropped = 0;
    std::set<std::string> m_failing;
};

namespace ServerStandIns {

// Records "<Name>::<Name>" when made and "~<Name>" when destroyed.
class Component {
public:
    Component( ServerComponentRecord& record, std::string name );
    virtual ~Component();

    Component( Component const& ) = delete;
    Component& operator=( Component const& ) = delete;

    // A section of no keys.
    void GetDiagnostics( ServerDiagnosticData& data );

    // For the stand-ins of free functions that work through this component.
    ServerComponentRecord& Record() const { return m_record; }

protected:
    void Call( std::string const& operation );

private:
    ServerComponentRecord& m_record;
    std::string m_name;
};

// What the API server is made with that comes from the settings store.
struct SOAPServerSettings {
    std::string certificatePath;
    std::string systemStatusPath;
    bool useSSL = true;
    bool useCompression = true;
    bool allowSavedLogin = true;
    std::string cipherSuite;
    bool honorCipherOrder = true;
    unsigned workerThreads = 0;
};

// The process-wide limit of the API's export threads; kept for GetExportThreadLimit.
void SetExportThreadLimit( unsigned limit );
unsigned GetExportThreadLimit();

class QuestionParser : public Component {
public:
    explicit QuestionParser( ServerComponentRecord& record );

    void CheckForStringUpdates( StopInterface& stop );
};

class ActionScheduler : public Component {
public:
    explicit ActionScheduler( ServerComponentRecord& record );

    void ScheduleActionsNowCallback( GetterFunc<unsigned> const& actionLimit, StopInterface& stop );
};

class LdapSynchronizer : public Component {
public:
    LdapSynchronizer( ServerComponentRecord& record, unsigned pageSize );

    unsigned GetPageSize() const { return m_pageSize; }

private:
    unsigned m_pageSize;

public:
    void SynchronizeUsersAndGroups();
};

// Free functions of later components; they do nothing until their components land (the export
// folder and the modules' privileges belong to the API server).
void CleanExportFolder( SOAPServer& exports,
                        Clock const& clock,
                        GetterFunc<TimeDifference> const& maxAge,
                        StopInterface& stop );
void UpdateModuleImpliedPrivilegesWorker( SOAPServer& modules,
                                          DatabaseConnectionPool& pool,
                                          std::string const& httpFolder );
void RunDownloadCatalogCleaner( SOAPPackageCache& packages,
                                RequestFileChunksHandler& downloads,
                                Clock& clock,
                                GetterFunc<TimeDifference> const& gracePeriod,
                                StopInterface& stop );
void RunPackageCleaner( DatabaseConnectionPool& pool,
                        SOAPPackageCache& packages,
                        GetterFunc<TimeDifference> const& gracePeriod,
                        Clock& clock,
                        StopInterface& stop );

}  // namespace ServerStandIns

// The server's names for them; each alias goes when its component lands.
using SOAPServerSettings = ServerStandIns::SOAPServerSettings;
using QuestionParser = ServerStandIns::QuestionParser;
using ActionScheduler = ServerStandIns::ActionScheduler;
using LdapSynchronizer = ServerStandIns::LdapSynchronizer;
using ServerStandIns::CleanExportFolder;
using ServerStandIns::RunDownloadCatalogCleaner;
using ServerStandIns::RunPackageCleaner;
using ServerStandIns::UpdateModuleImpliedPrivilegesWorker;

// Makes the server's components that come later. Tests derive from it to make a component fail
// or to act while the server is being built.
class ServerComponentFactory {
public:
    ServerComponentFactory();
    virtual ~ServerComponentFactory();

    ServerComponentFactory( ServerComponentFactory const& ) = delete;
    ServerComponentFactory& operator=( ServerComponentFactory const& ) = delete;

    // The real cache: it connects to the database when made and starts its refresh thread.
    virtual Owned<DatabaseBackedSettingsCache*> MakeSettingsCache(
        SQLConnectionStrings const& strings,
        ThreadModel& threadModel,
        Clock& clock,
        StopInterface& stop,
        SQLConnectConfig const& config );

    virtual Owned<QuestionParser*> MakeQuestionParser( Clock& clock,
                                                       ThreadModel& threadModel,
                                                       DatabaseConnectionPool& pool,
                                                       SQLStringHashes& strings,
                                                       StopInterface& stop );

    // The real API server.
    virtual Owned<SOAPServer*> MakeSOAPServer( Clock& clock,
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
                                               SettingsCache& settingsCache );

    // The real archiver: it connects to both databases when made.
    virtual Owned<QuestionResultsArchiver*> MakeQuestionResultsArchiver(
        Clock& clock,
        ThreadModel& threadModel,
        SQLConnectConfig const& config,
        SQLConnectionStrings const& primary,
        SQLConnectionStrings const& archive,
        SQLDatabaseInterface& database,
        StopInterface& stop,
        unsigned seed );

    virtual Owned<ActionScheduler*> MakeActionScheduler( SQLConnectionStrings const& primary,
                                                         SQLDatabaseInterface& database,
                                                         StopInterface& stop );

    virtual Owned<KDownloaderRunner*> MakeDownloaderRunner( std::string const& utilityPath,
                                                            ChildProcessModel& children,
                                                            ThreadModel& threadModel,
                                                            StopEvent const& stopEvent );

    // The download folder and the download settings come from the network configuration.
    virtual Owned<RequestFileChunksHandler*> MakeRequestFileChunksHandler(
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
        PrivateKey const& key );

    virtual Owned<DatabaseCleaner*> MakeDatabaseCleaner( Clock& clock );

    virtual Owned<LdapSynchronizer*> MakeLdapSynchronizer( DatabaseConnectionPool& pool,
                                                           Clock& clock,
                                                           StopInterface& stop,
                                                           unsigned pageSize );

    ServerComponentRecord& Record() { return m_record; }

private:
    ServerComponentRecord m_record;
};
