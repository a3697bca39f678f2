// NetworkConfigTest.cpp - the address ring's generations and order, the node's addresses and the
// tunables' initial values and computed accessors.

#include "Topology/NetworkConfig.h"

#include <thread>

#include <gtest/gtest.h>

#include "Config/ClientSettings.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

namespace {

SocketAddress IP4( unsigned char a,
                   unsigned char b,
                   unsigned char c,
                   unsigned char d,
                   unsigned short port = 17472 ) {
    return Posix::MakeIP4SocketAddress( a, b, c, d, port );
}

ClientAddress Agent( unsigned char last, unsigned char natLast = 0 ) {
    SocketAddress const own = IP4( 10, 0, 0, last );
    return ClientAddress( own, natLast == 0 ? own : IP4( 192, 168, 0, natLast, 0 ) );
}

struct NetworkConfigTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ) };
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent", IP4( 10, 1, 1, 1 ) };

    void Fill( std::vector<ClientAddress> const& addresses ) {
        config.ResetAddresses();
        for ( ClientAddress const& address : addresses ) {
            config.AddAddressPair( { address, 0 }, 0 );
            config.EndAddingAddresses();
        }
    }

    std::vector<ClientAddress> Ring() const {
        std::vector<ClientAddress> ring;
        for ( AddressPair const& pair : config.GetCopyOfAddressVector() ) {
            ring.push_back( pair.first );
        }
        return ring;
    }
};

TEST_F( NetworkConfigTest, RingIsSortedByNATThenAddressWithoutDuplicates ) {
    // Two agents behind NAT .9 sort together, by their own addresses, after the plain ones.
    Fill( { Agent( 7, 9 ), Agent( 5 ), Agent( 3, 9 ), Agent( 5 ), Agent( 1 ) } );
    std::vector<ClientAddress> const ring = Ring();
    ASSERT_EQ( ring.size(), 4u );
    EXPECT_EQ( config.GetAddressCount(), 4u );
    EXPECT_TRUE( std::is_sorted( ring.begin(), ring.end() ) );
    auto const three = std::find( ring.begin(), ring.end(), Agent( 3, 9 ) );
    ASSERT_NE( three, ring.end() );
    ASSERT_NE( three + 1, ring.end() );
    EXPECT_EQ( *( three + 1 ), Agent( 7, 9 ) );
    // Next and previous peers are the neighbours in this order.
    EXPECT_EQ( config.GetAddressPair( 0 ).first, ring.front() );
    EXPECT_THROW( config.GetAddressPair( 4 ), InvalidAddressPairIndex );
    EXPECT_EQ( config.GetNeighborhoodListString().rfind( ring.front().ToString() + ", ", 0 ), 0u );
    EXPECT_EQ( config.GetNodeCount( Agent( 5 ) ), 1u );
    EXPECT_EQ( config.GetNodeCount( Agent( 6 ) ), 0u );
}

TEST_F( NetworkConfigTest, FailureStateSurvivesARefreshAndRevertRestoresTheRing ) {
    Fill( { Agent( 1 ), Agent( 2 ) } );
    config.UpdateLastReportTime( Agent( 9 ),
                                 AbsoluteTime( 5 ) );  // a map entry without a list entry
    AddressMap withFailure = config.GetCopyOfAddressMap();
    withFailure[Agent( 2 )].lastFailureTime = AbsoluteTime( 77 );
    withFailure[Agent( 2 )].retryDelay = TimeDifference( 8 );
    // Record the failure through a pending swap (the peer walk records it in place later).
    config.ClearPendingAddresses();
    for ( auto const& [address, data] : withFailure ) {
        if ( data.listed != 0 ) {
            config.AddPendingAddressAndTime( address, data );
        }
    }
    config.EndAddingPendingAddresses();
    config.SwapPendingAddresses();

    Fill( { Agent( 2 ), Agent( 3 ) } );
    AddressMap const refreshed = config.GetCopyOfAddressMap();
    EXPECT_EQ( refreshed.at( Agent( 2 ) ).lastFailureTime.Seconds(), 77 );
    EXPECT_EQ( refreshed.at( Agent( 2 ) ).retryDelay.Seconds(), 8 );
    EXPECT_EQ( refreshed.at( Agent( 3 ) ).listed, 1u );

    // A partly received exchange reverts to exactly what was current before it.
    config.ResetAddresses();
    config.AddAddressPair( { Agent( 4 ), 0 }, 0 );
    config.RevertAddresses();
    EXPECT_EQ( Ring(), ( std::vector<ClientAddress>{ Agent( 2 ), Agent( 3 ) } ) );
}

