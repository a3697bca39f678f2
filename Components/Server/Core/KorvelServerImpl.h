// KorvelServerImpl.h - the owner of every component of the running server: its start-up steps in
// their fixed order, its shutdown list and the getters the facade forwards to.

#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Owned.h"
#include "Runtime/AdjustableClock.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Pseudorandomizer.h"
#include "Server/Core/ServerComponentFactory.h"
#include "Server/Core/ServerKeys.h"
#include "Server/Database/SQLConnector.h"

class AppConfig;
class AuthenticatedMessageDemultiplexer;
class AutoUnsafeDetachableStream;
class CachingSignatureVerifier;
class ConnectionAcceptingPump;
class ConnectionFactory;
class DatabaseConnectionPool;
class DatagramOnStreamAcceptor;
class KeyLoader;
class KorvelServer;
class MessageDemultiplexer;
class Network;
class NetworkConfig;
class PrivateKey;
class ProtocolNetworkConfig;
class PublicKey;
class ScopedBufferedLogOutput;
class ServerDiagnostics;
class ServerSensorStats;
class SocketAddress;
class SQLControlMessagePusher;
class SQLDatabaseInterface;
class SQLNetConfig;
class SQLQueryMessage;
class SQLStringHashes;
class StopEvent;
class StreamFileBufferCache;
class StreamPumpFactory;
class ThreadModel;

namespace Linux {
class ConnectionAcceptingPump;
class Network;
class StreamPumpFactory;
}  // namespace Linux

// Builds the server's components in a fixed order (Initialize) and stops and releases them
// again. A step that throws ends Initialize with its exception; what was built stays owned here
// and is stopped and released by the destructor. Shutdown requests the stop, then calls the
// registered stop functions from the last to the first outside the list's lock, logging each
// failure and going on; the list is emptied, so a second Shutdown calls none. Members are
// released in the reverse of their declaration order. Initialize, Shutdown and the destructor run
// on the thread of the run; the getters may be called from any thread while the server runs.
class KorvelServerImpl {
public:
    using ShutdownFunction = std::function<void()>;

    KorvelServerImpl( KorvelServer& server,
                      StopEvent& stopper,
                      ThreadModel& threadModel,
                      AppConfig& appConfig,
                      ServerComponentFactory& components );
    ~KorvelServerImpl();

    KorvelServerImpl( KorvelServerImpl const& ) = delete;
    KorvelServerImpl& operator=( KorvelServerImpl const& ) = delete;

    void Initialize();
    void Shutdown();
    void RefreshConfiguration();

    // Appends an entry to the shutdown list.
    void AddShutdownFunction( std::string const& name, ShutdownFunction function );

    Clock& GetClock() { return m_clock; }

    ThreadModel& GetThreadModel() { return m_threadModel; }

    std::string const& GetConfigFolderPath() const { return m_configFolderPath; }

    AppConfig& GetAppConfig() { return m_appConfig; }

    StopEvent& GetStopper() { return m_stopper; }

    Network& GetNetwork();
    NetworkConfig& GetNetConfig();
    ConnectionAcceptingPump& GetPump();
    DatagramOnStreamAcceptor& GetAcceptor();
    StreamPumpFactory& GetStreamPumpFactory();
    SOAPServer& GetSOAPServer();
    QuestionResultsArchiver& GetQuestionResultsArchiver();
    MessageDemultiplexer& GetDemultiplexer();
    SQLControlMessagePusher& GetPusher();
    SQLNetConfig& GetSqlNetConfig();
    QuestionParser& GetQuestionParser();
    RequestFileChunksHandler& GetRequestFileChunksHandler();
    SQLQueryMessage& GetQueryMsgHandler();
    SQLStringHashes& GetStringCache();
    LdapSynchronizer& GetLdapSynchronizer();
    ActionScheduler& GetActionScheduler();
    ServerDiagnostics& GetServerDiagnostics();
    ServerSensorStats& GetServerSensorStats();
    DatabaseConnectionPool& GetDatabaseConnectionPool();
    DatabaseConnectionPool& GetArchiveDatabaseConnectionPool();
    DatabaseCleaner& GetDatabaseCleaner();
    // The listening address of the peer protocol.
    SocketAddress const& GetServerAddress();

    // What the start-up found and made, for tests.
    std::string const& GetServerNameForTesting() const { return m_serverName; }

    bool GetBatonFlagForTesting() const { return m_batonFlag; }

    std::vector<std::string> GetShutdownNamesForTesting() const;

    SocketAddress const& GetServerAddressForTesting() const { return *m_serverAddress; }

