// ArchiverBenchmark.cpp - the archiver's string batch of 1,000 texts and its archiving of an
// action-status question of 10,000 result rows, each against the same procedure calls made as
// raw prepared libpq statements on the same loopback archive database.

#include <benchmark/benchmark.h>

#include <iterator>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "Client/Questions/HashedString.h"
#include "SOAP/Commands/EstimatedTotal.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "Server/Archive/QuestionResultsArchiver.h"
#include "Server/Benchmarks/IntakeBenchmarkEnvironment.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Results/ResultCacheInfo.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"

namespace {

constexpr int kStrings = 1000;
constexpr int kRows = 10000;
constexpr std::uint32_t kNameWhat = 0x1234;
constexpr std::uint32_t kQuestion = 77;

SQLConnectionStrings const& Strings() {
    static SQLConnectionStrings const strings = FreshPostgresStrings( ServerSchema() );
    return strings;
}

std::string Text( int i ) {
    return "answer text number " + std::to_string( i );
}

std::string Signed( std::uint32_t value ) {
    return std::to_string( static_cast<std::int32_t>( value ) );
}

PGconn* Connect( benchmark::State& state ) {
    std::string const conninfo = Strings().dataSource + " user=" + Strings().userName;
    PGconn* connection = PQconnectdb( conninfo.c_str() );
    if ( PQstatus( connection ) != CONNECTION_OK ) {
        state.SkipWithError( PQerrorMessage( connection ) );
        PQfinish( connection );
        return nullptr;
    }
    PQclear( PQexec( connection, "set search_path to 'korvel'" ) );
    return connection;
}

bool Check( benchmark::State& state, PGresult* result ) {
    ExecStatusType const status = PQresultStatus( result );
    bool const ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
    if ( !ok ) {
        state.SkipWithError( PQresultErrorMessage( result ) );
    }
    return ok;
}

// Runs the prepared statement with the texts as its parameters.
PGresult* Exec( PGconn* connection, char const* name, std::vector<std::string> const& values ) {
    std::vector<char const*> pointers;
    for ( std::string const& value : values ) {
        pointers.push_back( value.c_str() );
    }
    return PQexecPrepared( connection, name, static_cast<int>( pointers.size() ), pointers.data(), nullptr,
                           nullptr, 0 );
}

// The archiver over the archive database with what it is made with; texts in the store.
struct ArchiverEnvironment {
    ArchiverEnvironment()
        : environment( Strings() ),
          texts( environment.threads, environment.clock ),
          pusher( environment.clock, environment.threads, environment.networkConfig, *environment.key,
                  *environment.key, environment.pool, environment.stop ),
          archiver( environment.clock, environment.threads, environment.stop, environment.config, Strings(),
                    Strings(), pusher, environment.intake, texts, 1 ) {
        connection.Connect( Strings().dataSource, Strings().userName, Strings().password );
        SACommand( &connection, "set search_path to korvel" ).Execute();
    }