TEST_F( NetworkConfigTest, PendingGenerationSwapsInWhole ) {
    CapturedLog log;
    Fill( { Agent( 1 ), Agent( 2 ) } );
    config.ClearPendingAddresses();
    config.AddPendingAddressPair( { Agent( 2 ), 0 }, 0, AbsoluteTime( 50 ) );
    config.AddPendingAddressPair( { Agent( 2 ), 0 }, 0, AbsoluteTime( 60 ) );  // duplicate: ignored
    config.AddPendingAddressPair( { Agent( 8 ), 0 }, 0, AbsoluteTime( 70 ) );
    config.EndAddingPendingAddresses();
    EXPECT_EQ( config.GetAddressCount(), 2u );  // not yet swapped
    config.SwapPendingAddresses();
    EXPECT_EQ( Ring(), ( std::vector<ClientAddress>{ Agent( 2 ), Agent( 8 ) } ) );
    EXPECT_EQ( config.GetCopyOfAddressMap().at( Agent( 2 ) ).lastReportTime.Seconds(), 50 );
    EXPECT_EQ( config.GetCopyOfAddressMap().at( Agent( 8 ) ).lastReportTime.Seconds(), 70 );
    EXPECT_TRUE( log.Contains( "SwapPending before swap: pendingAddressMap.size()=2" ) );
    EXPECT_TRUE( log.Contains( "SwapPending after swap: pendingAddressMap.size()=2" ) );

    config.SwapPendingAddresses();  // an empty pending generation empties the ring
    EXPECT_EQ( config.GetAddressCount(), 0u );
    EXPECT_EQ( config.GetNeighborhoodListString(), "" );
}

TEST_F( NetworkConfigTest, SourceServerAndControlAddresses ) {
    EXPECT_FALSE( config.IsSourceAddressKnown() );
    EXPECT_TRUE( config.CheckAndSetSourceAddress( Agent( 1, 5 ) ) );
    EXPECT_TRUE( config.CheckAndSetSourceAddress( Agent( 1, 6 ) ) );  // only the NAT part changed
    EXPECT_EQ( config.GetSourceAddress(), Agent( 1, 6 ) );
    EXPECT_FALSE( config.CheckAndSetSourceAddress( Agent( 2, 6 ) ) );
    EXPECT_EQ( config.GetSourceAddress(), Agent( 1, 6 ) );

    for ( unsigned slot = 0; slot < NetworkConfig::SERVER_ADDRESS_SLOTS; ++slot ) {
        EXPECT_EQ( config.GetServerAddress( slot ),
                   ClientAddress( IP4( 10, 1, 1, 1 ), IP4( 10, 1, 1, 1 ) ) );
    }
    EXPECT_EQ( config.GetLastRegistrationTime().Seconds(), 1000 );

    SocketAddress const control = IP4( 10, 2, 2, 2, 99 );
    config.SetControlAddress( control.ToString() );
    EXPECT_EQ( config.GetControlAddress(), ClientAddress( control, control ) );
    config.SetControlAddress( "not an address" );
    EXPECT_EQ( config.GetControlAddress(), ClientAddress() );
}

TEST_F( NetworkConfigTest, TunablesStartAtTheirInitialValues ) {
    struct Case {
        char const* name;
        double value;
        double initial;
    } const cases[] = {
        { "RegistrationInterval", config.GetRegistrationInterval().Seconds(), 86400 },
        { "PeerInitialRetryInSeconds", double( config.GetPeerInitialRetryInSeconds() ), 15 },
        { "MaxBytesPerSend", double( config.GetMaxBytesPerSend() ), 14000 },
        { "ReportAckTimeout", double( config.GetReportAckTimeoutInMilliseconds() ), 16000 },
        { "MaxPeerSendTime", config.GetMaxPeerSendTime().Seconds(), 4 },
        { "KeepAliveTimeoutPerHop", config.GetKeepAliveTimeoutPerHop().Seconds(), 0.3 },
        { "QuestionExpiration", config.GetQuestionExpirationInterval().Seconds(), 604800 },
        { "EnablePython", double( config.GetEnablePythonFlag() ), 1 },
        { "ExtraConnectionLimit", double( config.GetExtraConnectionLimit() ), 1 },
        { "ClientCacheLimit", double( config.clientCacheLimit.Get() ), 104857600 },
        { "AvailableSpace", double( config.availableSpace.Get() ), 1048576000000.0 },
        { "AcceptPeerReflectionFlag", double( config.acceptPeerReflectionFlag.Get() ), 1 },
        { "ChunkRequestRetryTimeoutMax", config.chunkRequestRetryTimeoutMax.Get().Seconds(),
          12000 },
        { "ListenPort", double( config.GetListenPort() ), 17472 },
        { "HubIDMaxAge", double( config.GetHubIDMaxAgeInSeconds() ), 600 },
        { "GlobalNodeCount", double( config.GetGlobalNodeCount() ), 0 },
    };

    for ( Case const& c : cases ) {
        EXPECT_DOUBLE_EQ( c.value, c.initial ) << c.name;
    }
    EXPECT_EQ( config.clientCertificateAuthRegex.Get(), "" );
}

