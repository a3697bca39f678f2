// SQLDatabaseInterface.h - the database facade: one object made of the stores that handle the
// messages, each message routed to its store.

#pragma once

#include <string>

#include "Messages/AuthenticatedMessageDemultiplexer.h"
#include "Server/Database/DatabaseInterface.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Database/SQLCorrelations.h"
#include "Server/Database/SQLPrevalences.h"
#include "Server/Database/SQLReportLog.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/Strings/HashCollisionQuestions.h"
#include "Server/Strings/SQLStringHashes.h"

class AppConfig;
class ConnectionFactory;
class Network;
class ServerDiagnosticData;
class ServerDiagnostics;
class ServerSensorStats;

// Builds its stores in the order of its bases and hands every message, unchanged, to the store
// that keeps it; a call through a store's own virtual handler takes the same route. It has no
// lock of its own: each store guards itself and borrows its own connectors. It owns the
// hash-collision questions, which join the string store to the result caches.
class SQLDatabaseInterface : public DatabaseInterface,
                             public SQLControlMessagePusher,
                             public SQLStringHashes,
                             public SQLPrevalences,
                             public SQLCorrelations,
                             public SQLReportLog,
                             public SQLNetConfig,
                             public SQLQueryMessage {
public:
    // seedWord and threadCount are passed on to the network configuration.
    SQLDatabaseInterface( Clock& clock,
                          ThreadModel& threadModel,
                          AppConfig const& appConfig,
                          Network& network,
                          NetworkConfig& networkConfig,
                          std::string const& configFolder,
                          PrivateKey& signingKey,
                          PrivateKey& contentSigningKey,
                          DatabaseConnectionPool& pool,
                          StopInterface& stop,
                          unsigned seedWord,
                          unsigned threadCount,
                          ServerDiagnostics& diagnostics,
                          ServerSensorStats& sensorStats,
                          ConnectionFactory& connectionFactory );

    ~SQLDatabaseInterface() override;

    void StringHashHandler( StringHashMessage const& message,
                            MessageEndpoint& endpoint,
                            StopInterface* stop ) override;

    void PrevalenceHandler( Message<Prevalence> const& message,
                            MessageEndpoint& endpoint,
                            StopInterface* stop ) override;

    void ImplicationHandler( Message<Implication> const& message,
                             MessageEndpoint& endpoint,
                             StopInterface* stop ) override;

    void ReportLogHandler( ReportLogMessage const& message,
                           MessageEndpoint& endpoint,
                           StopInterface* stop ) override;

    void RequestNetConfigHandler( RequestNetConfigMessage const& message,
                                  MessageEndpoint& endpoint,
                                  StopInterface* stop ) override;

    void QueryMessageHandler( QueryMessage const& message,
                              MessageEndpoint& endpoint,
                              StopInterface* stop ) override;

    void LastReportHandler( LastReportMessage const& message,
                            MessageEndpoint& endpoint,
                            StopInterface* stop ) override;

    void HubGetRegistrationDataHandler( HubGetRegistrationDataMessage const& message,
                                        MessageEndpoint& endpoint,
                                        StopInterface* stop ) override;

    SQLControlMessagePusher& GetControlMessagePusher() override;

    // Only the signed part reaches the string hashes.
    virtual void StringRetryHandler( StringRetryMessageClear const& clear,
                                     StringRetryMessageSigned const& message,
                                     WithAuthenticatedBlock<MessageDemultiplexerPassThrough> const& context );

    // The threads on which the prevalence and report-log stores write what their handlers queue.
    // Stopping waits for them to write what is queued.
    void StartQueuedWriters();
    void StopQueuedWriters();

    // The network configuration's entries, then the query-message, prevalence and report-log
    // stores'.
    void GetDiagnostics( ServerDiagnosticData& data );

protected:
    // The string store takes forwarded texts from the same peers as the result caches.
    void ClusterPeersChanged( std::set<std::string> const& addresses ) override;

private:
    // The string store's flush asks these about colliding hashes; their answers arrive in the
    // result caches.
    HashCollisionQuestions m_collisionQuestions;
};
