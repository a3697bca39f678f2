// SQLiteAppConfigBenchmark.cpp - settings reads, writes, listings and removals against raw SQLite.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Config/SQLiteAppConfig.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

namespace {

constexpr int READ_KEYS = 1000;

std::string KeyOf( int i ) {
    return "Bench.Key" + std::to_string( i );
}

// A store in a folder of its own, removed with it.
struct Folder {
    Folder() {
        char name[] = "/tmp/SettingsBench-XXXXXX";
        path = mkdtemp( name );
    }

    ~Folder() { boost::filesystem::remove_all( path ); }

    std::string path;
};

struct Store {
    Store() : config( folder.path + "/bench.db", 60.0, stop, threads ) {}

    Folder folder;
    StopEvent stop;
    Posix::ThreadModel threads;
    SQLiteAppConfig config;
};

Store& SharedReadStore() {
    static Store* store = [] {
        auto* made = new Store;
        for ( int i = 0; i < READ_KEYS; ++i ) {
            made->config.SetNumeric( KeyOf( i ), static_cast<unsigned>( i ) );
        }
        return made;
    }();
    return *store;
}

void BM_SettingsRead( benchmark::State& state ) {
    Store& store = SharedReadStore();
    int i = state.thread_index() * 37;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( store.config.GetNumericOr( KeyOf( i++ % READ_KEYS ), 0 ) );
    }
}

BENCHMARK( BM_SettingsRead )->Threads( 1 )->Threads( 8 )->UseRealTime();

// Baseline: one connection per thread, one cached prepared statement, same schema and keys.
void BM_RawSQLiteRead( benchmark::State& state ) {
    Store& store = SharedReadStore();
    sqlite3* db = nullptr;
    sqlite3_open( store.config.GetPath().c_str(), &db );
    sqlite3_busy_timeout( db, 60000 );
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT value_int, value_string, protected_flag FROM app_config_config WHERE key = ? "
        "AND deleted_flag = 0;",
        -1, &statement, nullptr );
    int i = state.thread_index() * 37;
    for ( auto _ : state ) {
        std::string key = KeyOf( i++ % READ_KEYS );
        sqlite3_bind_text( statement, 1, key.data(), static_cast<int>( key.size() ),
                           SQLITE_TRANSIENT );
        if ( sqlite3_step( statement ) == SQLITE_ROW ) {
            benchmark::DoNotOptimize( sqlite3_column_int( statement, 0 ) );
        }
        sqlite3_reset( statement );
    }
    sqlite3_finalize( statement );
    sqlite3_close( db );
}

BENCHMARK( BM_RawSQLiteRead )->Threads( 1 )->Threads( 8 )->UseRealTime();

void BM_SettingsWrite( benchmark::State& state ) {
    Store store;
    unsigned value = 0;
    for ( auto _ : state ) {
        store.config.SetNumeric( "Bench.Write", ++value );
    }
}

BENCHMARK( BM_SettingsWrite );

void BM_RawSQLiteReplace( benchmark::State& state ) {
    Store store;
    sqlite3* db = nullptr;
    sqlite3_open( store.config.GetPath().c_str(), &db );
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(
        db,
        "REPLACE INTO app_config_config (key, value_string, value_int, deleted_flag, "
        "protected_flag) VALUES ('Bench.Write', NULL, ?, 0, 0);",
        -1, &statement, nullptr );
    int value = 0;
    for ( auto _ : state ) {
        sqlite3_bind_int( statement, 1, ++value );
        sqlite3_step( statement );
        sqlite3_reset( statement );
    }
    sqlite3_finalize( statement );
    sqlite3_close( db );
}

BENCHMARK( BM_RawSQLiteReplace );

// Fills in one transaction; ten thousand autocommits would dominate the run.
void FillTenThousand( SQLiteAppConfig& config ) {
    sqlite3* db = nullptr;
    sqlite3_open( config.GetPath().c_str(), &db );
    sqlite3_exec( db, "BEGIN", nullptr, nullptr, nullptr );
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2( db, "INSERT INTO app_config_config (key, value_int) VALUES (?, 1);", -1,
                        &statement, nullptr );
    for ( int i = 0; i < 10000; ++i ) {
        std::string key = "Tree." + std::to_string( i % 100 ) + "." + std::to_string( i );
        sqlite3_bind_text( statement, 1, key.data(), static_cast<int>( key.size() ),
                           SQLITE_TRANSIENT );
        sqlite3_step( statement );
        sqlite3_reset( statement );
    }
    sqlite3_finalize( statement );
    sqlite3_exec( db, "COMMIT", nullptr, nullptr, nullptr );
    sqlite3_close( db );
}

void BM_GetChildKeys10k( benchmark::State& state ) {
    Store store;
    FillTenThousand( store.config );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( store.config.GetChildKeys( "Tree" ) );
    }
}

BENCHMARK( BM_GetChildKeys10k )->Unit( benchmark::kMillisecond );

void BM_Remove10k( benchmark::State& state ) {
    for ( auto _ : state ) {
        state.PauseTiming();
        auto store = std::make_unique<Store>();
        FillTenThousand( store->config );
        state.ResumeTiming();
        store->config.Remove( "Tree" );
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}

BENCHMARK( BM_Remove10k )->Unit( benchmark::kMillisecond )->Iterations( 3 );

}  // namespace
