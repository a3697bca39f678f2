// SQLNetConfig.h - the registration service: network configuration loaded from the database and
// the replies to agents and hubs.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Owned.h"
#include "Foundation/Miscellany.h"
#include "Foundation/Potential.h"
#include "Foundation/SortedVector.h"
#include "Messages/ContentMessages.h"
#include "Messages/LabeledBlock.h"
#include "Messages/HubMessages.h"
#include "Messages/ReportMessages.h"
#include "Messages/RingMessages.h"
#include "Messages/SensorHashSet.h"
#include "Runtime/AbsoluteTime.h"
#include "Server/Database/ReceivedMessages.h"
#include "Server/FileChunks/LastConnectData.h"
#include "Topology/MessageSender.h"

class AppConfig;
class Clock;
class ConnectionFactory;
class DatabaseConnectionPool;
class MessageEndpoint;
class Mutex;
class Network;
class NetworkConfig;
class SQLControlMessagePusher;
class SQLQueryMessage;
class SQLStringHashes;
class ServerDiagnosticData;
class ServerDiagnostics;
class ServerSensorStats;
class SOAPSystemStatusCache;
template <typename T>
class UnixInterlockedListOfPtrs;
class StopInterface;
class ThreadModel;

// Keeps references to the pusher, the query-message store and the string hashes of the same
// facade; the query-message store is built after this object, so the constructor only keeps the
// reference. So far the handlers only record the messages they are given.
class SQLNetConfig {
public:
    SQLNetConfig( Clock& clock,
                  ThreadModel& threadModel,
                  AppConfig const& appConfig,
                  Network& network,
                  NetworkConfig& networkConfig,
                  SQLControlMessagePusher& pusher,
                  SQLQueryMessage& queryMessage,
                  SQLStringHashes& stringHashes,
                  DatabaseConnectionPool& pool,
                  StopInterface& stop,
                  unsigned seedWord,
                  std::string const& configFolder,
                  unsigned threadCount,
                  ServerDiagnostics& diagnostics,
                  ConnectionFactory& connectionFactory,
                  ServerSensorStats& sensorStats );

    virtual ~SQLNetConfig();

    SQLNetConfig( SQLNetConfig const& ) = delete;
    SQLNetConfig& operator=( SQLNetConfig const& ) = delete;

    virtual void RequestNetConfigHandler( RequestNetConfigMessage const& message,
                                          MessageEndpoint& endpoint,
                                          StopInterface* stop );

    virtual void LastReportHandler( LastReportMessage const& message,
                                    MessageEndpoint& endpoint,
                                    StopInterface* stop );

    virtual void HubGetRegistrationDataHandler( HubGetRegistrationDataMessage const& message,
                                                MessageEndpoint& endpoint,
                                                StopInterface* stop );

    virtual void HubSendZoneServerDataHandler( HubSendZoneServerDataMessage const& message,
                                               MessageEndpoint& endpoint,
                                               StopInterface* stop );

    void GetDiagnostics( ServerDiagnosticData& data );

    // The last-contact sections of the cluster and hub connections.
    void GetDiagnosticsAAIncoming( ServerDiagnosticData& data );
    void GetDiagnosticsAAOutgoing( ServerDiagnosticData& data );
    void GetDiagnosticsHub( ServerDiagnosticData& data );
    void GetDiagnosticsZS( ServerDiagnosticData& data );

    // The job functions the server's run loop starts, each on a thread of its own. Loads from
    // the database are not built yet: each returns at once.
    void RunLoadQuestions( StopInterface& stop );
    void RunLoadActions( StopInterface& stop );
    void RunLoadStringRetries( StopInterface& stop );
    void RunLoadSensors( StopInterface& stop );
    void RunLoadPackages( StopInterface& stop );
    void RunLoadValuesAndSettings( StopInterface& stop );
    void RunUpdateDirtyFlags( StopInterface& stop );
    void RunLoadConfig( StopInterface& stop );
    void RunLoadAutoUpdate( StopInterface& stop );
    void RunWriteDatabaseBuffer( StopInterface& stop );
    // Sends queued last reports to the cluster's other servers; ownServerName is left out.
    void DoSendClusterBatch( std::string ownServerName, StopInterface& stop );

    // Set around network resets and at shutdown so that cluster sends in progress give up.
    bool GetBatchStopFlag() const { return m_batchStopFlag.load() != 0; }

