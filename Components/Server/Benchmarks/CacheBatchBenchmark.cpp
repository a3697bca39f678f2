// CacheBatchBenchmark.cpp - the cache job folding 250,000 queued one-row reports into a question's
// result cache against std::map::insert_or_assign of the same computer ids and rows.

#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "Server/Benchmarks/IntakeBenchmarkEnvironment.h"
#include "Server/Results/SQLQueryMessage.h"

namespace {

constexpr std::uint32_t kBatchReports = 250000;
constexpr std::uint32_t kBatchQuestion = 7;

// Agents' reports as they arrive: each from its own computer, with a report id, a filter and one
// row of one column.
std::vector<QueryMessage> const& BatchReports() {
    static std::vector<QueryMessage> const reports = [] {
        QueryMessage::FilterGroup filter;
        filter.ops.push_back( QueryMessage::FilterOperation( 5, 6, "filter text", 0, AbsoluteTime(),
                                                             AbsoluteTime(), TimeDifference( 0 ) ) );
        std::vector<QueryMessage> built;
        built.reserve( kBatchReports );
        for ( std::uint32_t id = 1; id <= kBatchReports; ++id ) {
            QueryMessage::SelectResult row;
            row.pluralFlags = { 0 };
            row.singularResults = { 1000 + id % 50 };
            row.computerID = id;
            row.answerTime = AbsoluteTime( 1e9 ) + TimeDifference( id % 60 );
            built.push_back( QueryMessage( 3, 4, kBatchQuestion, id, 9, AbsoluteTime( 1e9 ), filter, {},
                                           false, 4, 2, 10, 1, 1, 1, 1, 64000, 10, 10, 5, { row }, { 11 },
                                           {}, { TimeDifference( 0 ) }, false, false ) );
        }
        return built;
    }();
    return reports;
}

void BM_MapInsertOrAssign( benchmark::State& state ) {
    std::vector<QueryMessage> const& reports = BatchReports();
    for ( auto _ : state ) {
        std::map<std::uint32_t, QueryMessage::SelectResult> rows;
        for ( QueryMessage const& report : reports ) {
            QueryMessage::SelectResult const& row = report.SelectResults().front();
            rows.insert_or_assign( row.computerID, row );
        }
        benchmark::DoNotOptimize( rows.size() );
        // The map's teardown is left out, as the cache's is.
        state.PauseTiming();
        rows.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed( state.iterations() * kBatchReports );
}
BENCHMARK( BM_MapInsertOrAssign )->Unit( benchmark::kMillisecond )->MinTime( 2 );

// The queue is filled and the cache emptied outside the timing; the fold includes deleting the
// queued copies, which the job does.
void BM_DoProcessCacheBatch( benchmark::State& state ) {
    static IntakeBenchmarkEnvironment environment;
    SQLQueryMessage& intake = environment.intake;
    std::vector<QueryMessage> const& reports = BatchReports();
    for ( auto _ : state ) {
        state.PauseTiming();
        std::map<std::uint32_t, ResultCache> none;
        SQLQueryMessage::RecentSQIDMap noRecent;
        intake.SwapSerializationData( intake.GetDatabaseEpoch(), none, noRecent );
        none.clear();
        for ( QueryMessage const& report : reports ) {
            intake.AddToCacheBatch( report );
        }
        state.ResumeTiming();
        intake.DoProcessCacheBatch( environment.stop );
    }
    if ( intake.GetCopyOfResultCache( kBatchQuestion ).computerToResultMap.size() != kBatchReports ) {
        state.SkipWithError( "rows missing from the cache" );
    }
    state.SetItemsProcessed( state.iterations() * kBatchReports );
}
BENCHMARK( BM_DoProcessCacheBatch )->Unit( benchmark::kMillisecond )->MinTime( 2 );

}  // namespace
