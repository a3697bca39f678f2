// SOAPServer.h - the server's API front end: its listeners, handler pool and request queue, the
// services request processing reaches, and start, stop and restart.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "HTTP/HTTPHeaders.h"
#include "Network/ConnectionAcceptingPump.h"
#include "Network/RecyclablePool.h"
#include "Network/SocketAddress.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/ConcurrentJobQueue.h"
#include "Runtime/Mutex.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/TimeDifference.h"
#include "SOAP/Caches/ModuleServerConfig.h"
#include "SOAP/Caches/SOAPActionHistoryCache.h"
#include "SOAP/Caches/SOAPActiveQuestionCache.h"
#include "SOAP/Caches/SOAPGroupDataCache.h"
#include "SOAP/Caches/SOAPMetadataCache.h"
#include "SOAP/Caches/SOAPPackageCache.h"
#include "SOAP/Caches/SOAPPluginCache.h"
#include "SOAP/Caches/SOAPPluginScheduler.h"
#include "SOAP/Caches/SOAPQuestionHistoryCache.h"
#include "SOAP/Caches/SOAPSavedActionCache.h"
#include "SOAP/Caches/SOAPSensorCache.h"
#include "SOAP/Caches/SOAPSystemStatusCache.h"
#include "SOAP/Caches/SOAPUserCache.h"
#include "SOAP/Commands/SOAPConfig.h"
#include "SOAP/Results/SOAPRequestCache.h"
#include "SOAP/Server/APIFileRequestHandler.h"
#include "SOAP/Server/SOAPAuthentication.h"
#include "SOAP/Server/SOAPFileUploadManager.h"
#include "SOAP/Server/SOAPServerTLS.h"
#include "SOAP/Server/SOAPURLMap.h"
#include "Server/Core/BruteForceLock.h"

class AppConfig;
class CertificateCollection;
class ClientAddress;
class StreamPump;
class Clock;
class DatabaseConnectionPool;
class IOCPNetwork;
class Network;
class PrivateKey;
class NetworkConfig;
class ServerDiagnosticData;
class ServerDiagnostics;
class SettingsCache;
class SOAPHandler;
class SOAPSessionData;
class SQLStringHashes;
class SSLContext;
class StopEvent;
class StreamPumpFactory;
class ThreadModel;

// Made once by the server core, which calls Start when its own start-up is done, Restart from
// its maintenance loop and Stop at shutdown, all on one thread. Accept runs on the accepting
// pumps' threads, requests on the queue "SOAPServer". The pool holds at most
// GetMaxSOAPConnections handlers, each serving one connection: connections beyond it are closed
// with a log line and counted.
class SOAPServer : public StopInterface {
public:
    static constexpr unsigned kInitialHandlers = 32;

    SOAPServer( Clock& clock,
                ThreadModel& threadModel,
                AppConfig& appConfig,
                DatabaseConnectionPool& databasePool,
                DatabaseConnectionPool& archiveDatabasePool,
                SQLStringHashes& stringHashes,
                Network& network,
                NetworkConfig& networkConfig,
                SocketAddress const& listenAddress,
                SocketAddress const& listenAddressIPv6,
                ConnectionAcceptingPump& acceptingPump,
                ConnectionAcceptingPump& acceptingPumpIPv6,
                StreamPumpFactory& streamPumpFactory,
                std::string const& systemStatusPath,
                bool useSSL,
                bool useCompression,
                StopEvent& stopEvent,
                Pseudorandomizer& random,
                ServerDiagnostics& serverDiagnostics,
                unsigned workerThreads,
                SettingsCache& settingsCache,
                SOAPServerTLSSettings tls = SOAPServerTLSSettings() );
    ~SOAPServer() override;

    SOAPServer( SOAPServer const& ) = delete;
    SOAPServer& operator=( SOAPServer const& ) = delete;

