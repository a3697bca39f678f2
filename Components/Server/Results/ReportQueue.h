// ReportQueue.h - the lock-free queues of reports between the report handler and the jobs that
// fold reports into caches or pass them to the cluster: bounded, and sharing one copy of a report.

#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Messages/QueryMessage.h"

class ReportQueue;

// One copy of a report, held by every queue it was pushed onto (each queue links it through a
// field of its own); the last holder to let go deletes it. The report is not changed while
// shared: a job that must change it copies it.
class QueuedReport {
public:
    static constexpr std::size_t MaxQueues = 2;

    QueuedReport( QueryMessage const& report, std::uint32_t holders )
        : m_report( report ), m_holders( holders ) {}

    QueuedReport( QueuedReport const& ) = delete;
    QueuedReport& operator=( QueuedReport const& ) = delete;

    QueryMessage const& Report() const { return m_report; }

    void Release() {
        if ( m_holders.fetch_sub( 1, std::memory_order_acq_rel ) == 1 ) {
            delete this;
        }
    }

private:
    friend class ReportQueue;

    ~QueuedReport() = default;

    QueryMessage m_report;
    std::atomic<std::uint32_t> m_holders;
    QueuedReport* m_next[MaxQueues] = {};
};

// Pushed to by handlers on many threads without blocking (one compare-and-swap) and emptied
// whole by one exchange, so that flushes may overlap pushes and each other. Agents decide how much arrives, so the count is
// capped: a report that finds the queue full is refused and counted. Handlers check for room
// before they push, so threads racing at the limit may overshoot it by their number.
class ReportQueue {
public:
    // link: which of a report's link fields this queue uses, below QueuedReport::MaxQueues.
    ReportQueue( std::uint32_t limit, std::size_t link ) : m_limit( limit ), m_link( link ) {}

    ~ReportQueue() {
        for ( QueuedReport* report : Flush() ) {
            report->Release();
        }
    }

    ReportQueue( ReportQueue const& ) = delete;
    ReportQueue& operator=( ReportQueue const& ) = delete;

    // False, and counted as dropped, when the queue is full.
    bool HasRoom() {
        if ( m_count.load( std::memory_order_relaxed ) >= m_limit.load( std::memory_order_relaxed ) ) {
            m_dropped.fetch_add( 1, std::memory_order_relaxed );
            return false;
        }
        return true;
    }

    // Takes one of the report's holds. The count rises first, so it never shows fewer reports
    // than the queue holds.
    void Push( QueuedReport* report ) {
        m_count.fetch_add( 1, std::memory_order_relaxed );
        QueuedReport*& next = report->m_next[m_link];
        next = m_head.load( std::memory_order_relaxed );
        while ( !m_head.compare_exchange_weak( next, report, std::memory_order_release,
                                               std::memory_order_relaxed ) ) {
        }
    }

    // Takes every queued report, the newest first; the caller releases each. A report pushed
    // meanwhile waits for the next flush.
    std::vector<QueuedReport*> Flush() {
        QueuedReport* report = m_head.exchange( nullptr, std::memory_order_acquire );
        std::vector<QueuedReport*> taken;
        taken.reserve( m_count.load( std::memory_order_relaxed ) );
        for ( ; report != nullptr; report = report->m_next[m_link] ) {
            taken.push_back( report );
        }
        m_count.fetch_sub( static_cast<std::uint32_t>( taken.size() ), std::memory_order_relaxed );
        return taken;
    }

    std::uint32_t Count() const { return m_count.load( std::memory_order_relaxed ); }

    std::uint64_t Dropped() const { return m_dropped.load( std::memory_order_relaxed ); }

    void SetLimit( std::uint32_t limit ) { m_limit.store( limit, std::memory_order_relaxed ); }

private:
    std::atomic<QueuedReport*> m_head{ nullptr };
    std::atomic<std::uint32_t> m_count{ 0 };
    std::atomic<std::uint32_t> m_limit;
    std::atomic<std::uint64_t> m_dropped{ 0 };
    std::size_t const m_link;
};
