// MainWorkScheduleBenchmark.cpp - the work schedule against a plain locked priority queue, and
// the idle cost of periodic jobs.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Runtime/AdjustableClock.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/PeriodicJobCollection.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

constexpr int kItemsPerIteration = 10000;

// First touches of fresh pages cost microseconds each on a virtual machine and would swamp what
// is measured, and fall unevenly on whichever benchmark grows the heap first. So the heap is
// grown and touched once, and kept: every later allocation reuses touched memory.
struct PrefaultedHeap {
    PrefaultedHeap() {
        // Blocks of up to 32 MiB (the largest threshold glibc accepts) then come from the heap,
        // which is never trimmed.
        mallopt( M_MMAP_THRESHOLD, 32 << 20 );
        mallopt( M_TRIM_THRESHOLD, 1 << 30 );
        std::vector<void*> blocks;
        for ( int i = 0; i < 256; ++i ) {
            blocks.push_back( malloc( 1 << 20 ) );
            memset( blocks.back(), 1, 1 << 20 );
        }
        for ( void* block : blocks ) {
            free( block );
        }
    }
} const prefaultedHeap;

// The baseline: a locked std::priority_queue ordered by priority, then by age (or by time, then
// by age), with a condition variable for its one consumer.
class BaselineQueue {
public:
    struct Item {
        std::function<void()> work;
        double key;
        std::uint64_t sequence;
    };

    void Push( std::function<void()> work, double key ) {
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            m_queue.push( Item{ std::move( work ), key, m_sequence++ } );
        }
        m_available.notify_one();
    }

    // Runs items until one returns with quit set.
    void Run( std::atomic<bool> const& quit ) {
        while ( !quit.load( std::memory_order_relaxed ) ) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> lock( m_mutex );
                m_available.wait( lock, [&] { return !m_queue.empty(); } );
                work = std::move( const_cast<Item&>( m_queue.top() ).work );
                m_queue.pop();
            }
            work();
        }
    }

private:
    struct Later {
        bool operator()( Item const& a, Item const& b ) const {
            return a.key != b.key ? a.key > b.key : a.sequence > b.sequence;
        }
    };

    std::mutex m_mutex;
    std::condition_variable m_available;
    std::priority_queue<Item, std::vector<Item>, Later> m_queue;
    std::uint64_t m_sequence = 0;
};

// Pushes kItemsPerIteration immediate items per iteration from `producers` threads and waits
// until the consumer has run them all.
template <typename PushOne>
void PushAndRun( benchmark::State& state, std::atomic<int>& done, PushOne pushOne ) {
    int const producers = static_cast<int>( state.range( 0 ) );
    int const perProducer = kItemsPerIteration / producers;
    int const total = perProducer * producers;
    for ( auto _ : state ) {
        done.store( 0 );
        std::vector<std::thread> threads;
        for ( int p = 0; p < producers; ++p ) {
            threads.emplace_back( [&, p] {
                for ( int i = 0; i < perProducer; ++i ) {
                    pushOne( static_cast<double>( ( p + i ) % 4 ) );
                }
            } );
        }
        for ( std::thread& thread : threads ) {
            thread.join();
        }
        while ( done.load() != total ) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed( state.iterations() * total );
}

void BM_PushAndRun_MainWorkSchedule( benchmark::State& state ) {
    Posix::ThreadModel model;
    AdjustableClock clock( model );
    MainWorkSchedule schedule( clock, model );
    std::atomic<int> done{ 0 };
    std::thread consumer( [&] { schedule.RunToCompletion(); } );
    PushAndRun( state, done, [&]( double priority ) {
        schedule.Push(
            [&done]( WorkEvent const& ) {
                done.fetch_add( 1, std::memory_order_relaxed );
                return WorkReply();
            },
            priority );
    } );
    PushQuit( schedule );
    consumer.join();
}

void BM_PushAndRun_Baseline( benchmark::State& state ) {
    BaselineQueue queue;
    std::atomic<int> done{ 0 };
    std::atomic<bool> quit{ false };
    std::thread consumer( [&] { queue.Run( quit ); } );
    PushAndRun( state, done, [&]( double priority ) {
        queue.Push( [&done] { done.fetch_add( 1, std::memory_order_relaxed ); }, priority );
    } );
    queue.Push( [&] { quit = true; }, -1 );
    consumer.join();
}

BENCHMARK( BM_PushAndRun_MainWorkSchedule )
    ->Arg( 1 )
    ->Arg( 4 )
    ->UseRealTime()
    ->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_PushAndRun_Baseline )
    ->Arg( 1 )
    ->Arg( 4 )
    ->UseRealTime()
    ->Unit( benchmark::kMicrosecond );

