// StringLookupBenchmark.cpp - the text of an answer hash read from a sensor's string cache by
// one and by eight threads, against a plain hash map of the same texts under a shared mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "Client/Questions/HashedString.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Server/Strings/PerSensorStringCache.h"

namespace {

// The flush job's pace while a cache fills: each flush with changes copies the map anew.
unsigned const kFlushEvery = 50000;

std::string AnswerText( unsigned i ) {
    return "answer " + std::to_string( i ) + " of the sensor's values";
}

// The same texts in the cache and in the baseline map, built once per size: building a million
// strings takes longer than measuring them.
struct LookupTexts {
    explicit LookupTexts( unsigned count ) : cache( threads, "", clock, 1 ) {
        cache.SetDefaultMaxStringsForTesting( count + 1 );
        hashes.reserve( count );
        map.reserve( count );
        for ( unsigned i = 0; i < count; ++i ) {
            StringRow row;
            row.text = AnswerText( i );
            row.how = HashedString::Hash( row.text );
            hashes.push_back( row.how );
            map.emplace( row.how, row.text );
            cache.AddString( row );
            if ( i % kFlushEvery == kFlushEvery - 1 ) {
                cache.DoFlushAndSwap();
            }
        }
        cache.DoFlushAndSwap();
    }

    Posix::ThreadModel threads;
    CStandardClock clock;
    PerSensorStringCache cache;
    std::unordered_map<std::uint32_t, std::string> map;
    std::shared_mutex mapMutex;
    std::vector<std::uint32_t> hashes;
};

// Every thread of a run asks before its measuring starts; the first one builds.
LookupTexts& LookupTextsOf( unsigned count ) {
    static std::mutex mutex;
    static std::unique_ptr<LookupTexts> texts;
    std::lock_guard<std::mutex> const lock( mutex );
    if ( texts == nullptr || texts->hashes.size() != count ) {
        texts.reset();
        texts = std::make_unique<LookupTexts>( count );
    }
    return *texts;
}

// Each thread reads its own pseudo-random walk over the hashes, so threads rarely meet on one
// record and the hardware cannot guess the next one.
struct RandomWalk {
    explicit RandomWalk( int thread ) : state( 0x9E3779B9u * std::uint32_t( thread + 1 ) ) {}

    std::size_t Next( std::size_t size ) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % size;
    }

    std::uint32_t state;
};

void BM_SharedMutexMapFind( benchmark::State& state ) {
    LookupTexts& texts = LookupTextsOf( static_cast<unsigned>( state.range( 0 ) ) );
    RandomWalk walk( state.thread_index() );
    for ( auto _ : state ) {
        std::uint32_t const hash = texts.hashes[walk.Next( texts.hashes.size() )];
        std::string text;
        {
            std::shared_lock<std::shared_mutex> const lock( texts.mapMutex );
            auto const found = texts.map.find( hash );
            if ( found != texts.map.end() ) {
                text = found->second;
            }
        }
        benchmark::DoNotOptimize( text );
    }
}

void BM_GetStringFromHash( benchmark::State& state ) {
    LookupTexts& texts = LookupTextsOf( static_cast<unsigned>( state.range( 0 ) ) );
    RandomWalk walk( state.thread_index() );
    for ( auto _ : state ) {
        std::uint32_t const hash = texts.hashes[walk.Next( texts.hashes.size() )];
        std::string text = texts.cache.GetStringFromHash( hash, 0 );
        benchmark::DoNotOptimize( text );
    }
}

}  // namespace

BENCHMARK( BM_SharedMutexMapFind )->Arg( 100000 )->Threads( 1 )->Threads( 8 )->UseRealTime();
BENCHMARK( BM_GetStringFromHash )->Arg( 100000 )->Threads( 1 )->Threads( 8 )->UseRealTime();
BENCHMARK( BM_SharedMutexMapFind )->Arg( 1000000 )->Threads( 1 )->Threads( 8 )->UseRealTime();
BENCHMARK( BM_GetStringFromHash )->Arg( 1000000 )->Threads( 1 )->Threads( 8 )->UseRealTime();
