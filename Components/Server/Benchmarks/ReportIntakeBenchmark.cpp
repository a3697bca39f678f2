// ReportIntakeBenchmark.cpp - the report handler with 1- and 100-row reports on 1, 8 and 16
// threads against a bare copy of the report and a copy pushed onto a deque under a mutex.

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <vector>

#include "Network/StreamMessageEndpoint.h"
#include "Server/Benchmarks/IntakeBenchmarkEnvironment.h"
#include "Server/Results/SQLQueryMessage.h"

namespace {

// Every thread drains the queue this often, so memory stays flat and the freed copies stay below
// the allocator's trim threshold (a drain of hundreds of 100-row copies costs more in page faults
// than the copies themselves); the baseline drains alike.
constexpr int kDrainEvery = 4;

// An agent's report as it arrives: a filter group and one column answered per row.
QueryMessage AgentReport( std::size_t rows ) {
    QueryMessage::FilterGroup filter;
    filter.ops.push_back( QueryMessage::FilterOperation( 5, 6, "filter text", 0, AbsoluteTime(),
                                                         AbsoluteTime(), TimeDifference( 0 ) ) );
    std::vector<QueryMessage::SelectResult> results( rows );
    for ( std::size_t i = 0; i < rows; ++i ) {
        results[i].pluralFlags = { 0 };
        results[i].singularResults = { static_cast<std::uint32_t>( 1000 + i ) };
        results[i].computerID = static_cast<std::uint32_t>( i + 1 );
        results[i].answerTime = AbsoluteTime( 1e9 );
    }
    return QueryMessage( 3, 4, 77, 1, 9, AbsoluteTime( 1e9 ), filter, {}, false, 4, 2, 10, 1, 1, 1, 1,
                         64000, 10, 10, 5, std::move( results ), { 11 }, {}, { TimeDifference( 0 ) },
                         false, false );
}

// One server's intake shared by every benchmark thread.
using Environment = IntakeBenchmarkEnvironment;

Environment& Shared() {
    static Environment environment;
    return environment;
}

// What the handler cannot do without: one copy of the report, made and destroyed.
void BM_BareCopy( benchmark::State& state ) {
    QueryMessage const report = AgentReport( static_cast<std::size_t>( state.range( 0 ) ) );
    for ( auto _ : state ) {
        QueryMessage copy( report );
        benchmark::DoNotOptimize( copy );
    }
    state.SetItemsProcessed( state.iterations() );
}

std::mutex g_dequeMutex;
std::deque<QueryMessage*> g_deque;

void BM_MutexDequePush( benchmark::State& state ) {
    QueryMessage const report = AgentReport( static_cast<std::size_t>( state.range( 0 ) ) );
    int pushed = 0;
    for ( auto _ : state ) {
        QueryMessage* copy = new QueryMessage( report );
        {
            std::lock_guard<std::mutex> const lock( g_dequeMutex );
            g_deque.push_back( copy );
        }
        if ( ++pushed % kDrainEvery == 0 ) {
            std::deque<QueryMessage*> taken;
            {
                std::lock_guard<std::mutex> const lock( g_dequeMutex );
                taken.swap( g_deque );
            }
            for ( QueryMessage* each : taken ) {
                delete each;
            }
        }
    }
    std::lock_guard<std::mutex> const lock( g_dequeMutex );
    for ( QueryMessage* each : g_deque ) {
        delete each;
    }
    g_deque.clear();
    state.SetItemsProcessed( state.iterations() );
}

// The handler as the demultiplexer calls it; an agent's report goes onto the cache queue and the
// cluster queue. Every thread drains both now and then, as the baseline drains its deque.
void BM_QueryMessageHandler( benchmark::State& state ) {
    Environment& environment = Shared();
    QueryMessage const report = AgentReport( static_cast<std::size_t>( state.range( 0 ) ) );
    EmptyMessageEndpoint from;
    int handled = 0;
    for ( auto _ : state ) {
        environment.intake.QueryMessageHandler( report, from, nullptr );
        if ( ++handled % kDrainEvery == 0 ) {
            environment.intake.DiscardQueuedReportsForTesting();
        }
    }
    environment.intake.DiscardQueuedReportsForTesting();
    state.SetItemsProcessed( state.iterations() );
}

}  // namespace

BENCHMARK( BM_BareCopy )->Arg( 1 )->Arg( 100 )->Threads( 1 )->Threads( 8 )->Threads( 16 )->UseRealTime();
BENCHMARK( BM_MutexDequePush )->Arg( 1 )->Arg( 100 )->Threads( 1 )->Threads( 8 )->Threads( 16 )->UseRealTime();
BENCHMARK( BM_QueryMessageHandler )->Arg( 1 )->Arg( 100 )->Threads( 1 )->Threads( 8 )->Threads( 16 )->UseRealTime();