    DatabaseBackedSettingsCache* GetSettingsCacheForTesting() const {
        return m_settingsCache.Get();
    }

private:
    // The start-up steps, in the order Initialize runs them.
    void InitThreadAffinity();
    void InitLogging();
    void InitMemoryConfig();
    void CreateConnectionStrings();
    void CreateSettingsCache();
    void CreateServerDiagnostics();
    void SetGlobalConfigFlags();
    void InitNetworks();
    void ConfigIOCP();
    void CreatePumps();
    void CreateFileBufferCaches();
    void LoadPrivateKeys();
    void InitListenSockets();
    void InitNetConfig();
    void InitBatonAndServerNamelist();
    void CreateSensorStats();
    void CreateSQLDatabaseInterface();
    void CreateSOAPServer();
    void CreateMessageDemultiplexer();
    void CreateFileChunkHandlers();
    void InstallDemultiplexerHandlers();
    void CreateDBCleaner();
    void RegisterServerDiagnosticHandlers();
    void CreateLdapSynchronizer();

    using ShutdownList = std::vector<std::pair<std::string, ShutdownFunction>>;

    StopEvent& m_stopper;
    AppConfig& m_appConfig;
    ServerComponentFactory& m_components;
    Pseudorandomizer m_random;
    ThreadModel& m_threadModel;
    AdjustableClock m_clock;
    Unix::ChildProcessModel m_childProcessModel;
    MutexGuarded<ShutdownList> m_shutdownFunctions;
    Owned<SQLConnectionStrings*> m_connectionStrings;
    Owned<SQLConnectionStrings*> m_archiveConnectionStrings;
    SQLConnectConfig m_connectConfig;
    Owned<DatabaseConnectionPool*> m_dbConnectionPool;
    Owned<DatabaseConnectionPool*> m_archiveDBConnectionPool;
    Owned<DatabaseBackedSettingsCache*> m_settingsCache;
    Owned<Linux::Network*> m_networkPtr;
    Owned<Linux::Network*> m_soapNetworkPtr;
    // Made with the networks and released after everything that makes connections with it
    // (the database interface's cluster connections among them).
    Owned<ConnectionFactory*> m_connectionFactory;
    Owned<ServerDiagnostics*> m_serverDiagnostics;
    KorvelServer& m_server;
    std::string m_configFolderPath;
    std::string m_serverName;
    Owned<ScopedBufferedLogOutput*> m_logOutput;
    Owned<SocketAddress*> m_serverAddress;
    Owned<SocketAddress*> m_soapAddress;
    Owned<SocketAddress*> m_soapIPv6Address;
    Owned<KeyLoader*> m_keyLoader;
    Owned<PrivateKey*> m_korvelPrivateKey;
    Owned<PublicKey*> m_korvelPublicKey;
    Owned<PrivateKey*> m_contentPrivateKey;
    Owned<PrivateKey*> m_soapPrivateKey;
    Owned<ProtocolNetworkConfig*> m_protocolNetworkConfig;
    Owned<Linux::ConnectionAcceptingPump*> m_caPump;
    Owned<Linux::ConnectionAcceptingPump*> m_soapPump;
    Owned<Linux::ConnectionAcceptingPump*> m_soapIP6Pump;
    Owned<Linux::StreamPumpFactory*> m_streamPumpFactory;
    Owned<Linux::StreamPumpFactory*> m_soapStreamPumpFactory;
    Owned<NetworkConfig*> m_netConfigPtr;
    Owned<KDownloaderRunner*> m_downloaderRunner;
    Owned<RequestFileChunksHandler*> m_rfchPtr;
    bool m_batonFlag = false;
    std::vector<ServerData> m_servers;
    Owned<StreamFileBufferCache*> m_fileBufferCache;
    Owned<StreamFileBufferCache*> m_chunkFileBufferCache;
    Owned<ServerSensorStats*> m_sensorStats;
    Owned<SQLDatabaseInterface*> m_sqlDatabaseInterface;
    Owned<QuestionParser*> m_questionParser;
    Owned<SOAPServer*> m_soapServer;
    Owned<QuestionResultsArchiver*> m_questionResultsArchiver;
    Owned<ActionScheduler*> m_actionScheduler;
    Owned<MessageDemultiplexer*> m_demultiplexer;
    Owned<AutoUnsafeDetachableStream*> m_demultiplexerStream;
    Owned<MutexGuarded<CachingSignatureVerifier>*> m_signatureVerifier;
    Owned<AuthenticatedMessageDemultiplexer*> m_authenticatedDemultiplexer;
    Owned<DatagramOnStreamAcceptor*> m_acceptor;
    Owned<LdapSynchronizer*> m_ldapSynchronizer;
    Owned<DatabaseCleaner*> m_dbCleaner;
};
