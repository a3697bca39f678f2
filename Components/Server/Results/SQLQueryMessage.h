// SQLQueryMessage.h - the server's store of questions and their result caches.

#pragma once

#include <string>

#include "Messages/QueryMessage.h"
#include "Server/Database/ReceivedMessages.h"

class Clock;
class ConnectionFactory;
class DatabaseConnectionPool;
class MessageEndpoint;
class Network;
class ServerDiagnosticData;
class ServerSensorStats;
class StopInterface;
class ThreadModel;

// Takes the answers of query messages into the result caches. So far the handler only records
// the messages it is given.
class SQLQueryMessage {
public:
    SQLQueryMessage( Clock& clock,
                     ThreadModel& threadModel,
                     Network& network,
                     DatabaseConnectionPool& pool,
                     std::string const& configFolder,
                     StopInterface& stop,
                     ConnectionFactory& connectionFactory,
                     ServerSensorStats& sensorStats );

    virtual ~SQLQueryMessage();

    SQLQueryMessage( SQLQueryMessage const& ) = delete;
    SQLQueryMessage& operator=( SQLQueryMessage const& ) = delete;

    void QueryMessageHandler( QueryMessage const& message, MessageEndpoint& endpoint, StopInterface* stop );

    void GetDiagnostics( ServerDiagnosticData& data );

    std::vector<QueryMessage> ReceivedQueryMessagesForTesting() const { return m_received.Get(); }

private:
    ReceivedMessages<QueryMessage> m_received;
};
