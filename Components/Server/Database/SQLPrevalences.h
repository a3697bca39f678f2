// SQLPrevalences.h - the store of the prevalence estimates agents report.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Messages/Evidence.h"

class Clock;
class DatabaseConnectionPool;
class MessageEndpoint;
class SAConnection;
class ServerDiagnosticData;
class StopInterface;
class ThreadModel;

template <typename Item>
class BatchWriteQueue;

// Stores each event's counts of computers with and without it through the procedure
// insert_or_update_stats. The handler runs on the network's worker threads and only queues the
// counts; a writer stores them in batches, one transaction each, on a pooled connector, so a
// batch is stored whole or not at all. A report with no counts has no prevalence: it is logged
// and not stored. When the queue is full a report is dropped and counted.
//
// The writer runs on a thread of its own between StartPrevalenceWriter and StopPrevalenceWriter;
// WritePrevalencesNow writes on the caller's thread.
class SQLPrevalences {
public:
    // Reports queued at most; about 40 bytes each.
    static constexpr std::uint32_t QueueCapacity = 65536;
    // Reports stored in one transaction at most.
    static constexpr std::size_t BatchSize = 1000;

    // The clock, thread model and stop interface are not kept.
    SQLPrevalences( Clock& clock,
                    ThreadModel& threadModel,
                    DatabaseConnectionPool& pool,
                    StopInterface& stop );

    // Stops the writer, which stores what is queued first.
    virtual ~SQLPrevalences();

    SQLPrevalences( SQLPrevalences const& ) = delete;
    SQLPrevalences& operator=( SQLPrevalences const& ) = delete;

    // Logs the report at level 30 and queues its counts. Never touches the database and never
    // throws for a full queue. The endpoint and stop are not used.
    virtual void PrevalenceHandler( Message<Prevalence> const& message,
                                    MessageEndpoint& endpoint,
                                    StopInterface* stop );

    // One call of the procedure; hashes and counts bound as the signed form of their 32 bits.
    static void AddPrevalenceStats( SAConnection& connection,
                                    unsigned a,
                                    unsigned b,
                                    EventID& event );

    void StartPrevalenceWriter();

    // Waits for the writer to store what is queued and end.
    void StopPrevalenceWriter();

    // Stores, on the calling thread, what is queued now; returns how many reports it took.
    std::size_t WritePrevalencesNow();

    // "PrevalencesQueued", "PrevalencesDropped" (queue full), "PrevalencesStored" and
    // "PrevalencesNotStored" (their batch failed).
    void GetDiagnostics( ServerDiagnosticData& data ) const;

protected:
    DatabaseConnectionPool& m_pool;

private:
    struct Counts {
        EventID event;
        std::uint32_t a;
        std::uint32_t b;
    };

    // On the writer: the latest report of each event, in one transaction.
    void WriteBatch( std::vector<Counts>& batch );

    std::unique_ptr<BatchWriteQueue<Counts>> m_queue;
    std::atomic<std::uint64_t> m_stored{ 0 };
    std::atomic<std::uint64_t> m_notStored{ 0 };
};
