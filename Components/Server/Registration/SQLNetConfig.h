// SQLNetConfig.h - the registration service: network configuration loaded from the database and
// the replies to agents and hubs.

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Messages/HubMessages.h"
#include "Messages/ReportMessages.h"
#include "Messages/RingMessages.h"
#include "Messages/SensorHashSet.h"
#include "Server/Database/ReceivedMessages.h"

class AppConfig;
class AuthenticatedBlock;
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
