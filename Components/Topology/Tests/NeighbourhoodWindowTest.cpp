// NeighbourhoodWindowTest.cpp - registration windows against a sorted-vector slice, and the
// masked-network budget of both variants.

#include <random>

#include <gtest/gtest.h>

#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Topology/NetworkConfig.h"

namespace {

ClientAddress Agent( unsigned char third, unsigned char last, unsigned char natLast = 0 ) {
    SocketAddress const own = Posix::MakeIP4SocketAddress( 10, 0, third, last, 17472 );
    return ClientAddress(
        own, natLast == 0 ? own : Posix::MakeIP4SocketAddress( 192, 168, 0, natLast, 0 ) );
}

struct NeighbourhoodWindowTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ) };
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 10, 1, 1, 1, 1 ) };

    std::vector<ClientAddress> Fill( std::vector<ClientAddress> const& addresses ) {
        config.ResetAddresses();
        for ( ClientAddress const& address : addresses ) {
            config.AddAddressPair( { address, 0 }, 0 );
        }
        config.EndAddingAddresses();
        std::vector<ClientAddress> ring;
        for ( AddressPair const& pair : config.GetCopyOfAddressVector() ) {
            ring.push_back( pair.first );
        }
        return ring;
    }

    std::vector<ClientAddress> Window( ClientAddress const& a, unsigned w, bool list ) {
        config.useVectorOptimization.Set( list );
        std::vector<ClientAddress> window;
        for ( AddressPair const& pair : config.GetCopyOfAddressVector( a, w ) ) {
            EXPECT_EQ( pair.second, 0u );
            window.push_back( pair.first );
        }
        return window;
    }
};

// With every address matching: up to e / 2 entries right before a, a, and the next (e + 1) / 2
// entries, where an a sorting after every entry takes them from the start.
std::vector<ClientAddress> Slice( std::vector<ClientAddress> const& ring,
                                  ClientAddress const& a,
                                  unsigned w,
                                  bool list ) {
    std::size_t const e = std::min<std::size_t>( w, ring.size() );
    std::size_t const p =
        static_cast<std::size_t>( std::lower_bound( ring.begin(), ring.end(), a ) - ring.begin() );
    bool const pastEnd = p == ring.size();
    if ( list && !pastEnd && p == 0 ) {
        return { a };
    }
    std::vector<ClientAddress> window;
    if ( !pastEnd ) {
        window.assign( ring.begin() + static_cast<std::ptrdiff_t>( p - std::min( p, e / 2 ) ),
                       ring.begin() + static_cast<std::ptrdiff_t>( p ) );
    }
    window.push_back( a );
    std::size_t i = pastEnd ? 0 : p;
    if ( i < ring.size() && ring[i] == a ) {
        ++i;
    }
    for ( std::size_t k = 0; k < ( e + 1 ) / 2 && i < ring.size(); ++k, ++i ) {
        window.push_back( ring[i] );
    }
    return window;
}

TEST_F( NeighbourhoodWindowTest, MatchesTheSliceModel ) {
    std::mt19937 rng( 106 );
    for ( int round = 0; round < 300; ++round ) {
        std::vector<ClientAddress> addresses;
        unsigned const size = rng() % 14;
        for ( unsigned i = 0; i < size; ++i ) {
            addresses.push_back( Agent( 0, static_cast<unsigned char>( 1 + rng() % 30 ) ) );
        }
        std::vector<ClientAddress> const ring = Fill( addresses );
        ClientAddress const a = Agent( 0, static_cast<unsigned char>( rng() % 32 ) );
        unsigned const w = rng() % 9;
        for ( bool list : { false, true } ) {
            EXPECT_EQ( Window( a, w, list ), Slice( ring, a, w, list ) )
                << "round " << round << " w " << w << " list " << list;
        }
    }
}

TEST_F( NeighbourhoodWindowTest, SpecificWindows ) {
    std::vector<ClientAddress> ten;
    for ( unsigned char i = 1; i <= 10; ++i ) {
        ten.push_back( Agent( 0, i ) );
    }
    Fill( ten );
    EXPECT_EQ( Window( Agent( 0, 5 ), 4, false ),
               ( std::vector{ Agent( 0, 3 ), Agent( 0, 4 ), Agent( 0, 5 ), Agent( 0, 6 ),
                              Agent( 0, 7 ) } ) );
    EXPECT_EQ( Window( Agent( 0, 5 ), 1, false ), ( std::vector{ Agent( 0, 5 ), Agent( 0, 6 ) } ) );
    EXPECT_EQ( Window( Agent( 0, 99 ), 4, false ),
               ( std::vector{ Agent( 0, 99 ), Agent( 0, 1 ), Agent( 0, 2 ) } ) );
    EXPECT_EQ( Window( Agent( 0, 0 ), 4, false ),
               ( std::vector{ Agent( 0, 0 ), Agent( 0, 1 ), Agent( 0, 2 ) } ) );
    EXPECT_EQ( Window( Agent( 0, 0 ), 4, true ), ( std::vector{ Agent( 0, 0 ) } ) );

    Fill( {} );
    EXPECT_EQ( Window( Agent( 0, 5 ), 4, false ), ( std::vector{ Agent( 0, 5 ) } ) );
    EXPECT_EQ( Window( Agent( 0, 5 ), 4, true ), ( std::vector{ Agent( 0, 5 ) } ) );
}

TEST_F( NeighbourhoodWindowTest, OtherMaskedNetworksAreSkippedWithinTheBudget ) {
    // NAT addresses set the ring order, so the two /24 networks interleave.
    std::vector<ClientAddress> addresses{ Agent( 0, 1, 1 ), Agent( 0, 2, 2 ), Agent( 1, 3, 3 ),
                                          Agent( 0, 50, 10 ) };
    for ( unsigned char n = 11; n <= 16; ++n ) {
        addresses.push_back( Agent( 1, n, n ) );
    }
    addresses.push_back( Agent( 0, 17, 17 ) );
    addresses.push_back( Agent( 0, 18, 18 ) );
    addresses.push_back( Agent( 0, 19, 19 ) );
    Fill( addresses );
    // The mask applies to the address bytes in memory order, low byte first: /24.
    config.addressMask.Set( 0x00ffffff );
    ClientAddress const a = Agent( 0, 50, 10 );
    // Six mismatches after a: the map variant looks at eight entries, the list variant at four.
    EXPECT_EQ( Window( a, 4, false ), ( std::vector{ Agent( 0, 1, 1 ), Agent( 0, 2, 2 ), a,
                                                     Agent( 0, 17, 17 ), Agent( 0, 18, 18 ) } ) );
    EXPECT_EQ( Window( a, 4, true ), ( std::vector{ Agent( 0, 1, 1 ), Agent( 0, 2, 2 ), a } ) );
}

}  // namespace
