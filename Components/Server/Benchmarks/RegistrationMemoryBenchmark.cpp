// RegistrationMemoryBenchmark.cpp - heap bytes per registered agent that the registration
// service keeps for identity, last reports and the status cache, against a plain hash map of
// computer ID to count as the baseline.

#include <malloc.h>

#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "Config/MockAppConfig.h"
#include "Logging/ServerDiagnostics.h"
#include "Network/Tests/NullEndpoint.h"
#include "SOAP/Caches/SOAPSystemStatusCache.h"
#include "Server/Benchmarks/IntakeBenchmarkEnvironment.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"

namespace {

std::size_t HeapInUse() {
    return mallinfo2().uordblks;
}

RequestNetConfigMessage SyntheticRequest( unsigned i ) {
    RequestNetConfigMessage request;
    request.address = Posix::MakeIP4SocketAddress( 10, static_cast<unsigned char>( i >> 16 ),
                                                   static_cast<unsigned char>( i >> 8 ),
                                                   static_cast<unsigned char>( i ), 52311 );
    request.hostName = "agent-" + std::to_string( i ) + ".example.test";
    request.version = TheMinClientVersion();
    request.counters.Set( ActivityCounters::registrationCount, 3 );
    request.counters.Set( ActivityCounters::computerID, i + 1 );
    request.counters.Set( ActivityCounters::versionParts + 3, 100 );
    return request;
}

// One database with the server's schema for every run.
SQLConnectionStrings const& RegistrationStrings() {
    static SQLConnectionStrings const strings = FreshPostgresStrings( ServerSchema() );
    return strings;
}

struct RegistrationService {
    RegistrationService()
        : env( RegistrationStrings() ),
          contentKey( IntakeBenchmarkEnvironment::NewKey() ),
          diagnostics( env.clock, env.threads, appConfig, 0 ),
          service( env.clock, env.threads, appConfig, env.network, env.networkConfig,
                   "/nonexistent", *env.key, *contentKey, env.pool, env.stop, 1, 2, diagnostics,
                   env.sensorStats, env.factory ),
          statusCache( env.threads, env.clock ) {
        service.SetSystemStatusCache( &statusCache );
        static_cast<SQLNetConfig&>( service ).RunLoadConfig( env.stop );
    }

    IntakeBenchmarkEnvironment env;
    OwnedPrivateKey contentKey;
    MockAppConfig appConfig;
    ServerDiagnostics diagnostics;
    SQLDatabaseInterface service;
    SOAPSystemStatusCache statusCache;
};

void BM_RegistrationMemoryPerAgent( benchmark::State& state ) {
    unsigned const agents = unsigned( state.range( 0 ) );
    for ( auto _ : state ) {
        state.PauseTiming();
        auto holder = std::make_unique<RegistrationService>();
        SQLNetConfig& service = holder->service;
        NullEndpoint endpoint;
        std::vector<RequestNetConfigMessage> requests;
        requests.reserve( agents );
        for ( unsigned i = 0; i < agents; ++i ) {
            requests.push_back( SyntheticRequest( i ) );
        }
        std::size_t const before = HeapInUse();
        state.ResumeTiming();
        AbsoluteTime const now = holder->env.clock.Now();
        for ( RequestNetConfigMessage const& request : requests ) {
            service.UpdateWriteDatabaseBuffer( request, endpoint, now );
            service.DoBadComputerID( now, request, endpoint, nullptr, request.hostName );
            service.RaiseEstimateForNewClient( request.counters.Get( ActivityCounters::computerID ) );
        }
        state.PauseTiming();
        std::size_t const queued = HeapInUse();
        service.RunWriteDatabaseBuffer( holder->env.stop );
        service.DropClusterReportsForTesting();
        std::size_t const kept = HeapInUse();
        state.counters["queued_bytes_per_agent"] = double( queued - before ) / agents;
        state.counters["kept_bytes_per_agent"] = double( kept - before ) / agents;
        state.counters["dropped"] = double( service.GetDroppedStatusReportCount() );
        holder.reset();
        state.ResumeTiming();
    }
}
BENCHMARK( BM_RegistrationMemoryPerAgent )->Arg( 10000 )->Arg( 100000 )->Iterations( 1 )->Unit( benchmark::kMillisecond );

// Baseline: one hash-map entry per computer ID with its count, and nothing else.
void BM_RegistrationMemoryBaselineHashMap( benchmark::State& state ) {
    unsigned const agents = unsigned( state.range( 0 ) );
    for ( auto _ : state ) {
        std::size_t const before = HeapInUse();
        std::unordered_map<unsigned, unsigned> counts;
        for ( unsigned i = 0; i < agents; ++i ) {
            counts[i + 1] = 3;
        }
        state.counters["kept_bytes_per_agent"] = double( HeapInUse() - before ) / agents;
        benchmark::DoNotOptimize( counts );
    }
}
BENCHMARK( BM_RegistrationMemoryBaselineHashMap )->Arg( 10000 )->Arg( 100000 )->Iterations( 1 )->Unit( benchmark::kMillisecond );

}  // namespace