    IntakeBenchmarkEnvironment environment;
    SQLStringHashes texts;
    SQLControlMessagePusher pusher;
    QuestionResultsArchiver archiver;
    SAConnection connection;
};

void BM_WriteStringsRawPrepared( benchmark::State& state ) {
    PGconn* connection = Connect( state );
    if ( connection == nullptr ) {
        return;
    }
    PQclear( PQprepare( connection, "write", "SELECT * FROM archive_write_strings( $1, $2, $3, $4 )", 4,
                        nullptr ) );
    std::vector<std::vector<std::string>> calls;
    for ( int i = 0; i < kStrings; ++i ) {
        calls.push_back( { Text( i ), Signed( HashedString::HashWithCaseFlag( Text( i ), true ) ),
                           Signed( kNameWhat ), "0" } );
    }
    for ( auto _ : state ) {
        for ( std::vector<std::string> const& call : calls ) {
            PGresult* result = Exec( connection, "write", call );
            bool const ok = Check( state, result );
            PQclear( result );
            if ( !ok ) {
                break;
            }
        }
    }
    state.SetItemsProcessed( state.iterations() * kStrings );
    PQfinish( connection );
}

BENCHMARK( BM_WriteStringsRawPrepared )->Unit( benchmark::kMillisecond );

// Filling the batch (a store lookup per text) is left out of the time.
void BM_WriteStringBatch( benchmark::State& state ) {
    ArchiverEnvironment e;
    for ( int i = 0; i < kStrings; ++i ) {
        e.texts.AddString( kNameWhat, Text( i ), true );
    }
    for ( auto _ : state ) {
        state.PauseTiming();
        for ( int i = 0; i < kStrings; ++i ) {
            e.archiver.AddStringToBatch( EventID{ kNameWhat, HashedString::HashWithCaseFlag( Text( i ), true ) }, 0 );
        }
        state.ResumeTiming();
        e.archiver.WriteStringBatch( e.connection );
    }
    state.SetItemsProcessed( state.iterations() * kStrings );
}

BENCHMARK( BM_WriteStringBatch )->Unit( benchmark::kMillisecond );

// The rows of an action-status question: each computer a status of its own, so that every row
// is distinct.
QueryMessage StatusReport() {
    std::vector<QueryMessage::SelectResult> rows;
    for ( int i = 0; i < kRows; ++i ) {
        QueryMessage::SelectResult row;
        row.pluralFlags = { 0 };
        std::uint32_t const values[] = { 1u, static_cast<std::uint32_t>( 1000 + i ) };
        row.singularResults.assign( std::begin( values ), std::end( values ) );
        row.computerID = static_cast<std::uint32_t>( i + 1 );
        row.answerTime = AbsoluteTime( 1e8 );
        rows.push_back( row );
    }
    std::vector<std::uint32_t> whats = { kNameWhat, ACTION_STATUS_WHAT_HASH };
    std::vector<TimeDifference> ages( 2, TimeDifference( 0 ) );
    QueryMessage report( 3, 4, kQuestion, 1, 1, AbsoluteTime( 1e9 ), {}, {}, false, 4, 2, 10, 0, 0, 0, 0, 64000,
                         TimeDifference( 10 ), TimeDifference( 10 ), TimeDifference( 5 ), {}, std::move( whats ),
                         {}, std::move( ages ), false, false );
    report.MutableSelectResults() = std::move( rows );
    report.mrTested = kRows;
    return report;
}

void BM_ArchiveRowsRawPrepared( benchmark::State& state ) {
    PGconn* connection = Connect( state );
    if ( connection == nullptr ) {
        return;
    }
    PQclear( PQprepare( connection, "question",
                        "SELECT * FROM insert_archive_question( $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                        "$13, $14, $15, $16 )",
                        16, nullptr ) );
    PQclear( PQprepare( connection, "column", "SELECT * FROM insert_archive_column( $1, $2, $3, $4, $5 )", 5,
                        nullptr ) );
    PQclear(
        PQprepare( connection, "result", "SELECT * FROM insert_archive_result( $1, $2, $3, $4 )", 4, nullptr ) );
    for ( auto _ : state ) {
        PQclear( PQexec( connection, "BEGIN" ) );
        PGresult* result = Exec( connection, "question",
                                 { std::to_string( kQuestion ), "5", "0", "0", "1", "0", "0",
                                   std::to_string( kRows ), "0", "10", "590", std::to_string( kRows ),
                                   std::to_string( kRows ), "0", "600", "0" } );
        if ( !Check( state, result ) ) {
            PQclear( result );
            break;
        }
        std::string const aqid = PQgetvalue( result, 0, 0 );
        PQclear( result );
        PQclear( Exec( connection, "column", { aqid, "0", Signed( ACTION_STATUS_WHAT_HASH ), "Status", "3" } ) );
        PQclear( Exec( connection, "column", { aqid, "1", "0", "Count", "6" } ) );
        for ( int i = 0; i < kRows; ++i ) {
            std::string const row = std::to_string( i + 1 );
            PQclear( Exec( connection, "result", { aqid, row, "0", std::to_string( 1000 + i ) } ) );
            PQclear( Exec( connection, "result", { aqid, row, "1", "1" } ) );
        }
        PQclear( PQexec( connection, "COMMIT" ) );
    }
    state.SetItemsProcessed( state.iterations() * kRows );
    PQfinish( connection );
}

BENCHMARK( BM_ArchiveRowsRawPrepared )->Unit( benchmark::kMillisecond );

// The summary of the result cache, the calls and the bookkeeping; the texts are not in the store,
// so the batch stays empty.
void BM_ArchiveResults( benchmark::State& state ) {
    ArchiverEnvironment e;
    SetEstimatedTotal( kRows );
    QueryMessage const report = StatusReport();
    e.environment.intake.AddToCacheBatch( report );
    e.environment.intake.DoProcessCacheBatch( e.environment.stop );
    ArchiveQuestion q;
    q.id = QuestionResultsArchiver::ActionKeyBit | 4;
    q.saved_question_id = 5;
    q.expire_seconds = 600;
    q.reissue_interval = 600;
    q.archive_interval = 600;
    q.include_errors_flag = true;
    q.include_no_results_flag = true;
    for ( auto _ : state ) {
        state.PauseTiming();
        e.archiver.AttachQuestionForTesting( q, kQuestion, e.environment.clock.Now(), kRows );
        state.ResumeTiming();
        e.archiver.ArchiveResults( q, e.connection, e.environment.clock.Now() );
    }
    state.SetItemsProcessed( state.iterations() * kRows );
}

BENCHMARK( BM_ArchiveResults )->Unit( benchmark::kMillisecond );

}  // namespace
