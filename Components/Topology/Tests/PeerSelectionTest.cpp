// PeerSelectionTest.cpp - next and previous peers, peer lists and failure back-off against a
// sorted-vector model of the ring.

#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "Logging/ActivityCounters.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Topology/NetworkConfig.h"

namespace {

ClientAddress Agent( unsigned last, unsigned short port = 17472 ) {
    SocketAddress const own =
        Posix::MakeIP4SocketAddress( 10, 0, static_cast<unsigned char>( last / 256 ),
                                     static_cast<unsigned char>( last % 256 ), port );
    return ClientAddress( own, own );
}

struct PeerSelectionTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ) };
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 10, 1, 1, 1, 1 ) };

    void Fill( std::vector<ClientAddress> const& addresses ) {
        config.ResetAddresses();
        for ( ClientAddress const& address : addresses ) {
            config.AddAddressPair( { address, 0 }, 0 );
        }
        config.EndAddingAddresses();
    }

    // A node of its own, since the own address can be set only once.
    std::unique_ptr<NetworkConfig> Node( std::vector<ClientAddress> const& ring,
                                         ClientAddress const& own ) {
        auto node = std::make_unique<NetworkConfig>( clock, network, threadModel, "/nonexistent",
                                                     Posix::MakeIP4SocketAddress( 1, 1, 1, 1, 1 ) );
        node->ResetAddresses();
        for ( ClientAddress const& address : ring ) {
            node->AddAddressPair( { address, 0 }, 0 );
        }
        node->EndAddingAddresses();
        EXPECT_TRUE( node->CheckAndSetSourceAddress( own ) );
        return node;
    }

    // Advances the simulated clock to the given time.
    void At( double seconds ) { clock.SleepFor( AbsoluteTime( seconds ) - clock.Now() ); }
};

TEST_F( PeerSelectionTest, NoUsableNeighbourThrowsAndListsStayShort ) {
    EXPECT_THROW( config.GetNextPeerAddress(), InvalidNetworkConfig );
    EXPECT_TRUE( config.GetNextPeerAddressList( 3 ).empty() );

    auto node = Node( { Agent( 1 ) }, Agent( 1 ) );
    EXPECT_THROW( node->GetNextPeerAddress(), InvalidNetworkConfig );
    EXPECT_THROW( node->GetPreviousPeerAddress(), InvalidNetworkConfig );
    EXPECT_THROW( node->GetNextPeerAddressIgnoringFailure(), InvalidNetworkConfig );

    // The own address last: nothing after it, and no wrapping.
    node = Node( { Agent( 1 ), Agent( 2 ), Agent( 3 ) }, Agent( 3 ) );
    EXPECT_THROW( node->GetNextPeerAddress(), InvalidNetworkConfig );
    EXPECT_TRUE( node->GetNextPeerAddressList( 5 ).empty() );
    EXPECT_EQ( node->GetPreviousPeerAddress().address, Agent( 2 ) );
    EXPECT_EQ( node->GetPreviousPeerAddressList( 5 ), ( std::vector{ Agent( 2 ), Agent( 1 ) } ) );

    // A known own address missing from the ring.
    node = Node( { Agent( 1 ), Agent( 2 ) }, Agent( 3 ) );
    EXPECT_THROW( node->GetNextPeerAddress(), InvalidNetworkConfig );
    EXPECT_THROW( node->GetPreviousPeerAddressIgnoringFailure(), InvalidNetworkConfig );
    EXPECT_TRUE( node->GetPreviousPeerAddressList( 5 ).empty() );
}

TEST_F( PeerSelectionTest, ControlAddressOverridesTheRing ) {
    Fill( { Agent( 1 ), Agent( 2 ), Agent( 3 ) } );
    ASSERT_TRUE( config.CheckAndSetSourceAddress( Agent( 2 ) ) );
    SocketAddress const control = Posix::MakeIP4SocketAddress( 10, 2, 2, 2, 99 );
    config.SetControlAddress( control.ToString() );
    EXPECT_EQ( config.GetNextPeerAddress().address, ClientAddress( control, control ) );
    EXPECT_EQ( config.GetPreviousPeerAddress().address, ClientAddress( control, control ) );
    EXPECT_EQ( config.GetNextPeerAddressIgnoringFailure(), Agent( 3 ) );
}