    void Start();
    void Stop();
    void Restart();
    void Reset();
    bool IsStopped() const override;
    // Once every cache has loaded, for the life of the process.
    bool IsLoaded();
    bool GetErrorFlag() const;
    void ClearErrorFlag();
    void StartCacheRefreshing();
    void StopCacheRefreshing();
    void CleanExportsFolder();
    void UpdateConsoleSettings( StopInterface& stop );

    // Connections.
    bool Accept( SocketAddress const& peer, OwnedStreamSocket socket );
    void AcceptWithPump( SocketAddress const& peer, OwnedStreamSocket socket, StreamPump& pump );
    // Null when the pool is at its limit.
    SOAPHandler* GetHandler();
    void CleanHandlers( bool deleteFinished );
    void UpdateInactivityTimeout();
    bool EndpointRequiresClientAuth( ClientAddress const& address );

    // The request queue, for the handlers.
    bool AddJob( std::function<void()> run, std::function<void( std::string const& )> fail );

    unsigned GetCurrentJobCount() const { return m_jobQueue.GetCurrentJobCount(); }

    bool IsJobQueueRunning() const { return m_jobQueue.IsRunning(); }

    std::string GetHTTPPath() const;
    std::string GetExportPath() const;
    // The download cache folder, served by "cache".
    std::string GetDownloadCachePath() const;
    bool HoldsClusterBaton() const;
    IOCPNetwork* GetNetwork();
    std::uint32_t GetRandomNumber();
    std::string GetAllowedAccessControlHeaders() const;
    std::uint32_t GetListenPort();
    std::string GetHostname();
    std::string GetInfoPagePath() const;
    void SetDefaultHeaders( HTTPHeaders& headers );
    bool IsOriginAllowed( std::string const& origin );

    DatabaseConnectionPool* GetDatabaseConnectionPool() { return &m_databasePool; }

    DatabaseConnectionPool* GetArchiveDatabaseConnectionPool() { return &m_archiveDatabasePool; }

    SQLStringHashes& GetStringHashes() { return m_stringHashes; }

    SettingsCache& GetSettingsCache() { return m_settingsCache; }

    SOAPAuthenticator& GetAuthenticator() { return m_authenticator; }

    BruteForceLock& GetBruteForceLock() { return m_bruteForceLock; }

    APIFileRequestHandler& GetFileRequestHandler() { return m_fileRequestHandler; }

    SOAPURLMap const& GetURLMap() const { return m_urlMap; }

    bool UseCompression() const { return m_useCompression; }

    std::uint64_t GetHandlerTimeoutMinutes() const { return m_handlerTimeoutMinutes.load(); }

    // The information pages and diagnostic JSON.
    std::string WriteSOAPInfo();
    std::string WriteDiagnosticJSON();
    std::string WriteSensorStatsJSON();
    std::string WriteSOAPThreadInfo();

    // Handlers in each list, and connections closed at the pool's limit.
    unsigned GetReadyHandlerCount() const { return m_readyHandlers.Count(); }

    unsigned GetActiveHandlerCount() const { return m_activeHandlers.Count(); }

    std::uint64_t GetRefusedConnectionCount() const { return m_refusedConnections.load(); }

    bool IsRunning() const { return m_running.load() != 0; }

    // Test seams: the loaded state of the user, group, sensor and package caches, the
    // process-wide latch, and the allowed origins.
    void SetCachesLoadedForTesting( bool loaded );

    static void ResetLoadedLatchForTesting();

    // Raises the error flag as a failing listener would; a sticky one stays through
    // ClearErrorFlag.
    void RaiseErrorFlagForTesting( bool sticky ) {
        m_errorFlagForTesting.exchange( sticky ? 2 : 1 );
    }

    void SetAllowedOriginsForTesting( std::set<std::string> origins, std::string headers );

    // --- TLS and the client-certificate rule: further public members below this line. ---

    // The chain read from the certificate file by the last Start; shared, so that a holder keeps
    // it across a restart. Throws ServerCertificateNotInitialized before the first Start and with
    // TLS off.
    std::shared_ptr<CertificateCollection> GetServerCertCollection() const;

