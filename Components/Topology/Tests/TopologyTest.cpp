// TopologyTest.cpp - a node's two roads over loopback: control messages to its forward peer,
// reports to a fake server, the message buffer across a restart, and the order of Stop.

#include "Topology/Topology.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Messages/SignedPair.h"
#include "Messages/StringHashMessage.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/RandomOnlyCryptosystem.h"
#include "Topology/Tests/LoopbackPeers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using LoopbackPeers::Peer;
using LoopbackPeers::Server;

class FixedWordCryptosystem : public RandomOnlyCryptosystem {
public:
    unsigned int GenerateWord32() const override { return 7; }

    void GenerateRandomBytes( SplitRange<unsigned char*> ) const override {}
};

SocketAddress Loopback( unsigned char last, unsigned port ) {
    return Posix::MakeIP4SocketAddress( 127, 0, 0, last, static_cast<unsigned short>( port ) );
}

ClientAddress Node( SocketAddress const& address ) {
    return ClientAddress( address, address );
}

// The label and message of a payload the peers printed in hexadecimal.
StringHashMessage Decode( std::string const& hex, MessageLabel& label ) {
    Bytes bytes;
    for ( std::size_t i = 0; i + 1 < hex.size(); i += 2 ) {
        bytes.push_back(
            static_cast<std::uint8_t>( std::stoul( hex.substr( i, 2 ), nullptr, 16 ) ) );
    }
    SplitRange<std::uint8_t const*> in(
        Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() ) );
    in = in >> label;
    StringHashMessage message;
    FieldOperator<HypothesisProtocol_1, StringHashMessage>::Read( in, HypothesisProtocol_1(),
                                                                  message );
    return message;
}

struct TopologyTest : ::testing::Test {
    static void SetUpTestSuite() { Posix::InstallEmptySignalAction( SIGUSR1 ); }

    FixedWordCryptosystem cryptosystem;
    Cryptosystem* previous = InstallKorvelCryptosystem( &cryptosystem );
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    std::string folder = MakeFolder();
    Server server;
    NetworkConfig config{ clock, network, threadModel, folder, Loopback( 1, server.port ) };
    StopEvent stop;
    ConnectionFactories factories{ network, clock, threadModel, stop };
    // This node sorts below both peers: the nearer is its forward peer.
    Peer first;
    Peer second;
    Peer* forward = &first;
    Peer* back = &second;
    ClientAddress const self = Node( Loopback( 0, 1 ) );

    TopologyTest() {
        config.CheckAndSetSourceAddress( self );
        config.SetExtraConnectionLimit( 0 );
        config.ResetAddresses();
        if ( Node( Loopback( 1, second.port ) ) < Node( Loopback( 1, first.port ) ) ) {
            std::swap( forward, back );
        }
        std::vector<ClientAddress> ring{ self, Node( Loopback( 1, forward->port ) ),
                                         Node( Loopback( 1, back->port ) ) };
        std::sort( ring.begin(), ring.end() );
        for ( ClientAddress const& address : ring ) {
            config.AddAddressPair( { address, 0 }, 0 );
        }
        config.EndAddingAddresses();
    }

    ~TopologyTest() override {
        InstallKorvelCryptosystem( previous );
        boost::filesystem::remove_all( folder );
    }

    static std::string MakeFolder() {
        char name[] = "/tmp/TopologyTest.XXXXXX";
        return mkdtemp( name );
    }
};

TEST_F( TopologyTest, ControlGoesToTheForwardPeerAndReportsToTheServer ) {
    CapturedLog log;
    Topology topology( threadModel, clock, network, config, stop, factories );
    topology.GetManager().ConnectToPeers();
    ASSERT_EQ( topology.GetCurrentPeerAddress( false ), Node( Loopback( 1, forward->port ) ) );
    topology.Start();

    StringHashMessage const text( 11, "text", 11, 5, 3, false, false );
    bool dropped = true;
    topology.SendControl( HypothesisProtocol_1(), IntendedForClientControl(), text, false, &dropped,
                          false );
    EXPECT_FALSE( dropped );
    MessageLabel label;
    EXPECT_EQ( Decode( forward->NextLine(), label ), text );
    EXPECT_EQ( label.label,
               SimpleMessageLabel( 1, NameOf<StringHashMessage>(), IntendedForClientControl() ) );
    EXPECT_EQ( label.from, self );
    EXPECT_EQ( label.to, ClientAddress() );

    topology.SendReport( HypothesisProtocol_1(), IntendedForHypothesisReporting(), text );
    EXPECT_EQ( server.NextLine(), "open" );
    EXPECT_EQ( Decode( server.NextLine(), label ), text );
    EXPECT_EQ( label.to, config.GetServerAddress( 0 ) );

    // Stop ends the manager, then closes the report connection.
    topology.Stop();
    EXPECT_TRUE( topology.GetManager().IsStopped() );
    EXPECT_TRUE( log.Contains( "Shutting down Report Connection" ) );
    EXPECT_EQ( server.NextLine(), "close" );
}

