// SettingsCacheBenchmark.cpp - reading settings through the cache's typed getters, over 2,000
// settings on 1 and 8 threads, against a plain std::map find under a std::shared_mutex.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Runtime/Posix/ThreadModel.h"
#include "Server/Settings/SettingsCache.h"

namespace {

constexpr unsigned kSettings = 2000;

// Names as long as the server's own ("load_questions_interval"), every fourth an interval.
std::vector<std::string> const& Names() {
    static std::vector<std::string> const names = [] {
        std::vector<std::string> made;
        for ( unsigned i = 0; i < kSettings; ++i ) {
            char name[64];
            std::snprintf( name, sizeof name, "server_tunable_%04u_%s", i,
                           i % 4 == 0 ? "interval" : "limit" );
            made.emplace_back( name );
        }
        return made;
    }();
    return names;
}

SystemSetting Setting( std::string const& name, unsigned i ) {
    SystemSetting setting = SystemSetting::NumericSetting( name, double( i ), Potential<double>() );
    setting.id = i + 1;
    return setting;
}

struct Baseline {
    Baseline() {
        for ( unsigned i = 0; i < kSettings; ++i ) {
            settings.emplace( Names()[i], Setting( Names()[i], i ) );
        }
    }

    double Get( std::string const& name, double otherwise ) const {
        std::shared_lock<std::shared_mutex> const lock( mutex );
        auto const found = settings.find( name );
        return found == settings.end() ? otherwise : found->second.GetNumber( otherwise );
    }

    mutable std::shared_mutex mutex;
    std::map<std::string, SystemSetting> settings;
};

struct Subject {
    Subject() : cache( threads ) {
        std::vector<SystemSetting> all;
        for ( unsigned i = 0; i < kSettings; ++i ) {
            all.push_back( Setting( Names()[i], i ) );
        }
        cache.UpdateSettings( all, 0, false );
    }

    Posix::ThreadModel threads;
    SettingsCache cache;
};

// Each thread walks the names from its own starting point, one read per iteration.
template <typename Read>
void ReadAll( benchmark::State& state, Read const& read ) {
    std::vector<std::string> const& names = Names();
    unsigned at = static_cast<unsigned>( state.thread_index() ) * 251 % kSettings;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( read( names[at] ) );
        at = at + 1 == kSettings ? 0 : at + 1;
    }
    state.SetItemsProcessed( state.iterations() );
}

void BM_MapUnderSharedMutex( benchmark::State& state ) {
    static Baseline const baseline;
    ReadAll( state, [&]( std::string const& name ) { return baseline.Get( name, 1 ); } );
}

void BM_SettingsCacheNumeric( benchmark::State& state ) {
    static Subject const subject;
    ReadAll( state, [&]( std::string const& name ) {
        return subject.cache.GetNumericSettingValue( name, 1 );
    } );
}

void BM_SettingsCacheUInt32( benchmark::State& state ) {
    static Subject const subject;
    ReadAll( state, [&]( std::string const& name ) {
        return subject.cache.GetUInt32SettingValue( name, 1 );
    } );
}

}  // namespace

BENCHMARK( BM_MapUnderSharedMutex )->Threads( 1 )->Threads( 8 )->UseRealTime();
BENCHMARK( BM_SettingsCacheNumeric )->Threads( 1 )->Threads( 8 )->UseRealTime();
BENCHMARK( BM_SettingsCacheUInt32 )->Threads( 1 )->Threads( 8 )->UseRealTime();
