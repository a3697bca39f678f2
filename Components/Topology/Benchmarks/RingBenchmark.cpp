// RingBenchmark.cpp - filling the server's pending ring with a million addresses and swapping it
// in, against sorting the same pairs in a plain vector.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Topology/NetworkConfig.h"

namespace {

std::vector<ClientAddress> Addresses( std::size_t count ) {
    std::vector<ClientAddress> addresses;
    addresses.reserve( count );
    for ( std::size_t i = 0; i < count; ++i ) {
        // Shuffled order: a multiplicative step through the space.
        std::uint32_t const n = static_cast<std::uint32_t>( ( i * 2654435761u ) % count );
        SocketAddress const a = Posix::MakeIP4SocketAddress(
            10, static_cast<unsigned char>( n >> 16 ), static_cast<unsigned char>( n >> 8 ),
            static_cast<unsigned char>( n ), 17472 );
        addresses.emplace_back( a, a );
    }
    return addresses;
}

void FillAndSwapRing( benchmark::State& state ) {
    std::vector<ClientAddress> const addresses =
        Addresses( static_cast<std::size_t>( state.range( 0 ) ) );
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network( threadModel, clock );
    NetworkConfig config( clock, network, threadModel, "/nonexistent",
                          addresses.front().Address() );
    for ( auto _ : state ) {
        config.ClearPendingAddresses();
        for ( ClientAddress const& address : addresses ) {
            config.AddPendingAddressPair( { address, 0 }, 0, AbsoluteTime( 1 ) );
        }
        config.EndAddingPendingAddresses();
        config.SwapPendingAddresses();
        benchmark::DoNotOptimize( config.GetAddressCount() );
    }
}

void SortVectorBaseline( benchmark::State& state ) {
    std::vector<ClientAddress> const addresses =
        Addresses( static_cast<std::size_t>( state.range( 0 ) ) );
    for ( auto _ : state ) {
        AddressVector list;
        for ( ClientAddress const& address : addresses ) {
            list.emplace_back( address, 0 );
        }
        std::sort( list.begin(), list.end() );
        benchmark::DoNotOptimize( list.data() );
    }
}

}  // namespace

BENCHMARK( FillAndSwapRing )->Arg( 1000000 )->Unit( benchmark::kMillisecond );
BENCHMARK( SortVectorBaseline )->Arg( 1000000 )->Unit( benchmark::kMillisecond );