TEST_F( TopologyTest, QueuedControlMessagesSurviveARestart ) {
    StringHashMessage const text( 12, "kept", 12, 5, 3, false, false );
    {
        // Never started: the message waits in the queue and Stop saves it.
        Topology topology( threadModel, clock, network, config, stop, factories );
        topology.SendControl( HypothesisProtocol_1(), IntendedForClientControl(), text, false,
                              nullptr, false );
        topology.Stop();
    }
    Topology restarted( threadModel, clock, network, config, stop, factories );
    ASSERT_EQ( restarted.GetSendQueueForTesting().ItemsForTesting().size(), 1u );
    restarted.GetManager().ConnectToPeers();
    restarted.Start();
    StringHashMessage const next( 13, "next", 13, 5, 3, false, false );
    restarted.SendControl( HypothesisProtocol_1(), IntendedForClientControl(), next, false, nullptr,
                           false );
    MessageLabel label;
    EXPECT_EQ( Decode( forward->NextLine(), label ), text );
    EXPECT_EQ( Decode( forward->NextLine(), label ), next );
    restarted.Stop();
}

TEST_F( TopologyTest, WithoutASecondAddressControlMessagesAreDropped ) {
    config.ResetAddresses();
    config.AddAddressPair( { self, 0 }, 0 );
    config.EndAddingAddresses();
    CapturedLog log;
    Topology topology( threadModel, clock, network, config, stop, factories );
    bool dropped = false;
    topology.SendControl( HypothesisProtocol_1(), IntendedForClientControl(), StringHashMessage(),
                          false, &dropped, false );
    EXPECT_TRUE( dropped );
    EXPECT_TRUE( log.Contains( "TPM: No peers available!  Control message may be DROPPED." ) );
    EXPECT_TRUE( topology.GetSendQueueForTesting().ItemsForTesting().empty() );
    topology.Stop();
}

}  // namespace

TEST_F( TopologyTest, ASignedPairReachesTheForwardPeerWithItsBlockUnchanged ) {
    CapturedLog log;
    Topology topology( threadModel, clock, network, config, stop, factories );
    topology.GetManager().ConnectToPeers();
    topology.Start();

    // Any labelled octets with their 4-octet length, and a token over them.
    Bytes const octets{ 0, 0, 0, 3, 9, 8, 7 };
    Bytes const token{ 1, 2, 3, 4, 5 };
    AuthenticatedBlock block;
    block.Block().SetOctetsWithLength(
        Range<std::uint8_t const*>( octets.data(), octets.data() + octets.size() ) );
    block.SetToken( Range<std::uint8_t const*>( token.data(), token.data() + token.size() ) );
    StringRetryMessageClear clear;
    clear.ttl = 6;
    bool dropped = true;
    HypothesisProtocol_1 const protocol;
    topology.SendSignedPair( IntendedForVerificationFromServer(),
                             SignedPairRelay<StringRetryMessageClear>(
                                 LabeledField<HypothesisProtocol_1, StringRetryMessageClear>{
                                     IntendedForClientControl(), protocol, clear },
                                 DataReferenceWrapper<AuthenticatedBlock const>{ block } ),
                             false, &dropped, false );
    EXPECT_FALSE( dropped );

    std::string const hex = forward->NextLine();
    Bytes bytes;
    for ( std::size_t i = 0; i + 1 < hex.size(); i += 2 ) {
        bytes.push_back(
            static_cast<std::uint8_t>( std::stoul( hex.substr( i, 2 ), nullptr, 16 ) ) );
    }
    SplitRange<std::uint8_t const*> in(
        Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() ) );
    MessageLabel label;
    in = in >> label;
    EXPECT_EQ( label.label,
               SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                   IntendedForVerificationFromServer() ) );
    std::pair<LabeledBlock, AuthenticatedBlock> pair;
    in = FieldOperator<HypothesisProtocol_1, std::pair<LabeledBlock, AuthenticatedBlock>>::Read(
        in, HypothesisProtocol_1(), pair );
    EXPECT_TRUE( in.Aft().empty() );
    StringRetryMessageClear relayed;
    EXPECT_EQ(
        ParseLabeledBlock( pair.first, relayed ),
        SimpleMessageLabel( 1, NameOf<StringRetryMessageClear>(), IntendedForClientControl() ) );
    EXPECT_EQ( 6u, relayed.ttl );
    EXPECT_EQ( octets,
               Bytes( pair.second.Block().Data().begin(), pair.second.Block().Data().end() ) );
    EXPECT_EQ( token, Bytes( pair.second.Token().begin(), pair.second.Token().end() ) );
    topology.Stop();
}