    void SetBatchStopFlag( bool stop ) { m_batchStopFlag.store( stop ? 1 : 0 ); }

    // False, leaving both as they are, until content was given; afterwards fills both with the
    // current server hash message, signed by the pusher's signer, and answers true only when
    // it signed a new one because the content changed since the previous call.
    bool GetNewServerHashMessage( std::pair<ServerHashMessageClear, ServerHashMessageSigned>& message,
                                  AuthenticatedBlock& block );

    // Stands in for the loaded registration data behind the server hash message.
    void SetServerHashContentForTesting( ServerHashMessageSigned const& content );

    std::vector<RequestNetConfigMessage> ReceivedRequestsForTesting() const {
        return m_requests.Get();
    }

    std::vector<LastReportMessage> ReceivedLastReportsForTesting() const {
        return m_lastReports.Get();
    }

    std::vector<HubGetRegistrationDataMessage> ReceivedHubRequestsForTesting() const {
        return m_hubRequests.Get();
    }

    std::vector<HubSendZoneServerDataMessage> ReceivedZoneServerDataForTesting() const {
        return m_zoneServerData.Get();
    }


    // ---- Network configuration, computer identity, last reports and auto-update ----
public:
    // One rebuild of the ring, the registration tunables and the estimate from the status cache.
    void DoLoadConfig( StopInterface& stop );
    // One pass of the auto-update loader.
    void DoLoadAutoUpdate( StopInterface& stop );
    // Drains the reports waiting for the status cache into it.
    void DoWriteDatabaseBuffer( StopInterface& stop );

    // The computer-ID check of a registration: true when the collision reply was sent.
    bool DoBadComputerID( AbsoluteTime now,
                          RequestNetConfigMessage const& request,
                          MessageEndpoint& endpoint,
                          StopInterface* stop,
                          std::string const& label );
    // Queues the registration's last report for the status cache and the cluster; returns the
    // request's host name.
    std::string UpdateWriteDatabaseBuffer( RequestNetConfigMessage const& request,
                                           MessageEndpoint& endpoint,
                                           AbsoluteTime now );
    // A registering agent the network model does not know raises the estimate once per computer
    // ID until the next configuration load recounts (an ID of 0 always counts). Returns the
    // estimate afterwards and passes a raised one on to the model and the API.
    unsigned RaiseEstimateForNewClient( unsigned computerId );

    // The server core hands over its status cache (not owned) once it has made it.
    void SetSystemStatusCache( SOAPSystemStatusCache* cache );

    bool IsConfigLoaded() const { return m_configLoaded.load() != 0; }

    unsigned GetEstimatedNodeCount() const { return m_estimatedNodeCount.load(); }

    // Reports dropped, the oldest first, because their list was over its bound.
    std::uint64_t GetDroppedStatusReportCount() const { return m_droppedStatusReports.load(); }

    std::uint64_t GetDroppedClusterReportCount() const { return m_droppedClusterReports.load(); }

    std::uint32_t GetStatusReportBacklog() const;
    std::uint32_t GetClusterReportBacklog() const;

    // The registration count recorded for a computer ID.
    Potential<unsigned> GetRegistrationCountForTesting( unsigned computerId ) const;
    void SetFirstRegistrationTimeForTesting( AbsoluteTime time );
    unsigned GetLastOldClientTimeForTesting() const { return m_lastOldClientTime.load(); }
    unsigned GetAutoUpdateGenerationForTesting() const { return m_autoUpdateGeneration.load(); }
    // Copies of both auto-update variants under the content lock (SHA-256 first).
    std::pair<AutoUpdateMessageSigned, AutoUpdateMessageSigned> GetAutoUpdateMessagesForTesting()
        const;

protected:
    using RegistrationIndex =
        SortedVector<std::pair<unsigned, unsigned>,
                     CompareFirst<std::pair<unsigned, unsigned>, std::less<unsigned>>>;

    // The status list's bound: twice the estimate, but never below this.
    static constexpr unsigned kMinimumReportBacklog = 1000;

