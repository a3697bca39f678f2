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
class QuestionResultsArchiver;
class ServerDiagnosticData;
class ServerDiagnostics;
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

// The API server's package cache, through which the package cleaners work. It records nothing of
// its own, so that the API server's construction stays one entry.
class SOAPPackageCache {
public:
    explicit SOAPPackageCache( ServerComponentRecord& record ) : m_record( record ) {}

    SOAPPackageCache( SOAPPackageCache const& ) = delete;
    SOAPPackageCache& operator=( SOAPPackageCache const& ) = delete;

    ServerComponentRecord& Record() const { return m_record; }

private:
    ServerComponentRecord& m_record;
};

class SOAPServer : public Component {
public:
    SOAPServer( ServerComponentRecord& record, Network& network, SOAPServerSettings settings );

    void Start();
    void Stop();

    // What the run loop asks of the API server. The error flag stands for the accept errors of
    // the API's listeners: tests raise it, and a sticky one stays raised through ClearErrorFlag.
    bool GetErrorFlag() const { return m_errorFlag.load() != 0; }

    void ClearErrorFlag();
    void Restart();
    void RaiseErrorFlagForTesting( bool sticky );

    // The API's system status cache; its registration age is recorded and kept.
    class SystemStatusCache {
    public:
        explicit SystemStatusCache( SOAPServer& server ) : m_server( server ) {}

        void SetMaxRegistrationAge( TimeDifference age );

        double GetMaxRegistrationAgeSeconds() const { return m_maxRegistrationAge.load(); }

    private:
        SOAPServer& m_server;
        std::atomic<double> m_maxRegistrationAge{ 0 };
    };

    SystemStatusCache& GetSystemStatusCache() { return m_systemStatusCache; }

private:
    // 0 clear, 1 raised, 2 raised and sticky.
    std::atomic<int> m_errorFlag{ 0 };
    SystemStatusCache m_systemStatusCache{ *this };

public:
    // The API network.
    Network& GetNetwork() { return m_network; }

    SOAPServerSettings const& GetSettings() const { return m_settings; }

private:
    Network& m_network;
    SOAPServerSettings m_settings;

public:
    // One pass each of the API server's cache refreshes, cleanup, save and settings updates.
    void RunActionHistoryCacheRefresh( StopInterface& stop );
    void RunRequestCacheCleanup( StopInterface& stop );
    void RunUserCacheRefresh( StopInterface& stop );
    void RunAuthenticatorRefresh( StopInterface& stop );
    void RunSavedActionCacheRefresh( StopInterface& stop );
    void RunSystemStatusSave( StopInterface& stop );
    void UpdateConsoleSettings( StopInterface& stop );
    void UpdatePreviewSensors( StopInterface& stop );

    // The HTTP folder and the diagnostics export folder; both empty until set, so that nothing
    // is written or cleaned in a folder the server did not choose.
    std::string GetHTTPPath() const { return m_httpPath; }

    std::string GetDiagnosticsFolder() const { return m_diagnosticsFolder; }

    // Before the periodic jobs are registered.
    void SetFolders( std::string httpPath, std::string diagnosticsFolder );

    SOAPPackageCache& GetPackageCache() { return m_packageCache; }

private:
    SOAPPackageCache m_packageCache;
    std::string m_httpPath;
    std::string m_diagnosticsFolder;
};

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

// Free functions of later components, each recorded under its own name through the component
// it works on (the export folder and the modules' privileges belong to the API server).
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
using SOAPServer = ServerStandIns::SOAPServer;
using QuestionParser = ServerStandIns::QuestionParser;
using ActionScheduler = ServerStandIns::ActionScheduler;
using LdapSynchronizer = ServerStandIns::LdapSynchronizer;
using SOAPPackageCache = ServerStandIns::SOAPPackageCache;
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

    virtual Owned<SOAPServer*> MakeSOAPServer( Network& soapNetwork,
                                               ConnectionAcceptingPump& pump,
                                               ConnectionAcceptingPump& ip6Pump,
                                               StreamPumpFactory& pumpFactory,
                                               SocketAddress const& address,
                                               SocketAddress const& ip6Address,
                                               PrivateKey* key,
                                               SOAPServerSettings settings,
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
