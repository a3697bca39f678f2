// SubnetThrottlesBenchmark.cpp - finding a peer's throttle: from the address cache and by the
// subnet search, against a plain hash-map lookup of the same addresses.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Network/SubnetThrottles.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

constexpr unsigned PEERS = 4096;

// Twenty throttles of five /24 subnets each; the peers spread over all of them.
std::string ThrottleFile() {
    std::ostringstream file;
    for ( unsigned throttle = 0; throttle < 20; ++throttle ) {
        file << "BeginThrottle\nBytesPerSecond 1M\n";
        for ( unsigned subnet = 0; subnet < 5; ++subnet ) {
            file << "10." << throttle << "." << subnet << ".0/24\n";
        }
        file << "EndThrottle\n";
    }
    return file.str();
}

std::uint32_t PeerNumber( unsigned i ) {
    return ( 10u << 24 ) | ( ( i % 20 ) << 16 ) | ( ( i / 20 % 5 ) << 8 ) | ( i % 251 );
}

std::vector<SocketAddress> Peers() {
    std::vector<SocketAddress> peers;
    for ( unsigned i = 0; i < PEERS; ++i ) {
        peers.push_back( Posix::MakeIP4SocketAddress( PeerNumber( i ), 52311 ) );
    }
    return peers;
}

void Lookups( benchmark::State& state, std::size_t cacheLimit ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    ManualStopInterface stop;
    SubnetThrottles throttles( clock, threadModel, 1000000, 100, 100, 100, 20, cacheLimit );
    std::istringstream file( ThrottleFile() );
    throttles.LoadThrottleSubnets( file, "bench", stop );
    std::vector<SocketAddress> const peers = Peers();
    for ( SocketAddress const& peer : peers ) {
        throttles.GetThrottleIndex( peer );
    }
    std::size_t i = 0;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( throttles.GetThrottleIndex( peers[i] ) );
        i = ( i + 1 ) % PEERS;
    }
}

// The subject: every peer answered from the address cache.
void BM_CachedThrottleIndex( benchmark::State& state ) {
    Lookups( state, SubnetThrottles::DEFAULT_ADDRESS_CACHE_LIMIT );
}

// The search over 100 subnets that a peer outside the cache costs.
void BM_SearchedThrottleIndex( benchmark::State& state ) {
    Lookups( state, 0 );
}

// The baseline: the same addresses in a plain hash map.
void BM_UnorderedMapLookup( benchmark::State& state ) {
    std::unordered_map<std::uint32_t, unsigned> map;
    for ( unsigned i = 0; i < PEERS; ++i ) {
        map[PeerNumber( i )] = 1 + i % 20;
    }
    std::size_t i = 0;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( map.find( PeerNumber( unsigned( i ) ) )->second );
        i = ( i + 1 ) % PEERS;
    }
}

}  // namespace

BENCHMARK( BM_UnorderedMapLookup );
BENCHMARK( BM_CachedThrottleIndex );
BENCHMARK( BM_SearchedThrottleIndex );
