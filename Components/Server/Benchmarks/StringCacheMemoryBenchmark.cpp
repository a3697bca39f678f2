// StringCacheMemoryBenchmark.cpp - resident memory per answer string a sensor's string cache
// holds, against the cache's own size estimate of it, with a plain hash map from hash to text
// holding the same texts as the baseline.

#include <malloc.h>

#include <memory>
#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "Client/Questions/HashedString.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Benchmarks/ResidentMemory.h"
#include "Server/Strings/PerSensorStringCache.h"

namespace {

// Texts of 30 to 40 bytes, as most sensor answers are.
std::string Text( unsigned i ) {
    return "answer " + std::to_string( i ) + " of the sensor's values";
}

std::size_t SettledResidentBytes() {
    malloc_trim( 0 );
    return ResidentMemoryBytes();
}

void Report( benchmark::State& state, std::size_t before, std::size_t after, unsigned strings ) {
    state.counters["rss_bytes_per_string"] = double( after - before ) / strings;
}

void BM_HashMapOfTextsMemory( benchmark::State& state ) {
    unsigned const strings = static_cast<unsigned>( state.range( 0 ) );
    for ( auto _ : state ) {
        std::size_t const before = SettledResidentBytes();
        auto texts = std::make_unique<std::unordered_map<std::uint32_t, std::string>>();
        for ( unsigned i = 0; i < strings; ++i ) {
            std::string text = Text( i );
            texts->emplace( HashedString::Hash( text ), std::move( text ) );
        }
        std::size_t const after = SettledResidentBytes();
        Report( state, before, after, strings );
        benchmark::DoNotOptimize( texts );
    }
}

void BM_StringCacheMemory( benchmark::State& state ) {
    unsigned const strings = static_cast<unsigned>( state.range( 0 ) );
    Posix::ThreadModel threads;
    SimulatedClock clock;
    for ( auto _ : state ) {
        std::size_t const before = SettledResidentBytes();
        auto cache = std::make_unique<PerSensorStringCache>( threads, "", clock, 1 );
        for ( unsigned i = 0; i < strings; ++i ) {
            StringRow row;
            row.text = Text( i );
            row.how = HashedString::Hash( row.text );
            cache->AddString( row );
            // The flush job's pace: a batch of reports at a time.
            if ( i % 20000 == 19999 ) {
                cache->DoFlushAndSwap();
            }
        }
        cache->DoFlushAndSwap();
        std::size_t const after = SettledResidentBytes();
        Report( state, before, after, strings );
        double const estimate = double( cache->GetLoadedStringBytes() ) / strings;
        state.counters["estimate_bytes_per_string"] = estimate;
        state.counters["rss_over_estimate"] = double( after - before ) / strings / estimate;
        benchmark::DoNotOptimize( cache );
    }
}

}  // namespace

BENCHMARK( BM_HashMapOfTextsMemory )->Arg( 200000 )->Iterations( 1 )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_StringCacheMemory )->Arg( 200000 )->Iterations( 1 )->Unit( benchmark::kMillisecond );
