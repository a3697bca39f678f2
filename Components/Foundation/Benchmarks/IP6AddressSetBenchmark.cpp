// IP6AddressSetBenchmark.cpp - IP6AddressSet::Contains against a std::map of intervals.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "Foundation/IP6AddressSet.h"

namespace {

constexpr int RANGES = 100000;
constexpr int QUERIES = 4096;

struct Fixture {
    IP6AddressSet set;
    // The same intervals as first address -> address after the last, searched with upper_bound.
    std::map<IP6Address, Potential<IP6Address>> intervals;
    std::vector<IP6Address> queries;

    Fixture() {
        std::mt19937_64 random( 1 );
        std::vector<IP6AddressRange> ranges;
        ranges.reserve( RANGES );
        for ( int i = 0; i < RANGES; ++i ) {
            // Blocks of /100 to /128 within 2001:db8::/32, like subnets and single hosts.
            IP6Address address =
                IP6Address::FromHalves( 0x20010db800000000ull | ( random() & 0xFFFF ), random() );
            ranges.emplace_back( address, 100 + random() % 29 );
        }
        set = IP6AddressSet( ranges );
        auto const& b = set.Boundaries();
        for ( std::size_t i = 0; i < b.size(); i += 2 ) {
            intervals.emplace( b[i], i + 1 < b.size() ? Potential<IP6Address>( b[i + 1] )
                                                      : Potential<IP6Address>() );
        }
        // Half the queries inside a block, half anywhere in the /32 (nearly all misses).
        for ( int i = 0; i < QUERIES; ++i ) {
            if ( i % 2 == 0 ) {
                queries.push_back( ranges[random() % RANGES].First() );
            } else {
                queries.push_back( IP6Address::FromHalves(
                    0x20010db800000000ull | ( random() & 0xFFFF ), random() ) );
            }
        }
    }

    bool MapContains( IP6Address const& address ) const {
        auto above = intervals.upper_bound( address );
        if ( above == intervals.begin() ) {
            return false;
        }
        --above;
        return !above->second.Exists() || address < above->second.Get();
    }
};

Fixture const& GetFixture() {
    static Fixture const fixture = [] {
        Fixture made;
        for ( auto const& q : made.queries ) {
            if ( made.set.Contains( q ) != made.MapContains( q ) ) {
                std::abort();  // the baseline must answer the same question
            }
        }
        return made;
    }();
    return fixture;
}

void BM_IP6AddressSetContains( benchmark::State& state ) {
    Fixture const& f = GetFixture();
    std::size_t i = 0;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( f.set.Contains( f.queries[i++ % QUERIES] ) );
    }
    state.counters["boundaries"] = double( f.set.Boundaries().size() );
}

BENCHMARK( BM_IP6AddressSetContains );

void BM_StdMapUpperBound( benchmark::State& state ) {
    Fixture const& f = GetFixture();
    std::size_t i = 0;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( f.MapContains( f.queries[i++ % QUERIES] ) );
    }
}

BENCHMARK( BM_StdMapUpperBound );

}  // namespace
