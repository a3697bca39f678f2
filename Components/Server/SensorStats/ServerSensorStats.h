// ServerSensorStats.h - the server's collector of sensor statistics.

#pragma once

#include <vector>

#include "Messages/QueryMessage.h"
#include "Runtime/MutexGuarded.h"
#include "Server/Database/ReceivedMessages.h"

class Clock;
class DatabaseConnectionPool;
class NetworkConfig;
class PrivateKey;
class QueryMessageReceiver;
class ThreadModel;

// One statistics question with the id it is known by.
struct ServerSensorStatsMessage {
    unsigned id = 0;
    QueryMessage message;
};

// Collects the agents' sensor statistics over the primary pool. Nothing is collected yet: the
// responses it is handed are only recorded.
class ServerSensorStats {
public:
    ServerSensorStats( Clock const& clock,
                       ThreadModel& threadModel,
                       DatabaseConnectionPool& pool,
                       PrivateKey const& signingKey,
                       NetworkConfig& networkConfig );

    virtual ~ServerSensorStats();

    ServerSensorStats( ServerSensorStats const& ) = delete;
    ServerSensorStats& operator=( ServerSensorStats const& ) = delete;

    // Queues a copy of a response to the sensor statistics question; any thread.
    void QueueResponse( QueryMessage const& response );

    // The two periodic passes: making the statistics question batch, and processing the
    // responses. Neither does anything yet.
    void PeriodicCreateAndFetchMessages() {}

    void PeriodicProcessResponses() {}

    // The range of ids of the statistics questions still active; 0 while none is.
    unsigned GetLowestActiveID() const { return 0; }

    unsigned GetHighestActiveID() const { return 0; }

    // Hands the receiver every statistics question whose id is above highestSeenId; none yet.
    void SendMessages( unsigned, QueryMessageReceiver& ) const {}

    // The current statistics questions, in the order they are served; none until the batches
    // are made. Any thread.
    virtual std::vector<ServerSensorStatsMessage> GetMessages() const { return *m_messages.Lock(); }

    std::vector<QueryMessage> QueuedResponsesForTesting() const { return m_responses.Get(); }

    // Stands in for the batches GetMessages will answer.
    void SetMessagesForTesting( std::vector<ServerSensorStatsMessage> messages ) {
        *m_messages.Lock() = std::move( messages );
    }

private:
    ReceivedMessages<QueryMessage> m_responses;
    MutexGuarded<std::vector<ServerSensorStatsMessage>> m_messages;
};
