// StringFlushBenchmark.cpp - a sensor's string cache merging 10,000 new texts into 1,000,000 by
// its flush and swap, against a plain copy of a hash map of the same size, and AddString from 1
// and 8 threads against a bare lock-free push of a heap copy of the row.

#include <memory>
#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "Client/Questions/HashedString.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Strings/StringData.h"

namespace {

constexpr unsigned Held = 1000000;
constexpr unsigned NewPerFlush = 10000;
// Each flush adds its texts for good, so the runs are few: the map grows by 1% a run at most.
constexpr int FlushRuns = 8;
// Rows queued per thread; nothing drains them, so the count bounds the memory.
constexpr int PushesPerThread = 200000;

StringRow Row( unsigned i ) {
    StringRow row;
    row.text = "answer " + std::to_string( i ) + " of the sensor's values";
    row.how = HashedString::Hash( row.text );
    row.what = 1;
    return row;
}

void BM_PlainMapCopy( benchmark::State& state ) {
    std::vector<std::unique_ptr<StringData>> records;
    std::unordered_map<std::uint32_t, StringData*> map;
    for ( unsigned i = 0; i < Held; ++i ) {
        StringRow const row = Row( i );
        records.push_back( std::make_unique<StringData>( row.text, row.how, false, 1 ) );
        map.emplace( row.how, records.back().get() );
    }
    for ( auto _ : state ) {
        // Made and freed as the flush makes its copy and frees the map it replaced.
        std::unordered_map<std::uint32_t, StringData*> copy( map );
        benchmark::DoNotOptimize( copy );
    }
}

void BM_FlushAndSwap( benchmark::State& state ) {
    Posix::ThreadModel threads;
    SimulatedClock clock;
    PerSensorStringCache cache( threads, "", clock, 1 );
    cache.SetDefaultMaxStringsForTesting( 0xFFFFFFFF );
    for ( unsigned i = 0; i < Held; ++i ) {
        StringRow row = Row( i );
        cache.AddString( row );
    }
    cache.DoFlushAndSwap();
    unsigned next = Held;
    for ( auto _ : state ) {
        state.PauseTiming();
        for ( unsigned i = 0; i < NewPerFlush; ++i ) {
            StringRow row = Row( next++ );
            cache.AddString( row );
        }
        state.ResumeTiming();
        cache.DoFlushAndSwap();
    }
    state.counters["strings"] = cache.GetLoadedStringCount();
}

BENCHMARK( BM_PlainMapCopy )->Iterations( FlushRuns )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_FlushAndSwap )->Iterations( FlushRuns )->Unit( benchmark::kMillisecond );

// Shared by the threads of one run: made by thread 0 before the start barrier, freed after the
// end barrier.
std::unique_ptr<UnixInterlockedListOfPtrs<StringRow>> g_list;
std::unique_ptr<Posix::ThreadModel> g_threads;
std::unique_ptr<SimulatedClock> g_clock;
std::unique_ptr<PerSensorStringCache> g_cache;

void BM_LockFreePush( benchmark::State& state ) {
    if ( state.thread_index() == 0 ) {
        g_list = std::make_unique<UnixInterlockedListOfPtrs<StringRow>>();
    }
    StringRow const row = Row( static_cast<unsigned>( state.thread_index() ) );
    for ( auto _ : state ) {
        g_list->Push( Owned<StringRow*, DisposeByDeleting>( new StringRow( row ) ) );
    }
    if ( state.thread_index() == 0 ) {
        g_list.reset();
    }
}

void BM_AddString( benchmark::State& state ) {
    if ( state.thread_index() == 0 ) {
        g_threads = std::make_unique<Posix::ThreadModel>();
        g_clock = std::make_unique<SimulatedClock>();
        g_cache = std::make_unique<PerSensorStringCache>( *g_threads, "", *g_clock, 1 );
        g_cache->SetDefaultMaxStringsForTesting( 0xFFFFFFFF );
    }
    StringRow row = Row( static_cast<unsigned>( state.thread_index() ) );
    for ( auto _ : state ) {
        g_cache->AddString( row );
    }
    if ( state.thread_index() == 0 ) {
        g_cache.reset();
        g_clock.reset();
        g_threads.reset();
    }
}

BENCHMARK( BM_LockFreePush )->Threads( 1 )->Threads( 8 )->Iterations( PushesPerThread )->UseRealTime();
BENCHMARK( BM_AddString )->Threads( 1 )->Threads( 8 )->Iterations( PushesPerThread )->UseRealTime();

}  // namespace
