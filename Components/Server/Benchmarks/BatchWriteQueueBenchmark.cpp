// BatchWriteQueueBenchmark.cpp - what a handler pays to hand a prevalence report to the batch
// writer, against a push onto a deque under a mutex and against the lock-free list of owned
// pointers, each with a consumer thread taking what arrives, from one and from four handler
// threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Messages/StringHashMessage.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Server/Database/BatchWriteQueue.h"

namespace {

// What the prevalence handler queues.
struct Counts {
    EventID event;
    std::uint32_t a;
    std::uint32_t b;
};

// The baseline: a deque under a mutex, its consumer woken when the deque was empty.
class MutexDeque {
public:
    MutexDeque() : m_consumer( [this] { Consume(); } ) {}

    void Push( Counts counts ) {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> const lock( m_mutex );
            wasEmpty = m_items.empty();
            m_items.push_back( counts );
        }
        if ( wasEmpty ) {
            m_wake.notify_one();
        }
    }

private:
    [[noreturn]] void Consume() {
        std::deque<Counts> taken;
        for ( ;; ) {
            {
                std::unique_lock<std::mutex> lock( m_mutex );
                m_wake.wait( lock, [this] { return !m_items.empty(); } );
                taken.swap( m_items );
            }
            benchmark::DoNotOptimize( taken.size() );
            taken.clear();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Counts> m_items;
    std::thread m_consumer;
};

// The alternative: the lock-free list of owned pointers, a push waking the consumer only when it
// found the consumer's flag clear, which the consumer clears before each sweep.
class LockFreeList {
public:
    LockFreeList() : m_consumer( [this] { Consume(); } ) {}

    void Push( Counts counts ) {
        m_items.Push( Owned<Counts*, DisposeByDeleting>( new Counts( counts ) ) );
        if ( !m_wakePending.load() && !m_wakePending.exchange( true ) ) {
            std::lock_guard<std::mutex> const lock( m_mutex );
            m_wake.notify_one();
        }
    }

private:
    [[noreturn]] void Consume() {
        for ( ;; ) {
            {
                std::unique_lock<std::mutex> lock( m_mutex );
                m_wake.wait( lock, [this] { return m_wakePending.load(); } );
            }
            m_wakePending.exchange( false );
            for ( Owned<Counts*, DisposeByDeleting> item = m_items.Pop(); item.Get() != nullptr;
                  item = m_items.Pop() ) {
                benchmark::DoNotOptimize( item.Get() );
            }
        }
    }

    UnixInterlockedListOfPtrs<Counts> m_items;
    std::atomic<bool> m_wakePending{ false };
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_consumer;
};

// Each lives for the whole run, its consumer with it; the benchmark's threads share it.
template <typename Queue>
Queue& Shared() {
    static Queue* const queue = new Queue();
    return *queue;
}

template <>
BatchWriteQueue<Counts>& Shared() {
    static Posix::ThreadModel* const threads = new Posix::ThreadModel();
    static BatchWriteQueue<Counts>* const queue = [] {
        // Room enough that no push is dropped: a drop would be the cheap path.
        auto* made = new BatchWriteQueue<Counts>(
            *threads, "Benchmark", 1u << 30, 1000,
            []( std::vector<Counts>& batch ) { benchmark::DoNotOptimize( batch.data() ); } );
        made->Start();
        return made;
    }();
    return *queue;
}

template <typename Queue>
void BM_Push( benchmark::State& state ) {
    Queue& queue = Shared<Queue>();
    std::uint32_t i = 0;
    for ( auto _ : state ) {
        queue.Push( Counts{ EventID{ i, i }, i, 1 } );
        ++i;
    }
    state.SetItemsProcessed( state.iterations() );
}

}  // namespace

// The baseline, the lock-free alternative, and the queue the handlers use.
BENCHMARK_TEMPLATE( BM_Push, MutexDeque )->Threads( 1 )->Threads( 4 )->UseRealTime();
BENCHMARK_TEMPLATE( BM_Push, LockFreeList )->Threads( 1 )->Threads( 4 )->UseRealTime();
BENCHMARK_TEMPLATE( BM_Push, BatchWriteQueue<Counts> )->Threads( 1 )->Threads( 4 )->UseRealTime();