TEST_F( PeerSelectionTest, UnknownOwnAddressStartsAtTheFirstEntry ) {
    Fill( { Agent( 1 ), Agent( 2 ), Agent( 3 ) } );
    EXPECT_EQ( config.GetNextPeerAddress().address, Agent( 2 ) );
    EXPECT_EQ( config.GetNodeAddress( 7, false ).address, Agent( 2 ) );
    EXPECT_EQ( config.GetNodeAddress( 7, false ).number, 0u );
    EXPECT_THROW( config.GetPreviousPeerAddress(), InvalidNetworkConfig );
    EXPECT_THROW( config.GetPreviousPeerAddressIgnoringFailure(), InvalidNetworkConfig );
}

TEST_F( PeerSelectionTest, PortZeroEntriesTakeAPlaceInListsWithoutBeingListed ) {
    Fill( { Agent( 1 ), Agent( 2 ), Agent( 3, 0 ), Agent( 4 ) } );
    ASSERT_TRUE( config.CheckAndSetSourceAddress( Agent( 1 ) ) );
    EXPECT_EQ( config.GetNextPeerAddressList( 3 ), ( std::vector{ Agent( 2 ), Agent( 4 ) } ) );
    EXPECT_EQ( config.GetNextPeerAddressList( 2 ), ( std::vector{ Agent( 2 ) } ) );
}

TEST_F( PeerSelectionTest, FailedAddressesBackOffWithinLimits ) {
    config.SetPeerInitialRetryInSeconds( 2 );
    Fill( { Agent( 1 ), Agent( 2 ), Agent( 3 ) } );
    ASSERT_TRUE( config.CheckAndSetSourceAddress( Agent( 1 ) ) );

    auto delay = [&] { return config.GetCopyOfAddressMap().at( Agent( 2 ) ).retryDelay.Seconds(); };
    for ( double expected : { 2.0, 16.0, 128.0, 1024.0, 3600.0, 3600.0 } ) {
        config.SetAddressFailed( Agent( 2 ) );
        EXPECT_EQ( delay(), expected );
    }
    config.SetAddressSucceeded( Agent( 2 ) );
    EXPECT_EQ( config.GetNextPeerAddress().address, Agent( 2 ) );
    config.SetAddressFailed( Agent( 2 ) );
    EXPECT_EQ( delay(), 8.0 );
    config.SetAddressFailed( Agent( 2 ) );
    EXPECT_EQ( delay(), 64.0 );

    // Skipped through the whole delay, chosen just after it.
    config.SetAddressSucceeded( Agent( 2 ) );
    config.SetAddressFailed( Agent( 2 ) );
    config.SetAddressFailed( Agent( 2 ) );
    ASSERT_EQ( delay(), 64.0 );
    double const failedAt = clock.Now().Seconds();
    At( failedAt + 64 );
    EXPECT_EQ( config.GetNextPeerAddress().address, Agent( 3 ) );
    EXPECT_EQ( TheActivityCounters().Get( 30 ), 1u );
    EXPECT_EQ( config.GetNextPeerAddressIgnoringFailure(), Agent( 2 ) );
    At( failedAt + 64.001 );
    EXPECT_EQ( config.GetNextPeerAddress().address, Agent( 2 ) );

    // An address outside the ring changes nothing.
    AddressMap const before = config.GetCopyOfAddressMap();
    config.SetAddressFailed( Agent( 9 ) );
    EXPECT_EQ( config.GetCopyOfAddressMap().size(), before.size() );
    EXPECT_EQ( config.GetCopyOfAddressMap().count( Agent( 9 ) ), 0u );
}

