// SQLReportLog.h - the server's log of the texts agents report.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Messages/ReportMessages.h"
#include "Network/ClientAddress.h"
#include "Network/SocketAddress.h"
#include "Runtime/MonotonicTime.h"

class Clock;
class DatabaseConnectionPool;
class MessageEndpoint;
class Network;
class ServerDiagnosticData;
class StopInterface;
class ThreadModel;

template <typename Item>
class BatchWriteQueue;

// Writes the texts agents send into the general log at level 0, under the line
// "Log ReportLogMessage from Client " and the address the agent declares. Agents are not trusted
// with the log: a text is cut to MaxTextBytes (at a character boundary, its length in all noted),
// its control characters, backslashes and quotes are escaped so that it stays on its one line,
// and each connecting address (port aside) gets at most LinesPerPeriod lines a period; what
// exceeds that is counted and noted when the period ends.
//
// The handler runs on the network's worker threads and only queues the text; a writer logs the
// queued texts, on a thread of its own between StartReportLogWriter and StopReportLogWriter or on
// the caller's thread in WriteReportLogsNow. Periods are read from the clock given.
class SQLReportLog {
public:
    static constexpr std::size_t MaxTextBytes = 4096;
    static constexpr unsigned LinesPerPeriod = 10;
    static constexpr unsigned PeriodSeconds = 60;
    static constexpr std::uint32_t QueueCapacity = 4096;
    // Addresses whose rate is kept at once; texts from further addresses within the period are
    // not logged, only counted, so that many senders cannot grow the table without bound.
    static constexpr std::size_t MaxTrackedAddresses = 16384;

    SQLReportLog( Clock& clock,
                  ThreadModel& threadModel,
                  Network& network,
                  DatabaseConnectionPool& pool,
                  StopInterface& stop,
                  std::size_t maxTrackedAddresses = MaxTrackedAddresses );

    // Stops the writer, which logs what is queued first.
    virtual ~SQLReportLog();

    SQLReportLog( SQLReportLog const& ) = delete;
    SQLReportLog& operator=( SQLReportLog const& ) = delete;

    // Queues the text, cut to its most; never throws for a full queue. The stop is not used.
    virtual void ReportLogHandler( ReportLogMessage const& message,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop );

    void StartReportLogWriter();

    // Waits for the writer to log what is queued and end.
    void StopReportLogWriter();

    // Logs, on the calling thread, what is queued now; returns how many texts it took.
    std::size_t WriteReportLogsNow();

    // "ReportLogsQueued", "ReportLogsDropped" (queue full) and "ReportLogsSuppressed" (over the
    // rate of their address, or from an address beyond those tracked).
    void GetDiagnostics( ServerDiagnosticData& data ) const;

protected:
    Network& m_network;
    DatabaseConnectionPool& m_pool;

private:
    struct Line {
        // Where the connection came from, the port cleared: what the rate is kept by.
        SocketAddress peer;
        // What the agent declares itself to be.
        ClientAddress declared;
        std::string text;
        // The length of the text as sent.
        std::size_t length;
    };

    struct Period {
        MonotonicTime start;
        unsigned logged = 0;
        std::uint64_t suppressed = 0;
    };

    // On the writer.
    void WriteBatch( std::vector<Line>& batch );

    // On the writer: notes and forgets the periods that ended by now.
    void EndPeriods( MonotonicTime now );

    Clock& m_clock;
    std::unique_ptr<BatchWriteQueue<Line>> m_queue;
    // The writer's own, by connecting address.
    std::map<SocketAddress, Period> m_periods;
    std::size_t const m_maxTrackedAddresses;
    // Whether the full table was noted since a period last ended; the writer's own.
    bool m_fullNoted = false;
    std::atomic<std::uint64_t> m_suppressed{ 0 };
};
