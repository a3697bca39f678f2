// StringStoreBenchmark.cpp - the string handler dropping a text whose hash is known against a bare
// unordered_map find, and one refresh of 10,000 sensors with 50,000 columns against raw libpq
// reading the same rows.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include <libpq-fe.h>

#include "Client/Questions/HashedString.h"
#include "Config/MockAppConfig.h"
#include "Logging/ServerDiagnostics.h"
#include "Network/ConnectionFactory.h"
#include "Network/Linux/SocketCalls.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/StreamMessageEndpoint.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"

namespace {

constexpr unsigned KnownSensors = 100;
constexpr unsigned KnownTexts = 100;

std::string KnownText( unsigned sensor, unsigned text ) {
    return "value " + std::to_string( sensor ) + " " + std::to_string( text );
}

void BM_KnownHashUnorderedMapFind( benchmark::State& state ) {
    std::unordered_map<std::uint64_t, std::string> texts;
    for ( unsigned s = 1; s <= KnownSensors; ++s ) {
        for ( unsigned t = 0; t < KnownTexts; ++t ) {
            std::string const text = KnownText( s, t );
            texts.emplace( ( std::uint64_t( HashedString::Hash( text ) ) << 32 ) | s, text );
        }
    }
    StringHashMessage const message( HashedString::Hash( KnownText( 50, 50 ) ), KnownText( 50, 50 ),
                                     0, 50, 0, true, false );
    for ( auto _ : state ) {
        auto const found =
            texts.find( ( std::uint64_t( message.stringHash ) << 32 ) | message.whatHash );
        benchmark::DoNotOptimize( found );
    }
}

BENCHMARK( BM_KnownHashUnorderedMapFind )->ThreadRange( 1, 8 );

struct KnownHashStore {
    KnownHashStore() : store( threads, clock ) {
        SQLStringHashes::LoadedStrings loaded;
        for ( unsigned s = 1; s <= KnownSensors; ++s ) {
            SensorNameData sensor( s, "sensor " + std::to_string( s ),
                                   QueryMessage::FilterOperation::String, false, "", "", 0 );
            loaded.sensors.push_back( sensor );
        }
        store.UpdateStrings( loaded );
        for ( unsigned s = 1; s <= KnownSensors; ++s ) {
            for ( unsigned t = 0; t < KnownTexts; ++t ) {
                store.AddString( s, KnownText( s, t ), false );
            }
        }
    }

    Posix::ThreadModel threads;
    SimulatedClock clock;
    SQLStringHashes store;
};

void BM_KnownHashStringDrop( benchmark::State& state ) {
    static KnownHashStore known;
    EmptyMessageEndpoint endpoint( Posix::MakeIP4SocketAddress( 127, 0, 0, 3, 1 ) );
    StringHashMessage const message( HashedString::Hash( KnownText( 50, 50 ) ), KnownText( 50, 50 ),
                                     0, 50, 0, true, false );
    for ( auto _ : state ) {
        known.store.StringHashHandler( message, endpoint, nullptr );
    }
}

BENCHMARK( BM_KnownHashStringDrop )->ThreadRange( 1, 8 );

constexpr unsigned RefreshSensors = 10000;

// 10,000 sensors of five columns each, in a database of the server's schema.
SQLConnectionStrings const& RefreshDatabase() {
    static SQLConnectionStrings const strings = [] {
        SQLConnectionStrings fresh = FreshPostgresStrings( ServerSchema() );
        SAConnection connection;
        connection.Connect( fresh.dataSource, fresh.userName, fresh.password );
        SACommand(
            &connection,
            "set search_path to korvel;"
            "insert into sensors ( name, delimiter ) select 'Sensor ' || n, '|' "
            "from generate_series( 1, " +
                std::to_string( RefreshSensors ) +
                " ) n;"
                "insert into subcolumns ( name, column_index ) select 'Column ' || n % 5, n % 5 "
                "from generate_series( 0, " +
                std::to_string( RefreshSensors * 5 - 1 ) +
                " ) n;"
                "insert into sensors_subcolumns select sc.id / 5 + 1, sc.id "
                "from subcolumns sc where sc.id / 5 + 1 <= " +
                std::to_string( RefreshSensors ) + ";" )
            .Execute();
        return fresh;
    }();
    return strings;
}

char const* const RefreshStatements[] = {
    "select name, coalesce( result_type, 1 ) as result_type, ignore_case_flag, exclude_from_parse, "
    "coalesce( delimiter, '' ) as delimiter, coalesce( parameters, '' ) as parameters, "
    "max_strings, "
    "hidden_flag from sensors where deleted_flag = 0 order by name",
    "select s.name as sensor_name, sc.name as column_name, sc.column_index, sc.result_type, "
    "sc.ignore_case_flag, sc.hidden_flag from sensors s, subcolumns sc, sensors_subcolumns ssc "
    "where "
    "s.deleted_flag = 0 and s.id = ssc.sensor_id and sc.id = ssc.subcolumn_id order by s.name, "
    "sc.column_index",
};

// The two large statements of a refresh, every value copied out.
void BM_RefreshRowsRawLibpq( benchmark::State& state ) {
    SQLConnectionStrings const& strings = RefreshDatabase();
    std::string const conninfo = strings.dataSource + " user=" + strings.userName;
    PGconn* connection = PQconnectdb( conninfo.c_str() );
    PQclear( PQexec( connection, "set search_path to 'korvel'" ) );
    for ( auto _ : state ) {
        for ( char const* statement : RefreshStatements ) {
            PGresult* result = PQexec( connection, statement );
            int const rows = PQntuples( result );
            int const columns = PQnfields( result );
            for ( int r = 0; r < rows; ++r ) {
                for ( int c = 0; c < columns; ++c ) {
                    std::string value = PQgetvalue( result, r, c );
                    benchmark::DoNotOptimize( value );
                }
            }
            PQclear( result );
        }
    }
    PQfinish( connection );
}

BENCHMARK( BM_RefreshRowsRawLibpq )->Unit( benchmark::kMillisecond );

void BM_RefreshStrings( benchmark::State& state ) {
    SQLConnectionStrings const& strings = RefreshDatabase();
    SimulatedClock clock;
    Posix::ThreadModel threads;
    ManualStopInterface stop;
    SQLConnectConfig config;
    DatabaseConnectionPool pool( clock, threads, stop, strings, config, 4 );
    SettingsCache settings( threads );
    ScopedGlobalSettingsCacheRegistration registration( settings );
    Posix::Network network( threads, clock );
    ConnectionFactory factory( network, clock, threads, stop );
    MockAppConfig appConfig;
    ServerDiagnostics diagnostics( clock, threads, appConfig, 0 );
    SQLStringHashes store( clock, threads, network, pool, "/nonexistent", stop, diagnostics,
                           factory );
    if ( store.GetNameStringCount() != RefreshSensors ) {
        state.SkipWithError( "the sensors were not loaded" );
    }
    for ( auto _ : state ) {
        store.ForceRefreshStrings( clock, stop );
    }
}

BENCHMARK( BM_RefreshStrings )->Unit( benchmark::kMillisecond );

}  // namespace
