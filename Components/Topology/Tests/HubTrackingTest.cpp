// HubTrackingTest.cpp - client changes and reset IDs per hub, pruning across hubs, and the
// rotating status slice against a sorted-vector model of the ring.

#include <gtest/gtest.h>

#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Topology/NetworkConfig.h"

namespace {

using Changes = std::vector<std::pair<ClientAddress, AbsoluteTime>>;

ClientAddress Agent( unsigned last ) {
    SocketAddress const own =
        Posix::MakeIP4SocketAddress( 10, 0, 0, static_cast<unsigned char>( last ), 17472 );
    return ClientAddress( own, own );
}

struct HubTrackingTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ) };
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 10, 1, 1, 1, 1 ) };

    // Agents 1..count, each last reporting at 5000 plus its number.
    void Ring( unsigned count ) {
        config.ResetAddresses();
        for ( unsigned i = 1; i <= count; ++i ) {
            config.AddAddressPair( { Agent( i ), 0 }, 0 );
        }
        config.EndAddingAddresses();
        for ( unsigned i = 1; i <= count; ++i ) {
            config.UpdateLastReportTime( Agent( i ), AbsoluteTime( 5000 + i ) );
        }
    }
};

TEST_F( HubTrackingTest, FirstRequestReturnsEveryChangeAndLaterOnesOnlyNewer ) {
    config.hubFixedClientStatusCount.Set( 0 );
    Ring( 3 );
    config.AddNewClient( Agent( 1 ), AbsoluteTime( 100 ) );
    config.AddNewClient( Agent( 2 ), AbsoluteTime( 200 ) );
    config.AddNewClient( Agent( 9 ), AbsoluteTime( 200 ) );  // not in the ring
    config.AddOldClient( Agent( 7 ), AbsoluteTime( 150 ) );
    EXPECT_EQ( config.GetNodeCount( Agent( 9 ) ), 1u );
    EXPECT_EQ( config.GetNodeCount( Agent( 8 ) ), 0u );

    EXPECT_EQ( config.GetHubClients( 1, AbsoluteTime( 300 ) ),
               ( Changes{ { Agent( 7 ), AbsoluteTime( 0 ) },
                          { Agent( 1 ), AbsoluteTime( 5001 ) },
                          { Agent( 2 ), AbsoluteTime( 5002 ) } } ) );
    config.AddNewClient( Agent( 3 ), AbsoluteTime( 350 ) );
    EXPECT_EQ( config.GetHubClients( 1, AbsoluteTime( 400 ) ),
               ( Changes{ { Agent( 3 ), AbsoluteTime( 5003 ) } } ) );
    EXPECT_TRUE( config.GetHubClients( 1, AbsoluteTime( 500 ) ).empty() );
}

TEST_F( HubTrackingTest, ChangesArePrunedOnlyOnceEveryActiveHubHasSeenThem ) {
    config.hubFixedClientStatusCount.Set( 0 );
    config.SetHubIDMaxAgeInSeconds( 600 );
    config.GetHubClients( 2, AbsoluteTime( 1000 ) );  // hub 2 active since 1000
    config.AddOldClient( Agent( 5 ), AbsoluteTime( 1100 ) );
    config.GetHubClients( 1, AbsoluteTime( 1200 ) );
    config.GetHubClients( 1, AbsoluteTime( 1300 ) );  // hub 2 has not seen agent 5 yet: kept
    EXPECT_EQ( config.GetHubClients( 2, AbsoluteTime( 1400 ) ),
               ( Changes{ { Agent( 5 ), AbsoluteTime( 0 ) } } ) );

    // Now both hubs requested after it; the next request removes it, so a new hub never sees it.
    config.GetHubClients( 1, AbsoluteTime( 1500 ) );
    EXPECT_TRUE( config.GetHubClients( 3, AbsoluteTime( 1600 ) ).empty() );

    // A hub silent for longer than the maximum age stops holding entries back.
    config.AddResetID( 42, AbsoluteTime( 1700 ) );
    EXPECT_EQ( config.GetHubResetIDs( 2, AbsoluteTime( 1650 ) ), std::vector<unsigned>{ 42 } );
    config.GetHubResetIDs( 1, AbsoluteTime( 1800 ) );
    EXPECT_EQ( config.GetHubResetIDs( 1, AbsoluteTime( 3000 ) ), std::vector<unsigned>{} );
    EXPECT_EQ( config.GetHubResetIDs( 4, AbsoluteTime( 3100 ) ), std::vector<unsigned>{} );
}

TEST_F( HubTrackingTest, ResetIDIsKeptUntilBothHubsRequestedAgain ) {
    config.GetHubResetIDs( 1, AbsoluteTime( 1000 ) );  // hub A
    config.AddResetID( 7, AbsoluteTime( 1050 ) );
    config.GetHubResetIDs( 2, AbsoluteTime( 1100 ) );  // hub B, after the ID was added
    EXPECT_EQ( config.GetHubResetIDs( 1, AbsoluteTime( 1200 ) ), std::vector<unsigned>{ 7 } );
    // B's previous request (1100) is after the ID: removed only once B asks again after A.
    EXPECT_EQ( config.GetHubResetIDs( 3, AbsoluteTime( 1250 ) ), std::vector<unsigned>{ 7 } );
    config.GetHubResetIDs( 2, AbsoluteTime( 1300 ) );
    config.GetHubResetIDs( 1, AbsoluteTime( 1400 ) );
    config.GetHubResetIDs( 3, AbsoluteTime( 1450 ) );
    config.GetHubResetIDs( 2, AbsoluteTime( 1500 ) );  // every hub is past 1050: the ID goes
    EXPECT_EQ( config.GetHubResetIDs( 9, AbsoluteTime( 1600 ) ), std::vector<unsigned>{} );
}

TEST_F( HubTrackingTest, StatusSlicesRotateThroughTheRing ) {
    struct Case {
        unsigned ringSize;
        unsigned count;
        unsigned requests;
    };

    for ( Case const& c :
          { Case{ 45, 20, 5 }, Case{ 5, 20, 2 }, Case{ 1, 20, 2 }, Case{ 7, 3, 6 } } ) {
        HubTrackingTest::Ring( c.ringSize );
        config.hubFixedClientStatusCount.Set( c.count );
        unsigned const hub = 100 + c.ringSize;
        // Model: the ring as a sorted vector and the index of the last entry sent.
        std::size_t cursor = 0;
        for ( unsigned r = 0; r < c.requests; ++r ) {
            Changes expected;
            std::size_t i = cursor;
            std::size_t const start = cursor;
            for ( unsigned k = 0; k < c.count; ++k ) {
                i = ( i + 1 ) % c.ringSize;
                expected.emplace_back( Agent( unsigned( i ) + 1 ),
                                       AbsoluteTime( 5000 + double( i ) + 1 ) );
                if ( i == start ) {
                    break;
                }
            }
            cursor = i;
            EXPECT_EQ( config.GetHubClients( hub, AbsoluteTime( 2000 + r ) ), expected )
                << c.ringSize << " request " << r;
        }
    }
}

}  // namespace