TEST_F( NetworkConfigTest, AccessorsThatCompute ) {
    // The first call adds twice the start-up delay: 1 + 2 x 5.
    EXPECT_DOUBLE_EQ( config.GetPeerConnectTimeout().Seconds(), 11 );
    EXPECT_DOUBLE_EQ( config.GetPeerConnectTimeout().Seconds(), 1 );

    config.SetPeerReceiveTimeout( 1 );
    EXPECT_DOUBLE_EQ( config.GetPeerReceiveTimeout().Seconds(), 3 );
    config.SetMaxPeerSendTimeInMilliseconds( 2500 );
    EXPECT_DOUBLE_EQ( config.GetMaxPeerSendTime().Seconds(), 2.5 );
    config.SetEnableGenericStrings( 7 );
    EXPECT_TRUE( config.GetEnableGenericStrings() );
    // Setters store what they are given; bounding belongs to the appliers.
    config.SetMaxBytesPerSend( 100000 );
    EXPECT_EQ( config.GetMaxBytesPerSend(), 100000u );

    struct Hops {
        unsigned hops, ttl, expected;
    } const hops[] = { { 0, 100, 100 }, { 250, 100, 100 }, { 7, 100, 7 } };

    for ( Hops const& h : hops ) {
        config.SetKeepAliveHopsPerReport( h.hops );
        config.SetKeepAliveTTL( h.ttl );
        EXPECT_EQ( config.GetKeepAliveHopsPerReport(), h.expected ) << h.hops;
    }

    EXPECT_EQ( config.GetFileChunkInitialTTL(), 1u );
    config.fileChunkInitialTTL.Set( 1000 );
    config.SetGlobalNodeCount( 300 );
    EXPECT_EQ( config.GetFileChunkInitialTTL(), 300u );
}

TEST_F( NetworkConfigTest, PushedDefaultsAndOverrides ) {
    ClientSettings pushed;
    pushed.SetSetting( "Number", 5u, false );
    pushed.SetSetting( "Forced", 9u, true );
    pushed.SetSetting( "Text", std::string( "t" ), false );
    pushed.SetSetting( "ForcedText", std::string( "ft" ), true );
    config.SetServerSettings( pushed );
    EXPECT_EQ( config.GetDefault( "Number", 1u ), 5u );
    EXPECT_EQ( config.GetDefault( "Text", 1u ), 1u );
    EXPECT_EQ( config.GetDefault( "Missing", 1u ), 1u );
    EXPECT_EQ( config.GetDefault( "Text", std::string( "f" ) ), "t" );
    EXPECT_EQ( config.GetDefault( "Number", std::string( "f" ) ), "f" );
    EXPECT_EQ( config.GetOverride( "Number", 1u ), 1u );
    EXPECT_EQ( config.GetOverride( "Forced", 1u ), 9u );
    EXPECT_EQ( config.GetOverride( "ForcedText", 1u ), 1u );
    EXPECT_EQ( config.GetOverride( "Text", std::string( "f" ) ), "f" );
    EXPECT_EQ( config.GetOverride( "ForcedText", std::string( "f" ) ), "ft" );
}

// Texts are replaced while other threads read them; run under TSan to see the snapshots hold.
TEST_F( NetworkConfigTest, TextsAreReadThroughSnapshotsWhileReplaced ) {
    std::string const a( 100, 'a' );
    std::string const b( 200, 'b' );
    std::thread writer( [&] {
        for ( int i = 0; i < 2000; ++i ) {
            config.httpDir.Set( i % 2 == 0 ? a : b );
            config.SetMaxBytesPerSend( static_cast<unsigned>( i ) );
        }
    } );
    for ( int i = 0; i < 2000; ++i ) {
        std::string const seen = config.httpDir.Get();
        EXPECT_TRUE( seen.empty() || seen == a || seen == b );
    }
    writer.join();
}

}  // namespace
