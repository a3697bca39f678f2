// PeerSelectionBenchmark.cpp - choosing the next peer and cutting a registration window out of a
// ring of a million addresses, against a lower_bound on a sorted vector.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Topology/NetworkConfig.h"

namespace {

constexpr std::uint32_t RING_SIZE = 1000000;

ClientAddress Address( std::uint32_t n ) {
    SocketAddress const a = Posix::MakeIP4SocketAddress( 10, static_cast<unsigned char>( n >> 16 ),
                                                         static_cast<unsigned char>( n >> 8 ),
                                                         static_cast<unsigned char>( n ), 17472 );
    return ClientAddress( a, a );
}

struct Ring {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent", Address( 0 ).Address() };
    std::vector<ClientAddress> sorted;

    Ring() {
        config.ClearPendingAddresses();
        for ( std::uint32_t i = 0; i < RING_SIZE; ++i ) {
            config.AddPendingAddressPair( { Address( i ), 0 }, 0, AbsoluteTime( 1 ) );
            sorted.push_back( Address( i ) );
        }
        config.EndAddingPendingAddresses();
        config.SwapPendingAddresses();
        std::sort( sorted.begin(), sorted.end() );
        config.CheckAndSetSourceAddress( Address( RING_SIZE / 2 ) );
    }
};

Ring& TheRing() {
    static Ring ring;
    return ring;
}

void NextPeerAddress( benchmark::State& state ) {
    Ring& ring = TheRing();
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( ring.config.GetNextPeerAddress() );
    }
}

void NeighbourhoodWindow( benchmark::State& state ) {
    Ring& ring = TheRing();
    ring.config.useVectorOptimization.Set( state.range( 0 ) != 0 );
    std::uint32_t n = 12345;
    for ( auto _ : state ) {
        n = ( n + 7919 ) % RING_SIZE;
        benchmark::DoNotOptimize( ring.config.GetCopyOfAddressVector( Address( n ), 20 ) );
    }
}

void LowerBoundBaseline( benchmark::State& state ) {
    Ring& ring = TheRing();
    std::uint32_t n = 12345;
    for ( auto _ : state ) {
        n = ( n + 7919 ) % RING_SIZE;
        benchmark::DoNotOptimize(
            std::lower_bound( ring.sorted.begin(), ring.sorted.end(), Address( n ) ) );
    }
}

}  // namespace

BENCHMARK( NextPeerAddress );
BENCHMARK( NeighbourhoodWindow )->Arg( 0 )->Arg( 1 );
BENCHMARK( LowerBoundBaseline );
