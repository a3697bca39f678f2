// URLLookupBenchmark.cpp - finding the newest download of a URL hash among 100,000 package files:
// the map's range on the hash column's index against a substring() comparison of every row.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Hex.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/FileChunks/ServerPackageFileStatus.h"
#include "Server/FileChunks/URLHashDownloadsMap.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "Server/Tests/ServerSchema.h"

namespace {

constexpr int kRows = 100000;

// 100,000 package files with distinct 126-digit hashes, all with a finished download.
SQLConnectionStrings const& Strings() {
    static SQLConnectionStrings const strings = FreshPostgresStrings(
        ServerSchema() +
        "\nINSERT INTO korvel.package_files ( source, source_url_hash, download_identifier ) "
        "SELECT 'http://example.test/' || n, left( md5( n::text ) || md5( 'b' || n ) || "
        "md5( 'c' || n ) || md5( 'd' || n ), 126 ), '" +
        IdentifierText( 'a' ) + "' FROM generate_series( 1, " + std::to_string( kRows ) +
        " ) n;\nANALYZE korvel.package_files;\n" );
    return strings;
}

struct Environment {
    Environment() : pool( clock, threads, stop, Strings(), config, 1 ) {
        StartFileServiceCryptosystem();
        SQLQueryRetry::Execute<void>( pool, [&]( SAConnection& connection ) {
            SACommand select( &connection, "select source_url_hash from package_files where id % "
                                           "100 = 0 order by id" );
            select.Execute();
            while ( select.FetchNext() ) {
                hashes.push_back( select.Field( 1 ).asString() );
            }
        } );
    }

    SimulatedClock clock;
    Posix::ThreadModel threads;
    ManualStopInterface stop;
    SQLConnectConfig config;
    DatabaseConnectionPool pool;
    std::vector<std::string> hashes;
};

// The map as the handler uses it, its cache emptied before each lookup.
void BM_URLLookupIndexRange( benchmark::State& state ) {
    Environment environment;
    std::size_t next = 0;
    for ( auto _ : state ) {
        std::vector<unsigned char> const hash =
            HexDecode( environment.hashes[next++ % environment.hashes.size()] );
        URLHashDownloadsMap map( environment.clock, environment.pool );
        Potential<URLHashDownloadsMap::Entry> found = map.LookupByHash( AsRange( hash ) );
        if ( !found.Exists() ) {
            state.SkipWithError( "not found" );
            break;
        }
        benchmark::DoNotOptimize( found );
    }
}

BENCHMARK( BM_URLLookupIndexRange )->Unit( benchmark::kMillisecond );

// The same lookup with the prefix compared by substring(), which no index serves.
void BM_URLLookupSubstring( benchmark::State& state ) {
    Environment environment;
    KorvelDatabaseQuery query;
    query.All(
        "SELECT id, source, source_url_hash, download_identifier, download_seconds "
        "  FROM package_files   WHERE id = ( SELECT max(id) FROM package_files "
        "  WHERE substring(source_url_hash, 1, :source_url_hash_len) = :source_url_hash "
        "  AND deleted_flag = 0 AND download_identifier is not null AND download_identifier != '' "
        "  AND download_identifier NOT LIKE 'ERROR:%' )",
        0 );
    std::size_t next = 0;
    for ( auto _ : state ) {
        std::string const& hash = environment.hashes[next++ % environment.hashes.size()];
        bool const found = SQLQueryRetry::Execute<bool>( environment.pool, [&]( SAConnection& c ) {
            SQLCommand command( c, query );
            command.SetParam( "source_url_hash", hash );
            // As a 32-bit number: substring() takes no bigint length.
            command.Param( "source_url_hash_len" ).setAsLong() = static_cast<long>( hash.size() );
            command.Execute();
            return command.FetchNext();
        } );
        if ( !found ) {
            state.SkipWithError( "not found" );
            break;
        }
    }
}

BENCHMARK( BM_URLLookupSubstring )->Unit( benchmark::kMillisecond );

}  // namespace
