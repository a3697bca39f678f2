// SQLStringHashes.h - the server's store of answer strings by hash.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Messages/StringHashMessage.h"
#include "Server/Database/ReceivedMessages.h"

class Clock;
class ConnectionFactory;
class DatabaseConnectionPool;
class MessageEndpoint;
class Network;
class ServerDiagnostics;
class StopInterface;
class ThreadModel;

// The answer strings agents report, kept per sensor (the facade passes the flag false). So far the handlers only record the
// messages they are given and the error flags come from what tests set; the per-sensor string
// caches replace both.
class SQLStringHashes {
public:
    SQLStringHashes( Clock& clock,
                     ThreadModel& threadModel,
                     Network& network,
                     DatabaseConnectionPool& pool,
                     std::string const& configFolder,
                     StopInterface& stop,
                     ServerDiagnostics& diagnostics,
                     ConnectionFactory& connectionFactory,
                     bool flag );

    // Without the services a database-backed store needs: for tests of the store's readers.
    explicit SQLStringHashes( ThreadModel& threadModel );

    virtual ~SQLStringHashes();

    SQLStringHashes( SQLStringHashes const& ) = delete;
    SQLStringHashes& operator=( SQLStringHashes const& ) = delete;

    void StringHashHandler( StringHashMessage const& message,
                            MessageEndpoint& endpoint,
                            StopInterface* stop );

    void StringRetryHandler( StringRetryMessageSigned const& message );

    // Whether the answer string of the event (what hash, value hash) is an error text for the
    // computer; throws HashNotFound when the string is not known.
    bool GetErrorFlagByWhatHow( EventID event, std::uint32_t computerID );

    // Makes the string of the event known, as an error text or not.
    void SetErrorFlagForTesting( EventID event, bool isError );

    std::vector<StringHashMessage> ReceivedStringHashesForTesting() const {
        return m_stringHashes.Get();
    }

    std::vector<StringRetryMessageSigned> ReceivedStringRetriesForTesting() const {
        return m_stringRetries.Get();
    }

private:
    Owned<Mutex*, DisposeByDeleting> m_errorFlagsMutex;
    std::map<EventID, bool> m_errorFlags;
    ReceivedMessages<StringHashMessage> m_stringHashes;
    ReceivedMessages<StringRetryMessageSigned> m_stringRetries;
};
