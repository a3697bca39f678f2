// IOCPBenchmark.cpp - the completion engine at rest and under single posts: wake-ups a second and
// CPU of an idle engine with 8 workers against 8 threads blocked on an eventfd, and the latency
// from posting an operation to its run against a mutex and condition-variable queue.
//
// The idle figures take 10 s each (KORVEL_IDLE_SECONDS changes that).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Network/Linux/IOCP.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

double IdleSeconds() {
    char const* text = std::getenv( "KORVEL_IDLE_SECONDS" );
    return text != nullptr ? std::atof( text ) : 10.0;
}

// Context switches of every thread of the process but the calling one: each is a wake-up.
std::uint64_t OtherThreadsSwitches() {
    std::uint64_t total = 0;
    pid_t const self = gettid();
    DIR* tasks = ::opendir( "/proc/self/task" );
    while ( dirent const* entry = ::readdir( tasks ) ) {
        if ( entry->d_name[0] == '.' || std::atoi( entry->d_name ) == self ) {
            continue;
        }
        std::ifstream status( std::string( "/proc/self/task/" ) + entry->d_name + "/status" );
        std::string line;
        while ( std::getline( status, line ) ) {
            if ( line.rfind( "voluntary_ctxt_switches:", 0 ) == 0 ||
                 line.rfind( "nonvoluntary_ctxt_switches:", 0 ) == 0 ) {
                total += std::stoull( line.substr( line.find( ':' ) + 1 ) );
            }
        }
    }
    ::closedir( tasks );
    return total;
}

double ProcessCPUSeconds() {
    timespec t{};
    ::clock_gettime( CLOCK_PROCESS_CPUTIME_ID, &t );
    return double( t.tv_sec ) + double( t.tv_nsec ) * 1e-9;
}

// Lets the threads settle, then counts their wake-ups and CPU while the caller's thread sleeps.
void MeasureIdle( benchmark::State& state ) {
    std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
    double const seconds = IdleSeconds();
    for ( auto _ : state ) {
        std::uint64_t const switches = OtherThreadsSwitches();
        double const cpu = ProcessCPUSeconds();
        std::this_thread::sleep_for( std::chrono::duration<double>( seconds ) );
        state.counters["wakeups_per_s"] = double( OtherThreadsSwitches() - switches ) / seconds;
        state.counters["cpu_percent"] = 100.0 * ( ProcessCPUSeconds() - cpu ) / seconds;
    }
}

// The engine as the server configures it on 8 processors.
void ConfigureForEightProcessors( Linux::IOCP& engine ) {
    unsigned const threads = 8;
    unsigned const backEnd = ( threads + 2 ) / 2;
    engine.SetConcurrency( 8, threads, 0, 1000, threads, 100, 1000, backEnd, backEnd );
}

void IdleEngine( benchmark::State& state ) {
    Posix::ThreadModel threadModel;
    Linux::IOCP engine( threadModel, 1 );
    ConfigureForEightProcessors( engine );
    engine.Start();
    MeasureIdle( state );
    engine.Stop();
}

// Baseline: 8 threads blocked in read on one eventfd.
void IdleEventfdQueue( benchmark::State& state ) {
    int const event = ::eventfd( 0, EFD_CLOEXEC | EFD_SEMAPHORE );
    std::vector<std::thread> threads;
    for ( int i = 0; i < 8; ++i ) {
        threads.emplace_back( [event] {
            std::uint64_t value = 0;
            (void)!::read( event, &value, sizeof value );
        } );
    }
    MeasureIdle( state );
    std::uint64_t const release = 8;
    (void)!::write( event, &release, sizeof release );
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    ::close( event );
}

using Clock = std::chrono::steady_clock;

// One operation in flight at a time: the poster stamps it, the worker records the delay.
struct LatencyProbe {
    std::atomic<Clock::rep> posted{ 0 };
    std::atomic<bool> done{ false };
    std::vector<double> microseconds;

    void Ran() {
        microseconds.push_back( double( Clock::now().time_since_epoch().count() - posted.load() ) /
                                1000.0 );
        done.store( true, std::memory_order_release );
    }

    template <typename Post>
    void Measure( benchmark::State& state, Post post ) {
        microseconds.reserve( 200000 );
        for ( auto _ : state ) {
            done.store( false );
            posted.store( Clock::now().time_since_epoch().count() );
            post();
            while ( !done.load( std::memory_order_acquire ) ) {
            }
            // Workers go back to sleep between posts, as they do on a quiet server.
            std::this_thread::sleep_for( std::chrono::microseconds( 50 ) );
        }
        std::sort( microseconds.begin(), microseconds.end() );
        state.counters["p50_us"] = microseconds[microseconds.size() / 2];
        state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    }
};

void EnginePostToRun( benchmark::State& state ) {
    Posix::ThreadModel threadModel;
    Linux::IOCP engine( threadModel, 1 );
    ConfigureForEightProcessors( engine );
    engine.Start();
    LatencyProbe probe;

    struct ProbeOp : IOCPOperation {
        explicit ProbeOp( LatencyProbe& probe ) : probe( probe ) {}

        void Run( IOCPSharedData&, unsigned, unsigned ) override { probe.Ran(); }

        LatencyProbe& probe;
    } op( probe );

    std::shared_ptr<Linux::IOCPSharedData> const shared = engine.GetLinuxSharedData();
    probe.Measure( state, [&] { shared->PostOp( op ); } );
    engine.Stop();
}

// Baseline: 8 workers waiting on one condition variable of a mutex-guarded deque.
void MutexQueuePostToRun( benchmark::State& state ) {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<LatencyProbe*> queue;
    bool stop = false;
    std::vector<std::thread> workers;
    for ( int i = 0; i < 8; ++i ) {
        workers.emplace_back( [&] {
            std::unique_lock<std::mutex> lock( mutex );
            for ( ;; ) {
                posted.wait( lock, [&] { return stop || !queue.empty(); } );
                if ( stop ) {
                    return;
                }
                LatencyProbe* const probe = queue.front();
                queue.pop_front();
                lock.unlock();
                probe->Ran();
                lock.lock();
            }
        } );
    }
    LatencyProbe probe;
    probe.Measure( state, [&] {
        {
            std::lock_guard<std::mutex> lock( mutex );
            queue.push_back( &probe );
        }
        posted.notify_one();
    } );
    {
        std::lock_guard<std::mutex> lock( mutex );
        stop = true;
    }
    posted.notify_all();
    for ( std::thread& worker : workers ) {
        worker.join();
    }
}

}  // namespace

BENCHMARK( IdleEngine )->Iterations( 1 )->Unit( benchmark::kSecond );
BENCHMARK( IdleEventfdQueue )->Iterations( 1 )->Unit( benchmark::kSecond );
BENCHMARK( EnginePostToRun )->Iterations( 20000 )->Unit( benchmark::kMicrosecond );
BENCHMARK( MutexQueuePostToRun )->Iterations( 20000 )->Unit( benchmark::kMicrosecond );
