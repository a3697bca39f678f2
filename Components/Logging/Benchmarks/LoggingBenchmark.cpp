// LoggingBenchmark.cpp - disabled statements, buffered throughput from several threads and the
// serialising thread's disk rate with rolling, against spdlog as the baseline.

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Foundation/LogStream.h"
#include "Logging/BufferedLogOutput.h"
#include "Logging/LogConfig.h"
#include "Runtime/Posix/ThreadModel.h"

namespace fs = boost::filesystem;

// Counts allocations, to show that a disabled statement makes none.
namespace {
std::atomic<unsigned long> g_allocations{ 0 };
}  // namespace

[[gnu::noinline]] void* operator new( std::size_t size ) {
    g_allocations.fetch_add( 1, std::memory_order_relaxed );
    if ( void* p = std::malloc( size ? size : 1 ) ) {
        return p;
    }
    throw std::bad_alloc();
}

// Kept out of line: inlined, g++ would take the free for a mismatch with the counted new.
[[gnu::noinline]] void operator delete( void* p ) noexcept {
    std::free( p );
}

[[gnu::noinline]] void operator delete( void* p, std::size_t ) noexcept {
    std::free( p );
}

namespace {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = ( fs::temp_directory_path() / "korvel-log-bench-XXXXXX" ).string();
        if ( mkdtemp( pattern.data() ) == nullptr ) {
            std::abort();
        }
        path = pattern;
    }

    ~TempFolder() {
        boost::system::error_code ignored;
        fs::remove_all( path, ignored );
    }

    fs::path path;
};

class BenchConfig : public LogConfigWithDefaults {
public:
    explicit BenchConfig( std::string const& folder ) : m_folder( folder ) {}

    std::string GetLogFolderPath() const override { return m_folder; }

    unsigned GetLogRollCount() const override { return rollCount; }

    unsigned GetLogRollZipCount() const override { return rollZipCount; }

    unsigned GetLogFileSizeInBytes() const override { return sizeInBytes; }

    unsigned GetLogFileSizeInMessages() const override { return 0; }

    unsigned GetNamedLogRollCount( LogName ) const override { return rollCount; }

    unsigned GetNamedLogRollZipCount( LogName ) const override { return rollZipCount; }

    unsigned GetNamedLogFileSizeInBytes( LogName ) const override { return sizeInBytes; }

    unsigned GetNamedLogFileSizeInMessages( LogName ) const override { return 0; }

    unsigned GetLogVerbosityLevel() const override { return 100; }

    unsigned rollCount = 9;
    unsigned rollZipCount = 10;
    unsigned sizeInBytes = 0;

private:
    std::string m_folder;
};

// With the words and numbers below, statements of 100 bytes (101 from threads 10 to 15).
std::string const PADDING( 74, '.' );

std::uint64_t Count( fs::path const& folder, char const* suffix ) {
    std::uint64_t n = 0;
    for ( auto const& entry : fs::directory_iterator( folder ) ) {
        std::string const name = entry.path().filename().string();
        n += name.size() >= std::strlen( suffix ) &&
             name.compare( name.size() - std::strlen( suffix ), std::string::npos, suffix ) == 0;
    }
    return n;
}

// ---- Disabled statements --------------------------------------------------------------------

void BM_DisabledStatement( benchmark::State& state ) {
    SetDynamicLogThreshold( 1 );
    std::string const text = "text";
    unsigned i = 0;
    unsigned long const before = g_allocations.load();
    for ( auto _ : state ) {
        KORVEL_LOG( 40, "value " << ++i << text );
        benchmark::ClobberMemory();
    }
    state.counters["allocs/statement"] = benchmark::Counter(
        double( g_allocations.load() - before ) / double( state.iterations() ) );
}

BENCHMARK( BM_DisabledStatement );

void BM_SpdlogDisabledStatement( benchmark::State& state ) {
    TempFolder folder;
    auto logger = spdlog::basic_logger_mt( "disabled", ( folder.path / "spd.txt" ).string() );
    logger->set_level( spdlog::level::info );
    std::string const text = "text";
    unsigned i = 0;
    unsigned long const before = g_allocations.load();
    for ( auto _ : state ) {
        logger->debug( "value {}{}", ++i, text );
        benchmark::ClobberMemory();
    }
    state.counters["allocs/statement"] = benchmark::Counter(
        double( g_allocations.load() - before ) / double( state.iterations() ) );
    spdlog::drop( "disabled" );
}

BENCHMARK( BM_SpdlogDisabledStatement );

// ---- Enabled statements from several threads, end to end ------------------------------------
//
// One iteration: every thread writes its share of the statements, then the output is destroyed,
// which writes what is still queued. The time is the real time of all of it, so the rate is what
// reaches the file; "writers/s" is the rate at which the writing threads were done.

constexpr unsigned STATEMENTS = 400000;

