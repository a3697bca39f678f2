// KorvelServer.h - the process-wide facade of the running server and the server role's entry.

#pragma once

#include <atomic>
#include <string>

class AppConfig;
class Clock;
class ConnectionAcceptingPump;
class DatabaseConnectionPool;
class DatagramOnStreamAcceptor;
class KorvelServerImpl;
class MessageDemultiplexer;
class Network;
class NetworkConfig;
class QuestionResultsArchiver;
class ServerComponentFactory;
class ServerDiagnostics;
class ServerSensorStats;
class SocketAddress;
class SQLControlMessagePusher;
class SQLNetConfig;
class SQLQueryMessage;
class SQLStringHashes;
class DatabaseCleaner;
class RequestFileChunksHandler;
class SOAPServer;
class StopEvent;
class StreamPumpFactory;
class ThreadModel;

namespace ServerStandIns {
class ActionScheduler;
class LdapSynchronizer;
class QuestionParser;
}  // namespace ServerStandIns

// Hands the running server's components to code that has no other way to reach them. Every
// getter fails the internal check 'm_impl' while no run is in progress; the references stay
// valid until the run ends. Getters read the current implementation without a lock: they are for
// threads that run while the server runs. Run clears the pointer before it destroys the
// implementation, so a late reader fails its check instead of reaching a destroyed object.
class KorvelServer {
public:
    // Checks that the peer protocol's registered names are unique.
    KorvelServer();
    ~KorvelServer();

    KorvelServer( KorvelServer const& ) = delete;
    KorvelServer& operator=( KorvelServer const& ) = delete;

    // The server role: builds the server and starts it, runs until the stop event is set, and
    // shuts the server down. Returns after a stop, also one during the start; any other failure
    // is logged and rethrown once the server is destroyed.
    void Run( StopEvent& stop, ThreadModel& threads, AppConfig& config );
    // The same with the maker of the components that come later.
    void Run( StopEvent& stop,
              ThreadModel& threads,
              AppConfig& config,
              ServerComponentFactory& components );

    Clock& GetClock();
    ThreadModel& GetThreadModel();
    Network& GetNetwork();
    std::string const& GetConfigFolderPath();
    AppConfig& GetAppConfig();
    NetworkConfig& GetNetConfig();
    ConnectionAcceptingPump& GetPump();
    DatagramOnStreamAcceptor& GetAcceptor();
    StreamPumpFactory& GetStreamPumpFactory();
    SOAPServer& GetSOAPServer();
    QuestionResultsArchiver& GetQuestionResultsArchiver();
    MessageDemultiplexer& GetDemultiplexer();
    SQLControlMessagePusher& GetPusher();
    SQLNetConfig& GetSqlNetConfig();
    ServerStandIns::QuestionParser& GetQuestionParser();
    RequestFileChunksHandler& GetRequestFileChunksHandler();
    SQLQueryMessage& GetQueryMsgHandler();
    SQLStringHashes& GetStringCache();
    ServerStandIns::LdapSynchronizer& GetLdapSynchronizer();
    ServerStandIns::ActionScheduler& GetActionScheduler();
    StopEvent& GetStopper();
    ServerDiagnostics& GetServerDiagnostics();
    ServerSensorStats& GetServerSensorStats();
    DatabaseConnectionPool& GetDatabaseConnectionPool();
    DatabaseConnectionPool& GetArchiveDatabaseConnectionPool();
    DatabaseCleaner& GetDatabaseCleaner();
    // The listening address of the peer protocol.
    SocketAddress const& GetServerAddress();
    void RefreshConfiguration();

private:
    KorvelServerImpl& Impl();

    std::atomic<KorvelServerImpl*> m_impl;
};

// The one facade of the process, made on first use from any thread.
KorvelServer& GetKorvelServer();
