// DatabaseBenchmark.cpp - a one-row select through the retrying executor against raw libpq on the
// same loopback server, and a pool's lending and taking back against a bare lock-free pop and
// push.

#include <benchmark/benchmark.h>

#include <string>

#include <boost/lockfree/queue.hpp>
#include <libpq-fe.h>

#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLQueryRetry.h"
#include "Server/Tests/DatabaseTestSupport.h"

namespace {

char const SCHEMA[] = R"(
CREATE TABLE samples ( id int PRIMARY KEY, label text );
INSERT INTO samples SELECT n, 'label ' || n FROM generate_series( 1, 1000 ) n;
)";

// One database for every benchmark of the run.
SQLConnectionStrings const& Strings() {
    static SQLConnectionStrings const strings = FreshPostgresStrings( SCHEMA );
    return strings;
}

struct Environment {
    SimulatedClock clock;
    Posix::ThreadModel threads;
    ManualStopInterface stop;
    SQLConnectConfig config;
};

void BM_SelectRawLibpq( benchmark::State& state ) {
    std::string const conninfo = Strings().dataSource + " user=" + Strings().userName;
    PGconn* connection = PQconnectdb( conninfo.c_str() );
    if ( PQstatus( connection ) != CONNECTION_OK ) {
        state.SkipWithError( PQerrorMessage( connection ) );
        PQfinish( connection );
        return;
    }
    PQclear( PQexec( connection, "set search_path to 'korvel'" ) );
    int id = 0;
    for ( auto _ : state ) {
        std::string const value = std::to_string( id++ % 1000 + 1 );
        char const* values[] = { value.c_str() };
        PGresult* result = PQexecParams( connection, "select label from samples where id = $1", 1,
                                         nullptr, values, nullptr, nullptr, 0 );
        if ( PQresultStatus( result ) != PGRES_TUPLES_OK || PQntuples( result ) != 1 ) {
            state.SkipWithError( PQresultErrorMessage( result ) );
        } else {
            std::string label = PQgetvalue( result, 0, 0 );
            benchmark::DoNotOptimize( label );
        }
        PQclear( result );
    }
    PQfinish( connection );
}

BENCHMARK( BM_SelectRawLibpq );

// The same statement as the server's code runs it: a query held per engine, a named parameter and
// a field read by name, on a connector locked by the executor.
void BM_SelectThroughExecutor( benchmark::State& state ) {
    Environment environment;
    SQLConnector connector( environment.clock, environment.threads, Strings(), environment.stop,
                            environment.config, 1 );
    KorvelDatabaseQuery query;
    query.Postgres( "select label from samples where id = :id" );
    unsigned id = 0;
    for ( auto _ : state ) {
        std::string label =
            SQLQueryRetry::Execute<std::string>( connector, [&]( SAConnection& connection ) {
                SQLCommand select( connection, query );
                select.SetParam( "id", id++ % 1000 + 1 );
                select.Execute();
                select.FetchNext();
                return select.GetString( "label" );
            } );
        benchmark::DoNotOptimize( label );
    }
}

BENCHMARK( BM_SelectThroughExecutor );

void BM_BareLockFreePopPush( benchmark::State& state ) {
    boost::lockfree::queue<int*> queue( 0 );
    int value = 0;
    queue.push( &value );
    for ( auto _ : state ) {
        int* popped = nullptr;
        queue.pop( popped );
        benchmark::DoNotOptimize( popped );
        queue.push( popped );
    }
}

BENCHMARK( BM_BareLockFreePopPush );

void BM_PoolLendAndRecycle( benchmark::State& state ) {
    Environment environment;
    DatabaseConnectionPool pool( environment.clock, environment.threads, environment.stop,
                                 Strings(), environment.config, 16384 );
    pool.Recycle( pool.GetConnectionPtr() );
    for ( auto _ : state ) {
        SQLConnector* connector = pool.GetConnectionPtr();
        benchmark::DoNotOptimize( connector );
        pool.Recycle( connector );
    }
}

BENCHMARK( BM_PoolLendAndRecycle );

}  // namespace
