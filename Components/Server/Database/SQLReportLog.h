// SQLReportLog.h - the store of the log texts agents report.

#pragma once

#include "Messages/ReportMessages.h"
#include "Server/Database/ReceivedMessages.h"

class Clock;
class DatabaseConnectionPool;
class MessageEndpoint;
class Network;
class StopInterface;
class ThreadModel;

// Stores report-log messages. So far the handler only records the messages it is given.
class SQLReportLog {
public:
    SQLReportLog( Clock& clock,
                  ThreadModel& threadModel,
                  Network& network,
                  DatabaseConnectionPool& pool,
                  StopInterface& stop );

    virtual ~SQLReportLog();

    SQLReportLog( SQLReportLog const& ) = delete;
    SQLReportLog& operator=( SQLReportLog const& ) = delete;

    virtual void ReportLogHandler( ReportLogMessage const& message,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop );

    std::vector<ReportLogMessage> ReceivedReportLogsForTesting() const { return m_received.Get(); }

protected:
    Network& m_network;
    DatabaseConnectionPool& m_pool;

private:
    ReceivedMessages<ReportLogMessage> m_received;
};
