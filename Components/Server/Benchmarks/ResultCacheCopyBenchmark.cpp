// ResultCacheCopyBenchmark.cpp - a reader's copy of a result cache of 10,000 and 250,000 agents'
// rows against a copy of a vector of the same rows and a copy of the cache's two trees of them;
// "bytes" estimates what one copy holds.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "Server/Benchmarks/IntakeBenchmarkEnvironment.h"
#include "Server/Results/SQLQueryMessage.h"

namespace {

// One agent's row of a one-column question, as agents report them.
std::vector<QueryMessage::SelectResult> CopyBenchRows( std::size_t count ) {
    std::vector<QueryMessage::SelectResult> rows( count );
    for ( std::size_t i = 0; i < count; ++i ) {
        rows[i].pluralFlags = { 0 };
        rows[i].singularResults = { static_cast<std::uint32_t>( 1000 + i % 50 ) };
        rows[i].computerID = static_cast<std::uint32_t>( i + 1 );
        rows[i].answerTime = AbsoluteTime( 1e9 );
    }
    return rows;
}

// A server's intake holding one question (id: the row count) of each size.
struct CopyBenchEnvironment : IntakeBenchmarkEnvironment {
    CopyBenchEnvironment() {
        for ( std::size_t count : { 10000u, 250000u } ) {
            QueryMessage report( 3, 4, static_cast<std::uint32_t>( count ), 1, 9, AbsoluteTime( 1e9 ),
                                 {}, {}, false, 4, 2, 10, 1, 1, 1, 1, 64000, 10, 10, 5, {}, { 11 },
                                 {}, { TimeDifference( 0 ) }, false, false );
            // More rows than one report may carry: set after construction.
            report.MutableSelectResults() = CopyBenchRows( count );
            intake.AddToCacheBatch( report );
            intake.DoProcessCacheBatch( stop );
        }
    }
};

CopyBenchEnvironment& CopyBenchShared() {
    static CopyBenchEnvironment environment;
    return environment;
}

void BM_VectorOfRowsCopy( benchmark::State& state ) {
    std::vector<QueryMessage::SelectResult> const rows = CopyBenchRows( std::size_t( state.range( 0 ) ) );
    for ( auto _ : state ) {
        std::vector<QueryMessage::SelectResult> copy( rows );
        benchmark::DoNotOptimize( copy.data() );
    }
    state.SetItemsProcessed( state.iterations() * state.range( 0 ) );
    state.counters["bytes"] = double( rows.capacity() * sizeof( QueryMessage::SelectResult ) );
}

// The floor of a cache's copy: the two trees a cache keeps per row (the row, and its question id
// and time), copied bare.
void BM_TreesOfRowsCopy( benchmark::State& state ) {
    std::map<std::uint32_t, QueryMessage::SelectResult> rows;
    std::map<std::uint32_t, std::pair<std::uint32_t, AbsoluteTime>> recent;
    for ( QueryMessage::SelectResult& row : CopyBenchRows( std::size_t( state.range( 0 ) ) ) ) {
        recent.emplace_hint( recent.end(), row.computerID, std::make_pair( 1u, row.answerTime ) );
        rows.emplace_hint( rows.end(), row.computerID, std::move( row ) );
    }
    for ( auto _ : state ) {
        std::map<std::uint32_t, QueryMessage::SelectResult> rowsCopy( rows );
        std::map<std::uint32_t, std::pair<std::uint32_t, AbsoluteTime>> recentCopy( recent );
        benchmark::DoNotOptimize( rowsCopy.size() + recentCopy.size() );
    }
    state.SetItemsProcessed( state.iterations() * state.range( 0 ) );
}

// A red-black tree node holds three pointers and a colour besides its value.
template <typename Map>
double TreeBytes( Map const& map ) {
    return double( map.size() * ( sizeof( typename Map::value_type ) + 4 * sizeof( void* ) ) );
}

void BM_GetCopyOfResultCache( benchmark::State& state ) {
    SQLQueryMessage& intake = CopyBenchShared().intake;
    auto const question = static_cast<std::uint32_t>( state.range( 0 ) );
    for ( auto _ : state ) {
        ResultCache copy = intake.GetCopyOfResultCache( question );
        benchmark::DoNotOptimize( copy.computerToResultMap.size() );
    }
    state.SetItemsProcessed( state.iterations() * state.range( 0 ) );
    ResultCache const cache = intake.GetCopyOfResultCache( question );
    state.counters["bytes"] = TreeBytes( cache.computerToResultMap ) + TreeBytes( cache.mostRecentQIDAndTimeMap ) +
                              double( cache.reportIDSet.size() * ( sizeof( std::uint32_t ) + 4 * sizeof( void* ) ) );
}

}  // namespace

BENCHMARK( BM_VectorOfRowsCopy )->Arg( 10000 )->Arg( 250000 )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_TreesOfRowsCopy )->Arg( 10000 )->Arg( 250000 )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_GetCopyOfResultCache )->Arg( 10000 )->Arg( 250000 )->Unit( benchmark::kMillisecond );