    // Addresses of module servers, asked for once when the exemptions from client certificates
    // are first built; none by default. A source that throws leaves the module servers out.
    void SetModuleServerAddressSourceForTesting(
        std::function<std::vector<SocketAddress>()> source );

    // --- Caches, request cache, plug-ins and diagnostics: further public members below this line.
    // ---

    SOAPMetadataCache& GetMetadataCache() { return m_metadataCache; }

    SOAPPackageCache& GetPackageCache() { return m_packageCache; }

    SOAPSensorCache& GetSensorCache() { return m_sensorCache; }

    SOAPGroupDataCache& GetGroupDataCache() { return m_groupDataCache; }

    SOAPUserCache& GetUserCache() { return m_userCache; }

    SOAPActionHistoryCache& GetActionHistoryCache() { return m_actionHistoryCache; }

    SOAPQuestionHistoryCache& GetQuestionHistoryCache() { return m_questionHistoryCache; }

    SOAPActiveQuestionCache& GetActiveQuestionCache() { return m_activeQuestionCache; }

    SOAPRequestCache& GetRequestCache() { return m_requestCache; }

    SOAPSystemStatusCache& GetSystemStatusCache() { return m_systemStatusCache; }

    SOAPSavedActionCache& GetSavedActionCache() { return m_savedActionCache; }

    SOAPPluginCache& GetPluginCache() { return m_pluginCache; }

    SOAPPluginScheduler& GetPluginScheduler() { return m_pluginScheduler; }

    ModuleServerConfig const& GetModuleServerConfig() const { return m_moduleServerConfig; }

    ServerDiagnostics* GetServerDiagnostics() { return &m_serverDiagnostics; }

    SOAPFileUploadManager& GetFileUploadManager() { return m_fileUploadManager; }

    // One pass each of the jobs the server core runs periodically on threads of its own.
    void RunAuthenticatorRefresh( StopInterface& stop );
    void RunUserCacheRefresh( StopInterface& stop );
    void RunSystemStatusSave( StopInterface& stop );
    void UpdatePreviewSensors( StopInterface& stop );
    void RunSavedActionCacheRefresh( StopInterface& stop );
    void RunActionHistoryCacheRefresh( StopInterface& stop );
    void RunRequestCacheCleanup( StopInterface& stop );

    // The "SOAP Server" and "SOAP Timing" records, and the commands' processing times.
    void GetDiagnostics( ServerDiagnosticData& data );
    void GetTimingDiagnostics( ServerDiagnosticData& data );
    void AddProcessingTimeMetric( std::string const& name, unsigned milliseconds );
    // The records of the whole server's state; none is written yet.
    void GetVerboseDiagnostics( std::vector<ServerDiagnosticData>& records );

private:
    void InitializeSSL();
    SOAPHandler* NewHandler();
    void DeleteHandler( SOAPHandler* handler );

    Clock& m_clock;
    ThreadModel& m_threadModel;
    AppConfig& m_appConfig;
    DatabaseConnectionPool& m_databasePool;
    DatabaseConnectionPool& m_archiveDatabasePool;
    SQLStringHashes& m_stringHashes;
    Network& m_network;
    NetworkConfig& m_networkConfig;
    StopEvent& m_stopEvent;
    SocketAddress m_listenAddress;
    SocketAddress m_listenAddressIPv6;
    ConnectionAcceptingPump& m_acceptingPump;
    ConnectionAcceptingPump& m_acceptingPumpIPv6;
    StreamPumpFactory& m_streamPumpFactory;
    SettingsCache& m_settingsCache;