    // The lookup and count update shared by registrations and reports; the collision verdict and
    // the counts it compared.
    struct IdentityCheck {
        bool collision = false;
        unsigned serverCount = 0;
    };
    IdentityCheck CheckComputerID( unsigned computerId,
                                   unsigned registrationCount,
                                   bool fromRegistration,
                                   std::string const& label );
    void QueueReport( UnixInterlockedListOfPtrs<LastReportMessage>& list,
                      LastReportMessage const& report,
                      std::atomic<std::uint64_t>& dropped );
    void SendBadComputerIdReply( MessageEndpoint& endpoint );

    Clock& m_clock;
    Network& m_network;
    NetworkConfig& m_networkConfig;
    MessageSender m_messageSender;
    Owned<Mutex*, DisposeByDeleting> m_stateMutex;
    Owned<ReadWriteLock*, DisposeByDeleting> m_contentLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_registrationLock;
    SOAPSystemStatusCache* m_statusCache = nullptr;
    unsigned m_serverKeyCrc = 0;
    AuthenticatedBlock m_badComputerIdBlock;
    // Under m_stateMutex.
    AbsoluteTime m_firstRegistrationTime;

    // Under m_registrationLock: computer ID to counter index, the counters (raised through
    // std::atomic_ref under the shared side), and the IDs counted into the estimate since the
    // last load.
    RegistrationIndex idToRegIndex;
    std::vector<unsigned> m_regCountVector;
    SortedVector<unsigned> m_countedComputerIds;

    std::atomic<unsigned> m_configLoaded{ 0 };
    std::atomic<unsigned> m_estimatedNodeCount{ 10 };
    // Under m_contentLock.
    unsigned m_registrationAddressCount = 100;
    std::atomic<unsigned> m_computerIdCollisionTolerance{ 0 };
    std::atomic<unsigned> m_manualGroupFullSyncSeconds{ 3600 };
    std::atomic<unsigned> m_stringRetryExpirationMinutes{ 10 };
    std::atomic<unsigned> m_defaultClientBuildVersion{ 0 };
    std::atomic<unsigned> m_includeTempSensorsInServerHash{ 0 };
    // Whole seconds since the start of 2010.
    std::atomic<unsigned> m_lastOldClientTime{ 0 };

    std::unique_ptr<UnixInterlockedListOfPtrs<LastReportMessage>> m_lastReportsForStatus;
    std::unique_ptr<UnixInterlockedListOfPtrs<LastReportMessage>> m_lastReportsForCluster;
    std::atomic<std::uint64_t> m_droppedStatusReports{ 0 };
    std::atomic<std::uint64_t> m_droppedClusterReports{ 0 };

    LastConnectMap m_hubLastConnect;
    LastConnectMap m_clusterOutgoingLastConnect;
    LastConnectMap m_clusterIncomingLastConnect;
    NestedLastConnectMap m_zoneServerLastConnect;

    // Auto-update variants and settings, under m_contentLock.
    std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned> m_autoUpdateMessage;
    AuthenticatedBlock m_autoUpdateBlock;
    bool m_autoUpdateBlockReady = false;
    std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned> m_autoUpdateMessageSha512;
    AuthenticatedBlock m_autoUpdateBlockSha512;
    bool m_autoUpdateBlockSha512Ready = false;
    bool m_autoUpdateEnabled = false;
    bool m_autoDowngradeEnabled = false;
    std::string m_autoUpdateScript;
    std::atomic<unsigned> m_autoUpdateGeneration{ 0 };
    std::atomic<unsigned> m_forceBadVersion{ 0 };
    std::atomic<unsigned> m_autoUpdateLoaded{ 0 };
    // ---- end of network configuration, identity, last reports and auto-update ----

protected:
    SQLControlMessagePusher& m_pusher;
    SQLQueryMessage& m_queryMessage;
    SQLStringHashes& m_stringHashes;

private:
    ReceivedMessages<RequestNetConfigMessage> m_requests;
    ReceivedMessages<LastReportMessage> m_lastReports;
    ReceivedMessages<HubGetRegistrationDataMessage> m_hubRequests;
    ReceivedMessages<HubSendZoneServerDataMessage> m_zoneServerData;
    Owned<Mutex*, DisposeByDeleting> m_serverHashMutex;
    Potential<ServerHashMessageSigned> m_serverHashContent;
    bool m_serverHashChanged = false;
    ServerHashMessage m_serverHash;
    std::unique_ptr<AuthenticatedBlock> m_serverHashBlock;
    std::atomic<unsigned> m_batchStopFlag{ 0 };
};
