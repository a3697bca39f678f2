// ConcurrentJobQueueBenchmark.cpp - job throughput and AddJob cost of the job queue against a
// plain mutex and deque pool.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Runtime/Clock.h"
#include "Runtime/ConcurrentJobQueue.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

constexpr int PRODUCERS = 4;
constexpr int JOBS_PER_PRODUCER = 25000;

// The baseline: workers take std::function jobs from a deque under one mutex.
class MutexDequePool {
public:
    explicit MutexDequePool( int workers ) {
        for ( int i = 0; i < workers; ++i ) {
            m_workers.emplace_back( [this] { Work(); } );
        }
    }

    ~MutexDequePool() {
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            m_stopping = true;
        }
        m_available.notify_all();
        for ( auto& worker : m_workers ) {
            worker.join();
        }
    }

    bool AddJob( std::function<void()> job ) {
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            if ( m_jobs.size() >= m_capacity ) {
                return false;
            }
            m_jobs.push_back( std::move( job ) );
        }
        m_available.notify_one();
        return true;
    }

    void SetCapacity( std::size_t capacity ) { m_capacity = capacity; }

private:
    void Work() {
        for ( ;; ) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock( m_mutex );
                m_available.wait( lock, [this] { return m_stopping || !m_jobs.empty(); } );
                if ( m_jobs.empty() ) {
                    return;
                }
                job = std::move( m_jobs.front() );
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_available;
    std::deque<std::function<void()>> m_jobs;
    std::size_t m_capacity = ~std::size_t( 0 );
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

// Four producer threads hand in all their jobs (retrying refusals); the iteration ends when the
// last job has run.
template <typename Pool>
void RunBatch( Pool& pool, std::atomic<long>& done, benchmark::State& state ) {
    long const target = done.load() + long( PRODUCERS ) * JOBS_PER_PRODUCER;
    std::atomic<long> refused{ 0 };
    std::vector<std::thread> producers;
    for ( int p = 0; p < PRODUCERS; ++p ) {
        producers.emplace_back( [&] {
            for ( int i = 0; i < JOBS_PER_PRODUCER; ++i ) {
                while (
                    !pool.AddJob( [&done] { done.fetch_add( 1, std::memory_order_relaxed ); } ) ) {
                    refused.fetch_add( 1, std::memory_order_relaxed );
                    std::this_thread::yield();
                }
            }
        } );
    }
    for ( auto& producer : producers ) {
        producer.join();
    }
    while ( done.load() < target ) {
        std::this_thread::yield();
    }
    state.counters["refusals"] += double( refused.load() );
}

// range(0): workers; range(1): jobs allowed per worker.
void BM_ConcurrentJobQueue_Jobs( benchmark::State& state ) {
    CStandardClock clock;
    Posix::ThreadModel model;
    ConcurrentJobQueue queue( clock, model, "Bench", unsigned( state.range( 0 ) ), 0 );
    queue.SetMaxQueuedJobs( unsigned( state.range( 1 ) ) );
    queue.Start();
    while ( queue.GetCurrentThreadCount() != queue.GetMaxThreadCount() ) {
        std::this_thread::yield();
    }
    std::atomic<long> done{ 0 };
    for ( auto _ : state ) {
        RunBatch( queue, done, state );
    }
    state.SetItemsProcessed( state.iterations() * PRODUCERS * JOBS_PER_PRODUCER );
    state.counters["refusals"] /= double( state.iterations() );
    queue.Stop( 60.0 );
}

void BM_MutexDequePool_Jobs( benchmark::State& state ) {
    MutexDequePool pool( int( state.range( 0 ) ) );
    pool.SetCapacity( std::size_t( state.range( 0 ) * state.range( 1 ) ) );
    std::atomic<long> done{ 0 };
    for ( auto _ : state ) {
        RunBatch( pool, done, state );
    }
    state.SetItemsProcessed( state.iterations() * PRODUCERS * JOBS_PER_PRODUCER );
    state.counters["refusals"] /= double( state.iterations() );
}

void JobArguments( benchmark::internal::Benchmark* b ) {
    for ( int workers : { 2, 3, 4 } ) {
        for ( int perWorker : { 16, 4096 } ) {
            b->Args( { workers, perWorker } );
        }
    }
    b->ArgNames( { "workers", "perWorker" } )->UseRealTime()->Unit( benchmark::kMillisecond );
}

BENCHMARK( BM_ConcurrentJobQueue_Jobs )->Apply( JobArguments );
BENCHMARK( BM_MutexDequePool_Jobs )->Apply( JobArguments );

// The cost of one AddJob from 4 threads at once while 2 workers drain the queue; a full queue
// answers false at once instead of waiting.
struct SharedQueue {
    CStandardClock clock;
    Posix::ThreadModel model;
    ConcurrentJobQueue queue{ clock, model, "Bench", 2, 0 };
};

std::unique_ptr<SharedQueue> g_shared;
std::unique_ptr<MutexDequePool> g_pool;

void BM_ConcurrentJobQueue_AddJob( benchmark::State& state ) {
    if ( state.thread_index() == 0 ) {
        g_shared = std::make_unique<SharedQueue>();
        g_shared->queue.SetMaxQueuedJobs( unsigned( state.range( 0 ) ) );
        g_shared->queue.Start();
        while ( g_shared->queue.GetCurrentThreadCount() != 2 ) {
            std::this_thread::yield();
        }
    }
    long accepted = 0;
    for ( auto _ : state ) {
        accepted += g_shared->queue.AddJob( [] {} ) ? 1 : 0;
    }
    state.counters["accepted"] = benchmark::Counter(
        double( accepted ) / double( state.iterations() ), benchmark::Counter::kAvgThreads );
    if ( state.thread_index() == 0 ) {
        g_shared->queue.Stop( 60.0 );
        g_shared.reset();
    }
}

void BM_MutexDequePool_AddJob( benchmark::State& state ) {
    if ( state.thread_index() == 0 ) {
        g_pool = std::make_unique<MutexDequePool>( 2 );
        g_pool->SetCapacity( std::size_t( 2 * state.range( 0 ) ) );
    }
    long accepted = 0;
    for ( auto _ : state ) {
        accepted += g_pool->AddJob( [] {} ) ? 1 : 0;
    }
    state.counters["accepted"] = benchmark::Counter(
        double( accepted ) / double( state.iterations() ), benchmark::Counter::kAvgThreads );
    if ( state.thread_index() == 0 ) {
        g_pool.reset();
    }
}

BENCHMARK( BM_ConcurrentJobQueue_AddJob )->Arg( 16 )->Arg( 4096 )->Threads( 4 )->UseRealTime();
BENCHMARK( BM_MutexDequePool_AddJob )->Arg( 16 )->Arg( 4096 )->Threads( 4 )->UseRealTime();

}  // namespace