constexpr int kPending = 100000;

// Times an hour or two ahead, so that none falls due during the run.
std::vector<double> TimedOffsets( std::size_t count ) {
    std::mt19937 random( 17 );
    std::uniform_real_distribution<double> hours( 3600, 7200 );
    std::vector<double> offsets( count );
    for ( double& offset : offsets ) {
        offset = hours( random );
    }
    return offsets;
}

// Each iteration inserts one timed item into a schedule that holds 100,000 timed items already.
void BM_InsertTimed_MainWorkSchedule( benchmark::State& state ) {
    Posix::ThreadModel model;
    AdjustableClock clock( model );
    MainWorkSchedule schedule( clock, model );
    MonotonicTime const now = clock.NowMonotonic();
    auto work = []( WorkEvent const& ) { return WorkReply(); };
    for ( double offset : TimedOffsets( kPending ) ) {
        schedule.PushAt( now + TimeDifference( offset ), work, 0 );
    }
    std::vector<double> const offsets =
        TimedOffsets( static_cast<std::size_t>( state.max_iterations ) + 1 );
    std::size_t next = 0;
    for ( auto _ : state ) {
        schedule.PushAt( now + TimeDifference( offsets[next++] ), work, 0 );
    }
    state.SetItemsProcessed( state.iterations() );
}

void BM_InsertTimed_Baseline( benchmark::State& state ) {
    BaselineQueue queue;
    double const now = 0;
    auto work = [] {};
    for ( double offset : TimedOffsets( kPending ) ) {
        queue.Push( work, now + offset );
    }
    std::vector<double> const offsets =
        TimedOffsets( static_cast<std::size_t>( state.max_iterations ) + 1 );
    std::size_t next = 0;
    for ( auto _ : state ) {
        queue.Push( work, now + offsets[next++] );
    }
    state.SetItemsProcessed( state.iterations() );
}

BENCHMARK( BM_InsertTimed_MainWorkSchedule )->Iterations( kPending );
BENCHMARK( BM_InsertTimed_Baseline )->Iterations( kPending );

double ProcessCpuSeconds() {
    timespec t;
    clock_gettime( CLOCK_PROCESS_CPUTIME_ID, &t );
    return static_cast<double>( t.tv_sec ) + static_cast<double>( t.tv_nsec ) * 1e-9;
}

double Since( std::chrono::steady_clock::time_point start ) {
    return std::chrono::duration<double, std::milli>( std::chrono::steady_clock::now() - start )
        .count();
}

// The server's 51 jobs, idle between runs: the CPU they use while polling, and how long
// stopping takes (one job, then all).
void BM_IdlePeriodicJobs( benchmark::State& state ) {
    constexpr int kJobs = 51;
    int const idleSeconds = static_cast<int>( state.range( 0 ) );
    Posix::ThreadModel model;
    AdjustableClock clock( model );
    ManualStopInterface stop;
    for ( auto _ : state ) {
        PeriodicJobCollection jobs( clock, model, stop );
        for ( int i = 0; i < kJobs; ++i ) {
            jobs.NewFixedJob( "job" + std::to_string( i ), 3600, []( StopInterface& ) {} );
        }
        jobs.RefreshAndStartOrCycle( 0, true );
        std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );  // every job has run once

        double const cpuBefore = ProcessCpuSeconds();
        std::this_thread::sleep_for( std::chrono::seconds( idleSeconds ) );
        double const cpuUsed = ProcessCpuSeconds() - cpuBefore;

        auto start = std::chrono::steady_clock::now();
        jobs.FindJob( "job0" )->Stop();
        double const stopOneMs = Since( start );
        start = std::chrono::steady_clock::now();
        jobs.StopAndDeleteAll();
        double const stopAllMs = Since( start );

        state.counters["cpu_percent"] = 100 * cpuUsed / idleSeconds;
        state.counters["stop_one_ms"] = stopOneMs;
        state.counters["stop_all_ms"] = stopAllMs;
    }
}

BENCHMARK( BM_IdlePeriodicJobs )
    ->Arg( 5 )
    ->Iterations( 1 )
    ->UseRealTime()
    ->Unit( benchmark::kMillisecond );

}  // namespace