    Owned<Mutex*, DisposeByDeleting> m_acceptMutex;
    Owned<Mutex*, DisposeByDeleting> m_factoryMutex;
    std::atomic<std::uint32_t> m_inactivityTimeoutSeconds{ 60 };
    UnixInterlockedListOfPtrs<SOAPHandler> m_readyHandlers;
    UnixInterlockedListOfPtrs<SOAPHandler> m_activeHandlers;
    std::atomic<std::uint32_t> m_stopped{ 0 };
    Pseudorandomizer m_random;
    bool m_useIPv6;
    ConcurrentJobQueue m_jobQueue;
    std::shared_ptr<SSLContext> m_clientAuthSSLContext;
    std::shared_ptr<SSLContext> m_sslContext;
    bool m_useSSL;
    SOAPAuthenticator m_authenticator;
    APIFileRequestHandler m_fileRequestHandler;
    bool m_useCompression;
    Owned<ReadWriteLock*, DisposeByDeleting> m_infoPageLock;
    std::string m_infoPagePath;
    std::string m_version;
    std::atomic<std::uint32_t> m_running{ 0 };
    std::atomic<std::uint32_t> m_cleaningHandlers{ 0 };
    std::atomic<std::uint64_t> m_maxSOAPResponseSize;
    std::atomic<std::uint64_t> m_handlerTimeoutMinutes{ 60 };
    AbsoluteTime m_lastResetTime;
    std::set<std::string> m_allowedOrigins;
    std::string m_allowedAccessControlHeaders;
    Owned<ReadWriteLock*, DisposeByDeleting> m_addressLock;
    std::uint32_t m_listenPort = 4294967295u;
    std::string m_hostname;
    Owned<ReadWriteLock*, DisposeByDeleting> m_defaultHeadersLock;
    HTTPHeaders m_defaultHeaders;
    SOAPURLMap m_urlMap;
    BruteForceLock m_bruteForceLock;
    std::atomic<std::uint32_t> m_handlerCount{ 0 };
    std::atomic<std::uint64_t> m_refusedConnections{ 0 };
    // 0 clear, 1 raised, 2 raised and sticky.
    std::atomic<int> m_errorFlagForTesting{ 0 };

    // --- TLS and the client-certificate rule: their own members below this line. ---

    std::vector<SocketAddress> BuildClientAuthExemptAddresses();

    Owned<PrivateKey*, DisposeByDeleting> m_privateKey;
    std::string m_certificatePath;
    std::string m_cipherSuite;
    bool m_honorCipherOrder;
    std::shared_ptr<CertificateCollection> m_serverCertificates;
    std::shared_ptr<CertificateCollection> m_clientAuthCertificates;
    // Guarded by m_addressLock; built once, by the first connection that asks.
    std::vector<SocketAddress> m_clientAuthExemptAddresses;
    std::atomic<std::uint32_t> m_clientAuthExemptLoaded{ 0 };
    std::function<std::vector<SocketAddress>()> m_moduleServerAddresses;

    // --- Caches, request cache, plug-ins and diagnostics: their own members below this line. ---

    void RegisterDiagnostics();
    // In the order in which they start and stop.
    std::vector<SOAPCacheRefresher*> SelfRefreshingCaches();

    ServerDiagnostics& m_serverDiagnostics;
    ModuleServerConfig m_moduleServerConfig;
    SOAPMetadataCache m_metadataCache;
    SOAPPackageCache m_packageCache;
    SOAPSensorCache m_sensorCache;
    SOAPGroupDataCache m_groupDataCache;
    SOAPUserCache m_userCache;
    SOAPActionHistoryCache m_actionHistoryCache;
    SOAPQuestionHistoryCache m_questionHistoryCache;
    SOAPActiveQuestionCache m_activeQuestionCache;
    SOAPRequestCache m_requestCache;
    SOAPSystemStatusCache m_systemStatusCache;
    SOAPSavedActionCache m_savedActionCache;
    SOAPPluginCache m_pluginCache;
    SOAPPluginScheduler m_pluginScheduler;
    Owned<ReadWriteLock*, DisposeByDeleting> m_processingTimesLock;
    std::map<std::string, std::vector<std::uint32_t>> m_processingTimes;
    SOAPConfig const m_soapConfig;
    SOAPFileUploadManager m_fileUploadManager;
};