TEST_F( PeerSelectionTest, MatchesTheSortedVectorModel ) {
    std::mt19937 rng( 104 );
    for ( int round = 0; round < 200; ++round ) {
        std::vector<ClientAddress> addresses;
        unsigned const size = 1 + rng() % 12;
        for ( unsigned i = 0; i < size; ++i ) {
            addresses.push_back( Agent( rng() % 40, rng() % 5 == 0 ? 0 : 17472 ) );
        }
        // The own address can be set only once, so every round has a node of its own.
        NetworkConfig node( clock, network, threadModel, "/nonexistent",
                            Posix::MakeIP4SocketAddress( 1, 1, 1, 1, 1 ) );
        node.ResetAddresses();
        for ( ClientAddress const& address : addresses ) {
            node.AddAddressPair( { address, 0 }, 0 );
        }
        node.EndAddingAddresses();
        std::vector<ClientAddress> ring;
        for ( AddressPair const& pair : node.GetCopyOfAddressVector() ) {
            ring.push_back( pair.first );
        }
        std::vector<bool> failing( ring.size() );
        for ( std::size_t i = 0; i < ring.size(); ++i ) {
            failing[i] = rng() % 3 == 0;
            if ( failing[i] ) {
                node.SetAddressFailed( ring[i] );
            }
        }
        // An unknown own address starts the walk at the first entry.
        auto const own = static_cast<std::ptrdiff_t>( rng() % ring.size() );
        bool const known = round % 4 != 0;
        if ( known ) {
            ASSERT_TRUE( node.CheckAndSetSourceAddress( ring[static_cast<std::size_t>( own )] ) );
        }
        std::ptrdiff_t const start = known ? own : 0;
        auto const end = static_cast<std::ptrdiff_t>( ring.size() );
        for ( bool previous : { false, true } ) {
            std::ptrdiff_t const step = previous ? -1 : 1;
            Potential<ClientAddress> expected;
            for ( std::ptrdiff_t i = start + step; i >= 0 && i < end; i += step ) {
                if ( !failing[static_cast<std::size_t>( i )] ) {
                    expected = ring[static_cast<std::size_t>( i )];
                    break;
                }
            }
            if ( expected.Exists() ) {
                EXPECT_EQ( node.GetPeerAddress( previous ).address, expected.Get() ) << round;
            } else {
                EXPECT_THROW( node.GetPeerAddress( previous ), InvalidNetworkConfig ) << round;
            }
            for ( unsigned n = 0; n < 5; ++n ) {
                std::vector<ClientAddress> list;
                std::ptrdiff_t i = start;
                for ( unsigned k = 0; k < n; ++k ) {
                    i += step;
                    if ( i < 0 || i >= end ) {
                        break;
                    }
                    if ( !ring[static_cast<std::size_t>( i )].HasZeroPort() ) {
                        list.push_back( ring[static_cast<std::size_t>( i )] );
                    }
                }
                EXPECT_EQ( node.GetPeerAddressList( previous, n ), list ) << round << " n " << n;
            }
        }
    }
}

TEST_F( PeerSelectionTest, SlowLinksCountOnlyWithinTheRetryInterval ) {
    config.slowLinkRetryInterval.Set( TimeDifference( 30 ) );
    EXPECT_FALSE( config.IsPeerOnSlowLink( Agent( 2 ), AbsoluteTime( 100 ) ) );
    config.SetSlowLinkDetected( Agent( 2 ), AbsoluteTime( 100 ) );
    EXPECT_TRUE( config.IsPeerOnSlowLink( Agent( 2 ), AbsoluteTime( 129.9 ) ) );
    EXPECT_FALSE( config.IsPeerOnSlowLink( Agent( 2 ), AbsoluteTime( 130 ) ) );
    EXPECT_FALSE( config.IsPeerOnSlowLink( Agent( 3 ), AbsoluteTime( 100 ) ) );
}

}  // namespace
