// MessageDemultiplexerTest.cpp - dispatch by label, the forwarder and reflection messages.

#include "Messages/MessageDemultiplexer.h"

#include <string>

#include <gtest/gtest.h>

#include "MessageTestSupport.h"
#include "Messages/LabeledBlock.h"
#include "Messages/RingMessages.h"
#include "TestSupport/CapturedLog.h"

namespace {

class FakeReflectionHandler : public ReflectionMessageHandler {
public:
    explicit FakeReflectionHandler( bool requireMatch ) : m_requireMatch( requireMatch ) {}

    bool RequireDestinationToMatchSendAddress() override { return m_requireMatch; }

    void AcceptReflectionEndpoint( std::shared_ptr<MessageEndpoint>,
                                   std::shared_ptr<DatagramAckReceiver>,
                                   ClientAddress ) override {}

private:
    bool m_requireMatch;
};

MessageLabel Label( MessageIntent const& intent,
                    RegisteredName<PortableTypeNameNamespace> const& type,
                    ClientAddress const& from = ClientAddress(),
                    ClientAddress const& to = ClientAddress() ) {
    return MessageLabel( SimpleMessageLabel( 1, type, intent ), from, to );
}

ClientAddress const kPeer( Posix::MakeIP4SocketAddress( 10, 0, 0, 5, 5000 ), SocketAddress() );

Bytes ReflectionDatagram( SocketAddress const& announced,
                          ClientAddress const& to = ClientAddress::LoopBack() ) {
    return MakeDatagram(
        Label( IntendedForHypothesisReporting(), NameOf<AddNetConfigMessage>(), kPeer, to ),
        AddNetConfigMessage( 1, ClientAddress( announced, SocketAddress() ), 0, 0 ) );
}

struct Received {
    int calls = 0;
    std::string last;
    Bytes body;
};

}  // namespace

TEST( MessageDemultiplexerTest, DispatchesByLabelWhateverTheAddresses ) {
    CapturedLog log;
    MessageDemultiplexer demultiplexer;
    Received first, second, raw;
    demultiplexer.InstallHandler<HypothesisProtocol_1, Protobuf314Message>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [&]( Protobuf314Message const&, MessageEndpoint&, StopInterface* ) { ++first.calls; } );
    // A second installation under the same type and intent replaces the first.
    demultiplexer.InstallHandler<HypothesisProtocol_1, Protobuf314Message>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [&]( Protobuf314Message const& m, MessageEndpoint&, StopInterface* ) {
            ++second.calls;
            second.last = m.data;
        } );
    demultiplexer.InstallRawHandler(
        SimpleMessageLabel( 1, NameOf<KeepAliveMessage>(), IntendedForNothing() ),
        [&]( Range<std::uint8_t const*> body, MessageEndpoint&, StopInterface* ) {
            ++raw.calls;
            raw.body.assign( body.begin(), body.end() );
        } );

    RecordingEndpoint endpoint( kPeer );
    std::uint32_t const before = TheActivityCounters().Get( ActivityCounters::AllReceived );
    Bytes const message =
        MakeDatagram( Label( IntendedForClientControl(), NameOf<Protobuf314Message>(), kPeer ),
                      Protobuf314Message{ "abc" } );
    EXPECT_EQ( demultiplexer.Receive( AllAsArray( message ), endpoint, nullptr ), 0 );
    EXPECT_EQ( first.calls, 0 );
    EXPECT_EQ( second.calls, 1 );
    EXPECT_EQ( second.last, "abc" );
    EXPECT_EQ( endpoint.GetDestinationAddress(), kPeer );
    EXPECT_EQ( TheActivityCounters().Get( ActivityCounters::AllReceived ), before + 1 );

    // A datagram that is just a label reaches its handler with an empty body.
    Bytes const bare =
        MakeDatagram( Label( IntendedForNothing(), NameOf<KeepAliveMessage>() ), Bytes() );
    demultiplexer.Receive( AllAsArray( bare ), endpoint, nullptr );
    EXPECT_EQ( raw.calls, 1 );
    EXPECT_TRUE( raw.body.empty() );

    // Another intent, or another version, finds no handler.
    Bytes const unknown = MakeDatagram(
        Label( IntendedForHypothesisTesting(), NameOf<KeepAliveMessage>() ), Bytes() );
    EXPECT_EQ( demultiplexer.Receive( AllAsArray( unknown ), endpoint, nullptr ), 0 );
    unsigned const code = NameOf<KeepAliveMessage>().Number() ^ 1;
    EXPECT_TRUE( log.Contains( "Dropped message: no handler for message type/intent: " +
                               std::to_string( code ) ) );
    EXPECT_EQ( raw.calls, 1 );
}

TEST( MessageDemultiplexerTest, EmptyDatagramsAndShortLabels ) {
    MessageDemultiplexer demultiplexer;
    RecordingEndpoint endpoint;
    EXPECT_EQ( demultiplexer.Receive( EmptyOctetRange(), endpoint, nullptr ), 1 );
    EXPECT_EQ( endpoint.destinationsSet, 0 );
    Bytes const shortLabel = { 0, 0, 0, 1, 0, 0x1B };
    EXPECT_THROW( demultiplexer.Receive( AllAsArray( shortLabel ), endpoint, nullptr ),
                  Assertions::AssertionFailure );
}

