// SQLPrevalences.h - the store of the prevalence evidence agents report.

#pragma once

#include "Messages/Evidence.h"
#include "Server/Database/ReceivedMessages.h"

class Clock;
class DatabaseConnectionPool;
class MessageEndpoint;
class StopInterface;
class ThreadModel;

// Stores prevalence evidence. So far the handler only records the messages it is given.
class SQLPrevalences {
public:
    SQLPrevalences( Clock& clock, ThreadModel& threadModel, DatabaseConnectionPool& pool, StopInterface& stop );

    virtual ~SQLPrevalences();

    SQLPrevalences( SQLPrevalences const& ) = delete;
    SQLPrevalences& operator=( SQLPrevalences const& ) = delete;

    virtual void PrevalenceHandler( Message<Prevalence> const& message,
                                    MessageEndpoint& endpoint,
                                    StopInterface* stop );

    std::vector<Message<Prevalence>> ReceivedPrevalencesForTesting() const {
        return m_received.Get();
    }

protected:
    DatabaseConnectionPool& m_pool;

private:
    ReceivedMessages<Message<Prevalence>> m_received;
};
