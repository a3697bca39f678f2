// SensorStatsBenchmark.cpp - one processing run of 10,000 sensor statistics responses of 100
// sensors each, against a plain merge loop over the same responses followed by one prepared
// update per row in one transaction, through raw libpq on the same loopback server.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "Client/Questions/HashedString.h"
#include "Foundation/StringUtilities.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Protobuf/SensorStatsMerge.h"
#include "Server/Benchmarks/IntakeBenchmarkEnvironment.h"
#include "Server/SensorStats/SensorStatsSQL.h"
#include "Server/Tests/DatabaseTestSupport.h"

namespace {

constexpr unsigned kResponses = 10000;
constexpr unsigned kSensors = 100;

// The server's schema with 100 sensors and their rows in batch 0, the completed and current one.
SQLConnectionStrings const& Strings() {
    static SQLConnectionStrings const strings = FreshPostgresStrings(
        FileToString( std::string( SERVER_TEST_SCHEMA ) ) +
        "; insert into sensors ( id, name ) select n, 'Sensor ' || n from generate_series( 1, 100 "
        ") "
        "n; insert into sensor_stats_metadata values ( 0, 0, 0, null, null );" );
    return strings;
}

std::uint32_t Hash( unsigned sensor ) {
    return HashedString::Hash( "Sensor " + std::to_string( sensor ) );
}

void InsertRows( SAConnection& connection ) {
    SACommand( &connection, "delete from sensor_stats" ).Execute();
    for ( unsigned sensor = 1; sensor <= kSensors; ++sensor ) {
        SACommand insert( &connection,
                          "insert into sensor_stats ( batch_id, what_hash, sensor_id ) values ( 0, "
                          ":what_hash, :sensor_id )" );
        insert.Param( "what_hash" ).setAsLong() = static_cast<std::int32_t>( Hash( sensor ) );
        insert.Param( "sensor_id" ).setAsLong() = sensor;
        insert.Execute();
    }
}

// The reported questions: each answers for every sensor with its own figures.
std::vector<QueryMessage> const& Responses() {
    static std::vector<QueryMessage> const responses = [] {
        QueryMessage question;
        QueryMessage314::Request request;
        request.mutable_sensor_stats()->set_batch_id( 0 );
        request.mutable_sensor_stats()->set_message_id( 1 );
        question.SetExtensionRequest( request );
        std::vector<QueryMessage> made;
        for ( unsigned n = 0; n < kResponses; ++n ) {
            QueryMessage314::Response response;
            for ( unsigned sensor = 1; sensor <= kSensors; ++sensor ) {
                QueryMessage314::SensorStats& stats = *response.mutable_sensor_stats()->add_stats();
                stats.set_what_hash( Hash( sensor ) );
                stats.set_count( 1 + n % 7 );
                stats.set_real_ms_min( 1 + n % 3 );
                stats.set_real_ms_max( 50 + n % 11 );
                stats.set_real_ms_avg( 10 + n % 13 );
                stats.set_real_ms_var( 2 + n % 5 );
                stats.set_user_ms_avg( 4 + sensor % 3 );
                stats.set_read_bytes_avg( 4096 + n );
                stats.set_read_bytes_var( 100 );
            }
            QueryMessage answer = question;
            answer.SetExtensionResponse( response );
            made.push_back( std::move( answer ) );
        }
        return made;
    }();
    return responses;
}

void BM_ProcessRunOfResponses( benchmark::State& state ) {
    IntakeBenchmarkEnvironment environment( Strings() );
    environment.networkConfig.clusterBatonHeld.Set( true );
    SAConnection connection;
    connection.Connect( Strings().dataSource, Strings().userName, Strings().password );
    SACommand( &connection, "set search_path to korvel" ).Execute();
    for ( auto _ : state ) {
        state.PauseTiming();
        InsertRows( connection );
        for ( QueryMessage const& response : Responses() ) {
            environment.sensorStats.QueueResponse( response );
        }
        state.ResumeTiming();
        environment.sensorStats.PeriodicProcessResponses();
    }
    state.SetItemsProcessed( state.iterations() * kResponses );
}

BENCHMARK( BM_ProcessRunOfResponses )->Unit( benchmark::kMillisecond );

// The least the run must do: decode each response, merge in memory, one prepared update per row.
void BM_MergeLoopAndPreparedUpdates( benchmark::State& state ) {
    std::string const conninfo = Strings().dataSource + " user=" + Strings().userName;
    PGconn* connection = PQconnectdb( conninfo.c_str() );
    if ( PQstatus( connection ) != CONNECTION_OK ) {
        state.SkipWithError( PQerrorMessage( connection ) );
        PQfinish( connection );
        return;
    }
    PQclear( PQexec( connection, "set search_path to korvel" ) );
    std::string update = "update sensor_stats set ";
    int n = 0;
    for ( SensorStatsSQL::Figure const& figure : SensorStatsSQL::Figures() ) {
        update +=
            std::string( n == 0 ? "" : ", " ) + figure.name + " = $" + std::to_string( n + 1 );
        ++n;
    }
    update += " where batch_id = $16 and what_hash = $17";
    PQclear( PQprepare( connection, "update_stats", update.c_str(), 17, nullptr ) );
    SAConnection rows;
    rows.Connect( Strings().dataSource, Strings().userName, Strings().password );
    SACommand( &rows, "set search_path to korvel" ).Execute();

    for ( auto _ : state ) {
        state.PauseTiming();
        InsertRows( rows );
        state.ResumeTiming();
        std::map<std::uint32_t, std::map<std::uint32_t, QueryMessage314::SensorStats>> merged;
        for ( QueryMessage const& response : Responses() ) {
            std::uint32_t const batch = response.GetExtensionRequest().sensor_stats().batch_id();
            QueryMessage314::Response answer;
            response.GetExtensionResponse( answer );
            for ( QueryMessage314::SensorStats const& element : answer.sensor_stats().stats() ) {
                auto& entry = merged[batch][element.what_hash()];
                entry.set_what_hash( element.what_hash() );
                QueryMessage314::MergeSensorStats( element, entry );
            }
        }
        PQclear( PQexec( connection, "begin" ) );
        for ( auto const& [batch, entries] : merged ) {
            for ( auto const& [hash, stats] : entries ) {
                std::vector<std::string> texts;
                for ( double value : SensorStatsSQL::FigureValues( stats ) ) {
                    char text[32];
                    std::snprintf( text, sizeof text, "%.17g", value );
                    texts.emplace_back( text );
                }
                texts.push_back( std::to_string( batch ) );
                texts.push_back( std::to_string( static_cast<std::int32_t>( hash ) ) );
                char const* parameters[17];
                for ( int i = 0; i < 17; ++i ) {
                    parameters[i] = texts[i].c_str();
                }
                PGresult* result = PQexecPrepared( connection, "update_stats", 17, parameters,
                                                   nullptr, nullptr, 0 );
                if ( PQresultStatus( result ) != PGRES_COMMAND_OK ) {
                    state.SkipWithError( PQresultErrorMessage( result ) );
                }
                PQclear( result );
            }
        }
        PQclear( PQexec( connection, "commit" ) );
    }
    state.SetItemsProcessed( state.iterations() * kResponses );
    PQfinish( connection );
}

BENCHMARK( BM_MergeLoopAndPreparedUpdates )->Unit( benchmark::kMillisecond );

}  // namespace