TEST( MessageDemultiplexerTest, ForwarderTakesDatagramsBeforeTheTable ) {
    CapturedLog log;
    MessageDemultiplexer demultiplexer;
    int handled = 0;
    bool take = true;
    demultiplexer.InstallRawHandler(
        SimpleMessageLabel( 1, NameOf<KeepAliveMessage>(), IntendedForClientControl() ),
        [&]( auto, auto&, auto* ) { ++handled; } );
    demultiplexer.SetForwarder(
        [&]( MessageLabel const&, Range<std::uint8_t const*>, MessageEndpoint& ) { return take; } );
    Bytes const datagram =
        MakeDatagram( Label( IntendedForClientControl(), NameOf<KeepAliveMessage>() ), Bytes() );
    RecordingEndpoint endpoint;
    std::uint32_t const before = TheActivityCounters().Get( ActivityCounters::AllReceived );
    demultiplexer.Receive( AllAsArray( datagram ), endpoint, nullptr );
    EXPECT_EQ( handled, 0 );
    EXPECT_EQ( TheActivityCounters().Get( ActivityCounters::AllReceived ), before );
    EXPECT_TRUE( log.Contains( "Forwarded message of type/intent: " +
                               std::to_string( NameOf<KeepAliveMessage>().Number() ^ 3 ) ) );
    take = false;
    demultiplexer.Receive( AllAsArray( datagram ), endpoint, nullptr );
    EXPECT_EQ( handled, 1 );
}

TEST( MessageDemultiplexerTest, ReflectionMessages ) {
    struct Case {
        char const* name;
        bool requireMatch;
        SocketAddress announced;
        char const* outcome;  // "short-circuit", "invalid"
    };

    Case const cases[] = {
        // Ports are not compared.
        { "same host", true, Posix::MakeIP4SocketAddress( 10, 0, 0, 5, 1 ), "short-circuit" },
        { "other host", true, Posix::MakeIP4SocketAddress( 10, 0, 0, 6, 1 ), "invalid" },
        { "server takes any", false, Posix::MakeIP4SocketAddress( 10, 0, 0, 6, 1 ),
          "short-circuit" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        CapturedLog log;
        FakeReflectionHandler handler( c.requireMatch );
        MessageDemultiplexer demultiplexer;
        demultiplexer.SetReflectionHandler( &handler );
        RecordingEndpoint endpoint( kPeer );
        Bytes const datagram = ReflectionDatagram( c.announced );
        try {
            demultiplexer.Receive( AllAsArray( datagram ), endpoint, nullptr );
            ADD_FAILURE() << "no exception";
        } catch ( ReflectionMessageShortCircuit const& shortCircuit ) {
            EXPECT_STREQ( c.outcome, "short-circuit" );
            EXPECT_EQ( &shortCircuit.Handler(), &handler );
            EXPECT_EQ( shortCircuit.Address(), ClientAddress( c.announced, SocketAddress() ) );
            EXPECT_TRUE( log.Contains( "Reflection message detected" ) );
        } catch ( ReflectionMessageHandler::InvalidReflectionMessage const& invalid ) {
            EXPECT_STREQ( c.outcome, "invalid" );
            EXPECT_EQ(
                std::string( invalid.what() ),
                "InvalidReflectionMessage:  Invalid reflection message: mismatching address. "
                "512:1:10.0.0.6 != 512:5000:10.0.0.5_NoAddress" );
        }
    }
}

TEST( MessageDemultiplexerTest, ReflectionShapedMessagesThatAreNotReflections ) {
    // Not addressed to loopback: logged and then dispatched like any other message.
    CapturedLog log;
    FakeReflectionHandler handler( true );
    MessageDemultiplexer demultiplexer;
    int handled = 0;
    demultiplexer.InstallHandler<HypothesisProtocol_1, AddNetConfigMessage>(
        HypothesisProtocol_1(), IntendedForHypothesisReporting(),
        [&]( AddNetConfigMessage const&, MessageEndpoint&, StopInterface* ) { ++handled; } );
    demultiplexer.SetReflectionHandler( &handler );
    RecordingEndpoint endpoint( kPeer );
    Bytes const notLoopback =
        ReflectionDatagram( Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 1 ), kPeer );
    demultiplexer.Receive( AllAsArray( notLoopback ), endpoint, nullptr );
    EXPECT_EQ( handled, 1 );
    EXPECT_TRUE( log.Contains( "ReflectionMessageHandler: AddNetConfig=" ) );

    // Without a reflection handler a reflection message is an ordinary message.
    demultiplexer.SetReflectionHandler( nullptr );
    Bytes const reflection = ReflectionDatagram( Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 1 ) );
    demultiplexer.Receive( AllAsArray( reflection ), endpoint, nullptr );
    EXPECT_EQ( handled, 2 );
}
