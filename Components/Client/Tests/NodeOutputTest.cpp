// NodeOutputTest.cpp - keep-alives and relayed signed actions on their way to the next peer.

#include "Client/NodeOutput.h"

#include <vector>

#include <gtest/gtest.h>

#include "Messages/ActionMessage.h"
#include "Messages/RingMessages.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Messages/Tests/SigningKey.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/ControlSending.h"
#include "Topology/NetworkConfig.h"

namespace {

// Drops every second datagram, so that both answers of the dropped flag show.
class AlternatingDoor : public ControlMessageDoor {
public:
    void DoSendControl( Range<std::uint8_t const*> datagram,
                        bool,
                        bool* dropped,
                        bool backward ) override {
        sent.emplace_back( datagram.begin(), datagram.end() );
        backwards.push_back( backward );
        if ( dropped != nullptr ) {
            *dropped = sent.size() % 2 == 0;
        }
    }

    std::vector<Bytes> sent;
    std::vector<bool> backwards;
};

}  // namespace

class NodeOutputTest : public ::testing::Test {
protected:
    CapturedLog log;
    Posix::ThreadModel threads;
    CStandardClock clock;
    Posix::Network network{ threads, clock };
    NetworkConfig config{ clock, network, threads, ::testing::TempDir(),
                          Posix::MakeIP4SocketAddress( 0x0A000063, 17472 ) };
    AlternatingDoor door;
    NodeOutput output{ door, config };
};

TEST_F( NodeOutputTest, AKeepAliveGoesToThePeerWithAnEmptyDestination ) {
    KeepAliveMessage message;
    message.ttl = 4;
    bool dropped = true;
    output.SendControlToPeerOnly( message, dropped, true );
    EXPECT_FALSE( dropped );
    output.SendControlToPeerOnly( message, dropped, false );
    EXPECT_TRUE( dropped );
    ASSERT_EQ( 2u, door.sent.size() );
    EXPECT_EQ( ( std::vector<bool>{ true, false } ), door.backwards );
    SplitRange<std::uint8_t const*> in( AllAsArray( door.sent[0] ) );
    MessageLabel label;
    in = in >> label;
    EXPECT_EQ( label.label,
               SimpleMessageLabel( 1, NameOf<KeepAliveMessage>(), IntendedForClientControl() ) );
    EXPECT_EQ( ClientAddress(), label.to );
    KeepAliveMessage read;
    FieldOperator<HypothesisProtocol_1, KeepAliveMessage>::Read( in, HypothesisProtocol_1(), read );
    EXPECT_EQ( message, read );
    EXPECT_TRUE( log.Contains( "Sending control TO PEER ONLY" ) );
}

TEST_F( NodeOutputTest, ASignedActionTravelsWithItsBlockByteForByte ) {
    SigningKey key;
    ActionMessageSigned action;
    action.id = 31;
    AuthenticatedBlock const block = MakeSignedBlock( key.Signer(), action );
    bool dropped = true;
    output.SendControlBlockToPeerOnly( { ActionMessageClear( 6 ), action }, block, dropped, false );
    EXPECT_FALSE( dropped );
    ASSERT_EQ( 1u, door.sent.size() );
    SplitRange<std::uint8_t const*> in( AllAsArray( door.sent[0] ) );
    MessageLabel label;
    in = in >> label;
    EXPECT_EQ( label.label,
               SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                   IntendedForVerificationFromServer() ) );
    std::pair<LabeledBlock, AuthenticatedBlock> pair;
    in = FieldOperator<HypothesisProtocol_1, std::pair<LabeledBlock, AuthenticatedBlock>>::Read(
        in, HypothesisProtocol_1(), pair );
    EXPECT_TRUE( in.Aft().empty() );
    ActionMessageClear clear;
    EXPECT_EQ( ParseLabeledBlock( pair.first, clear ),
               SimpleMessageLabel( 1, NameOf<ActionMessageClear>(), IntendedForClientControl() ) );
    EXPECT_EQ( 6u, clear.ttl );
    EXPECT_EQ( Bytes( block.Block().Data().begin(), block.Block().Data().end() ),
               Bytes( pair.second.Block().Data().begin(), pair.second.Block().Data().end() ) );
    EXPECT_EQ( Bytes( block.Token().begin(), block.Token().end() ),
               Bytes( pair.second.Token().begin(), pair.second.Token().end() ) );
    EXPECT_TRUE( log.Contains( "Sending authenticated block to control address to peer only" ) );
}
