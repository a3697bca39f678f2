// URLMapDatabaseBenchmark.cpp - looking a URL up by its hash in a database of 10^5 mappings, from
// the database and from the in-memory cache, against the full-table scan of a hash-prefix
// comparison.

#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Config/SQLiteStatement.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/URLHashCreator.h"
#include "Foundation/Hex.h"
#include "Messages/URLMapDatabase.h"
#include "Runtime/SimulatedClock.h"

namespace {

constexpr int kRows = 100000;

struct Fixture {
    Fixture()
        : folder( boost::filesystem::temp_directory_path() /
                  boost::filesystem::unique_path( "urlmap-bench-%%%%-%%%%" ) ),
          clock( AbsoluteTime( 800000000 ) ) {
        InitializeCryptosystemNoFIPS();
        boost::filesystem::create_directories( folder );
        database = std::make_unique<URLMapDatabase>( clock, ( folder / "url-maps.db" ).string() );
        DownloadIdentifier const id( "name", "SHA-512", DownloadChunkID( AsOctets( "root" ) ),
                                     { 100 } );
        std::ostringstream idText;
        idText << id;
        {
            SQLiteDatabase& db = database->Database();
            db.ExecuteStatement( "BEGIN" );
            SQLiteStatement insert( db,
                                    "INSERT INTO url_maps ( url, url_hash, download_identifier, "
                                    "expiration ) VALUES ( :url, :url_hash, :dlid, :expiration )" );
            for ( int i = 0; i < kRows; ++i ) {
                std::string const url = "http://files.example/" + std::to_string( i );
                hashes.push_back( URLHashCreator::CreateSHA496Hash( AsOctets( url ) ) );
                insert.Reset();
                insert.BindStringParameter( "url", url );
                insert.BindStringParameter( "url_hash",
                                            URLHashCreator::CreateSHA504HashString( url ) );
                insert.BindStringParameter( "dlid", idText.str() );
                insert.BindInt64Parameter( "expiration", 2000000000 );
                insert.Execute();
            }
            db.ExecuteStatement( "COMMIT" );
        }
        // Opened afresh, as after a restart: the rows written behind its back get counted.
        database = std::make_unique<URLMapDatabase>( clock, ( folder / "url-maps.db" ).string() );
    }

    ~Fixture() {
        database.reset();
        boost::filesystem::remove_all( folder );
    }

    boost::filesystem::path folder;
    SimulatedClock clock;
    std::unique_ptr<URLMapDatabase> database;
    std::vector<std::vector<unsigned char>> hashes;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

Range<unsigned char const*> R( std::vector<unsigned char> const& bytes ) {
    return Range<unsigned char const*>( bytes.data(), bytes.data() + bytes.size() );
}

// Each iteration a different URL, so every lookup reads the database.
void BM_URLMapLookupByHashUncached( benchmark::State& state ) {
    Fixture& fixture = TheFixture();
    std::size_t next = 0;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( fixture.database->LookupByHash( R( fixture.hashes[next] ) ) );
        next = ( next + 1 ) % fixture.hashes.size();
    }
}

BENCHMARK( BM_URLMapLookupByHashUncached )->Iterations( kRows / 2 );

// One URL again and again: answered from the in-memory cache.
void BM_URLMapLookupByHashCached( benchmark::State& state ) {
    Fixture& fixture = TheFixture();
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( fixture.database->LookupByHash( R( fixture.hashes[0] ) ) );
    }
}

BENCHMARK( BM_URLMapLookupByHashCached );

// A new mapping into the full table, which pushes the oldest row out.
void BM_URLMapStoreAtTheRowBound( benchmark::State& state ) {
    Fixture& fixture = TheFixture();
    DownloadIdentifier const id( "name", "SHA-512", DownloadChunkID( AsOctets( "root" ) ),
                                 { 100 } );
    int next = 0;
    for ( auto _ : state ) {
        std::string const url = "http://new.example/" + std::to_string( next++ );
        fixture.database->Store( R( URLHashCreator::CreateSHA504Hash( AsOctets( url ) ) ), url, id,
                                 AbsoluteTime( 900000000 ), {} );
    }
}

BENCHMARK( BM_URLMapStoreAtTheRowBound )->Iterations( 200 );

// The same rows found by comparing a prefix of every url_hash.
void BM_URLMapLookupByPrefixScan( benchmark::State& state ) {
    Fixture& fixture = TheFixture();
    SQLiteStatement scan( fixture.database->Database(),
                          "SELECT id, url, url_hash, download_identifier, expiration, "
                          "signed_message FROM url_maps WHERE substr(url_hash, 1, :n) = "
                          ":url_hash AND expiration > :deadline" );
    std::size_t next = kRows / 2;
    for ( auto _ : state ) {
        scan.Reset();
        scan.BindInt32Parameter( "n", 124 );
        scan.BindStringParameter( "url_hash", HexEncode( R( fixture.hashes[next] ) ) );
        scan.BindInt64Parameter( "deadline", 0 );
        benchmark::DoNotOptimize( scan.FetchNext() );
        next = ( next + 1 ) % fixture.hashes.size();
    }
}

BENCHMARK( BM_URLMapLookupByPrefixScan )->Iterations( 200 );

}  // namespace