void BM_BufferedOutput( benchmark::State& state ) {
    unsigned const threads = static_cast<unsigned>( state.range( 0 ) );
    Posix::ThreadModel threadModel;
    double writerSeconds = 0;
    std::uint64_t dropped = 0;
    for ( auto _ : state ) {
        TempFolder folder;
        BenchConfig config( folder.path.string() );
        SetDynamicLogThreshold( 50 );
        auto start = std::chrono::steady_clock::now();
        {
            ScopedBufferedLogOutput output( threadModel, config );
            output.GetOutput().SetBufferSize( STATEMENTS );
            std::vector<std::thread> writers;
            for ( unsigned t = 0; t < threads; ++t ) {
                writers.emplace_back( [t, threads] {
                    for ( unsigned i = 0; i < STATEMENTS / threads; ++i ) {
                        KORVEL_LOG( 40, "worker " << t << " message " << 1000000 + i << " "
                                                  << PADDING << std::endl );
                    }
                } );
            }
            for ( auto& writer : writers ) {
                writer.join();
            }
            writerSeconds +=
                std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
            dropped += output.GetOutput().GetDroppedTotal();
        }
        SetDynamicLogThreshold( 1 );
    }
    state.SetItemsProcessed( state.iterations() * STATEMENTS );
    state.counters["writers/s"] =
        benchmark::Counter( double( state.iterations() * STATEMENTS ) / writerSeconds );
    state.counters["dropped"] = benchmark::Counter( double( dropped ) );
}

BENCHMARK( BM_BufferedOutput )
    ->Arg( 1 )
    ->Arg( 4 )
    ->Arg( 16 )
    ->UseRealTime()
    ->Unit( benchmark::kMillisecond )
    ->Iterations( 5 );

void BM_SpdlogAsync( benchmark::State& state ) {
    unsigned const threads = static_cast<unsigned>( state.range( 0 ) );
    double writerSeconds = 0;
    for ( auto _ : state ) {
        TempFolder folder;
        auto start = std::chrono::steady_clock::now();
        {
            // The default asynchronous set-up: a queue of 8192 messages, one worker, writers block
            // when it is full.
            spdlog::init_thread_pool( 8192, 1 );
            auto logger = spdlog::basic_logger_mt<spdlog::async_factory>(
                "async", ( folder.path / "spd.txt" ).string() );
            std::vector<std::thread> writers;
            for ( unsigned t = 0; t < threads; ++t ) {
                writers.emplace_back( [t, threads, &logger] {
                    for ( unsigned i = 0; i < STATEMENTS / threads; ++i ) {
                        logger->info( "worker {} message {} {}", t, 1000000 + i, PADDING );
                    }
                } );
            }
            for ( auto& writer : writers ) {
                writer.join();
            }
            writerSeconds +=
                std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
            logger.reset();
            // Dropping the logger and its pool waits until the queue is written.
            spdlog::shutdown();
        }
    }
    state.SetItemsProcessed( state.iterations() * STATEMENTS );
    state.counters["writers/s"] =
        benchmark::Counter( double( state.iterations() * STATEMENTS ) / writerSeconds );
}

BENCHMARK( BM_SpdlogAsync )
    ->Arg( 1 )
    ->Arg( 4 )
    ->Arg( 16 )
    ->UseRealTime()
    ->Unit( benchmark::kMillisecond )
    ->Iterations( 5 );

// ---- The serialising thread's disk rate with 1 MiB rolls, zipping included ------------------
//
// One writer offers statements faster than the serialising thread can write them, against a
// bound of 8192 waiting statements: the thread is never idle, every pass carries at most about
// 1.1 MB, so files roll at 1 MiB as configured, and what the writer offers beyond the bound is
// dropped. The rate is of the lines that reached the files. Every roll is kept, so the counters
// show how many happened.

constexpr unsigned OFFERED = 5000000;

void BM_SerialisingThreadRolling( benchmark::State& state ) {
    Posix::ThreadModel threadModel;
    std::uint64_t written = 0;
    std::uint64_t rolls = 0;
    std::uint64_t zips = 0;
    for ( auto _ : state ) {
        TempFolder folder;
        BenchConfig config( folder.path.string() );
        config.sizeInBytes = 1048576;
        // Nine plain rolls as by default, but every zipped roll kept so that they can be counted.
        config.rollZipCount = 100000;
        SetDynamicLogThreshold( 50 );
        {
            ScopedBufferedLogOutput output( threadModel, config );
            output.GetOutput().SetBufferSize( 8192 );
            for ( unsigned i = 0; i < OFFERED; ++i ) {
                KORVEL_LOG( 40, "worker " << 0 << " message " << 1000000 + i << " " << PADDING
                                          << std::endl );
            }
            written += OFFERED - output.GetOutput().GetDroppedTotal();
        }
        SetDynamicLogThreshold( 1 );
        state.PauseTiming();
        std::uint64_t const zipped = Count( folder.path, ".zip" );
        zips += zipped;
        // Plain rolled files, without the current one.
        rolls += zipped + Count( folder.path, ".txt" ) - fs::exists( folder.path / "log0.txt" );
        state.ResumeTiming();
    }
    state.SetItemsProcessed( written );
    // With the 37-byte prefix of an unnamed thread.
    state.SetBytesProcessed( written * ( 100 + 37 ) );
    double const iterations = double( state.iterations() );
    state.counters["written"] = benchmark::Counter( double( written ) / iterations );
    state.counters["rolls"] = benchmark::Counter( double( rolls ) / iterations );
    state.counters["zips"] = benchmark::Counter( double( zips ) / iterations );
}

BENCHMARK( BM_SerialisingThreadRolling )
    ->UseRealTime()
    ->Unit( benchmark::kMillisecond )
    ->Iterations( 3 );

}  // namespace
