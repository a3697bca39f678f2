// ControlSendingTest.cpp - control messages and signed-pair relays as exact bytes, the door that
// drops them without peers, and relays read back by the authenticated demultiplexer of an agent
// across a loopback connection.

#include "Topology/ControlSending.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Logging/ActivityCounters.h"
#include "Messages/AuthenticatedMessageDemultiplexer.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/RingMessages.h"
#include "Messages/Tests/SigningKey.h"
#include "Network/DatagramFraming.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Socket.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

SocketAddress IP4( unsigned char last, unsigned short port = 17472 ) {
    return Posix::MakeIP4SocketAddress( 10, 0, 0, last, port );
}

template <typename T>
Bytes Encode( T const& value ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    out = out << value;
    buffer.resize( out.Fore().size() );
    return buffer;
}

template <typename T>
Bytes Fields( T const& value ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, T>::Write(
        SplitRange<std::uint8_t*>(
            Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) ),
        HypothesisProtocol_1(), value );
    buffer.resize( out.Fore().size() );
    return buffer;
}

Bytes Concat( std::initializer_list<Bytes> parts ) {
    Bytes all;
    for ( Bytes const& part : parts ) {
        all.insert( all.end(), part.begin(), part.end() );
    }
    return all;
}

// Keeps what the door hands on.
class RecordingDoor : public ControlMessageDoor {
public:
    void DoSendControl( Range<std::uint8_t const*> datagram,
                        bool,
                        bool* dropped,
                        bool backward ) override {
        sent.emplace_back( datagram.begin(), datagram.end() );
        directions.push_back( backward );
        if ( dropped != nullptr ) {
            *dropped = false;
        }
    }

    std::vector<Bytes> sent;
    std::vector<bool> directions;
};

ValueThresholdMessageSigned SampleControls( double threshold ) {
    ValueThresholdMessageSigned message;
    message.controls.valueThreshold = threshold;
    return message;
}

struct ControlSendingTest : ::testing::Test {
    static void SetUpTestSuite() { s_key = std::make_unique<SigningKey>(); }

    static void TearDownTestSuite() { s_key.reset(); }

    ControlSendingTest() { config.CheckAndSetSourceAddress( self ); }

    void SetRing( unsigned count ) {
        config.ResetAddresses();
        for ( unsigned i = 0; i < count; ++i ) {
            config.AddAddressPair( { ClientAddress( IP4( 50 + i ), IP4( 50 + i ) ), 0 }, i );
        }
        config.EndAddingAddresses();
    }

    static std::unique_ptr<SigningKey> s_key;
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent", IP4( 1 ) };
    ClientAddress const self{ IP4( 2 ), IP4( 3, 0 ) };
};

std::unique_ptr<SigningKey> ControlSendingTest::s_key;

}  // namespace

TEST_F( ControlSendingTest, RelayedSignedPairAndAddressAnnouncementAsExactBytes ) {
    auto const block =
        std::make_unique<AuthenticatedBlock>( s_key->Signer(), HypothesisProtocol_1(),
                                              IntendedForClientControl(), SampleControls( 0.5 ) );
    ValueThresholdMessageClear clear;
    clear.value = 5;
    RecordingDoor door;
    SignedPairRelay<ValueThresholdMessageClear> const relay{
        { IntendedForClientControl(), HypothesisProtocol_1(), clear }, { *block } };
    SendControl( door, config, IntendedForVerificationFromServer(), relay, false, nullptr, true );
    ASSERT_EQ( door.sent.size(), 1u );
    EXPECT_EQ( door.directions, std::vector<bool>{ true } );
    // Label: 0x012E0000 ("std::pair< LabeledBlock, AuthenticatedBlock >") ^ 6, this node as
    // source, no destination. Clear part: N = 12 (8 label octets and the 4-octet budget), label
    // 0x00680000 ^ 3. Then the signed block exactly as received, with its token.
    Bytes const label = Encode( MessageLabel( SimpleMessageLabel( 1, 0x012E0006 ), self ) );
    Bytes const clearPart{ 0, 0, 0, 12, 0, 0, 0, 1, 0x00, 0x68, 0x00, 0x03, 0, 0, 0, 5 };
    EXPECT_EQ( Bytes( label.begin(), label.begin() + 8 ),
               ( Bytes{ 0, 0, 0, 1, 0x01, 0x2E, 0x00, 0x06 } ) );
    EXPECT_EQ( door.sent[0], Concat( { label, clearPart, Fields( *block ) } ) );

    AddNetConfigMessage const announcement( 3, self, 7, 9 );
    SendControl( door, config, HypothesisProtocol_1(), IntendedForClientControl(), announcement,
                 false, nullptr, false );
    Bytes const announcementLabel = Encode( MessageLabel(
        SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(), IntendedForClientControl() ),
        self ) );
    EXPECT_EQ( door.sent[1], Concat( { announcementLabel, Fields( announcement ) } ) );
    EXPECT_EQ( door.directions.back(), false );

    // A field of 40 bits holding 1, and the 16-bit field that cannot hold 65,536.
    Bytes five( 5, 0xAA );
    SplitRange<std::uint8_t*> out( Range<std::uint8_t*>( five.data(), five.data() + 5 ) );
    using UnsignedField = FieldOperator<BigEndian, unsigned>;
    UnsignedField::Write( out, BigEndian( 40 ), 1u );
    EXPECT_EQ( five, ( Bytes{ 0, 0, 0, 0, 1 } ) );
    EXPECT_THROW( UnsignedField::Write( out, BigEndian( 16 ), 65536u ), std::exception );
}

TEST_F( ControlSendingTest, DoorDropsWithoutPeersAndReportsQueueFailures ) {
    struct Case {
        unsigned ring;
        bool queueThrows;
        bool withFlag;
        bool dropped;
        char const* logged;
        unsigned queued;
    } const cases[] = {
        { 1, false, true, true, "TPM: No peers available!  Control message may be DROPPED.", 0 },
        // A null flag is the same without the report.
        { 0, false, false, false, "TPM: No peers available!  Control message may be DROPPED.", 0 },
        { 2, false, true, false, "", 1 },
        { 2, true, true, true,
          "Exception from TPM::SendToPeer! Control message may be DROPPED. queue full", 1 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.ring );
        CapturedLog log;
        SetRing( c.ring );
        unsigned queued = 0;
        std::vector<bool> directions;
        PeerControlDoor door( config, [&]( Range<std::uint8_t const*>, bool backward ) {
            ++queued;
            directions.push_back( backward );
            if ( c.queueThrows ) {
                throw DetailedException( "queue full" );
            }
        } );
        ActivityCounters& counters = TheActivityCounters();
        std::uint32_t const attempts = counters.Get( ActivityCounters::ControlSendAttempts );
        std::uint32_t const failures = counters.Get( ActivityCounters::ControlSendFailures );
        bool dropped = !c.dropped;
        SendControl( door, config, HypothesisProtocol_1(), IntendedForClientControl(),
                     AddNetConfigMessage( 1, self, 0, 0 ), false, c.withFlag ? &dropped : nullptr,
                     true );
        if ( c.withFlag ) {
            EXPECT_EQ( dropped, c.dropped );
        }
        EXPECT_EQ( queued, c.queued );
        EXPECT_EQ( counters.Get( ActivityCounters::ControlSendAttempts ) - attempts, 1u );
        EXPECT_EQ( counters.Get( ActivityCounters::ControlSendFailures ) - failures,
                   c.dropped || !c.withFlag ? 1u : 0u );
        EXPECT_TRUE( log.Contains( c.logged ) ) << log.AllText();
        if ( c.queued != 0 ) {
            EXPECT_EQ( directions, std::vector<bool>{ true } );
        }
    }
}

namespace {

// An agent's receiving side on a loopback connection: the stream pump, the framing reader, the
// plain demultiplexer bridged to the authenticated one.
struct ReceivingAgent {
    ReceivingAgent( Posix::ThreadModel& threadModel,
                    Clock& clock,
                    Posix::Network& network,
                    MutexGuarded<CachingSignatureVerifier>& verifier )
        : pump( threadModel, clock ), authenticated( &verifier ) {
        ConnectToUpstreamDemultiplexer( *plain, HypothesisProtocol_1(),
                                        IntendedForVerificationFromServer(), authenticated );
        authenticated.InstallHandler<HypothesisProtocol_1, ValueThresholdMessageClear,
                                     ValueThresholdMessageSigned>(
            HypothesisProtocol_1(), IntendedForClientControl(), IntendedForClientControl(),
            [this]( ValueThresholdMessageClear const& clear,
                    ValueThresholdMessageSigned const& signedPart, AuthenticatedContext const& ) {
                Record( "pair " + std::to_string( clear.value ) + " " +
                        std::to_string( signedPart.controls.valueThreshold ) );
            } );
        plain->InstallHandler<HypothesisProtocol_1, AddNetConfigMessage>(
            HypothesisProtocol_1(), IntendedForClientControl(),
            [this]( AddNetConfigMessage const& m, MessageEndpoint&, StopInterface* ) {
                Record( "address " + std::to_string( m.ttl ) );
            } );
        listener.reset(
            network.NewListeningSocket( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), 4 ) );
        client.reset( network.NewStreamSocket( listener->Address(), 5.0 ) );
        SocketAddress peer;
        OwnedStreamSocket accepted( listener->NewAcceptedConnection( peer ) );
        pump.Start(
            std::move( accepted ), peer, 60.0,
            std::make_shared<StreamToDatagramAdapter>( clock, threadModel, plain, nullptr ) );
    }

    ~ReceivingAgent() { pump.Stop(); }

    void Record( std::string const& line ) {
        std::lock_guard<std::mutex> const lock( mutex );
        received.push_back( line );
        changed.notify_all();
    }

    // What arrived once count lines have (or ten seconds passed, as a safety net).
    std::vector<std::string> WaitFor( std::size_t count ) {
        std::unique_lock<std::mutex> lock( mutex );
        changed.wait_for( lock, std::chrono::seconds( 10 ),
                          [&] { return received.size() >= count; } );
        return received;
    }

    Posix::StreamPump pump;
    std::shared_ptr<MessageDemultiplexer> plain = std::make_shared<MessageDemultiplexer>();
    AuthenticatedMessageDemultiplexer authenticated;
    std::unique_ptr<ListeningSocket> listener;
    std::unique_ptr<StreamSocket> client;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
};

// The sending side of the connection as an endpoint.
class SocketEndpoint : public MessageEndpoint {
public:
    explicit SocketEndpoint( StreamSocket& socket ) : m_socket( socket ) {}

    void Send( Range<std::uint8_t const*> data ) override { m_socket.Send( data ); }

    void Shutdown() override { m_socket.Shutdown(); }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

private:
    StreamSocket& m_socket;
};

}  // namespace

TEST_F( ControlSendingTest, RelaysAreVerifiedByTheNextAgentOverLoopback ) {
    Posix::InstallEmptySignalAction( SIGUSR1 );
    CapturedLog log;
    ReceivingAgent agent( threadModel, clock, network, s_key->Verifier() );
    SocketEndpoint toAgent( *agent.client );
    StopEvent stop;
    SetRing( 2 );
    PeerControlDoor door( config, [&]( Range<std::uint8_t const*> datagram, bool ) {
        DatagramToStreamAdapter framing;
        framing.Send( toAgent, datagram, stop );
    } );

    auto const block =
        std::make_unique<AuthenticatedBlock>( s_key->Signer(), HypothesisProtocol_1(),
                                              IntendedForClientControl(), SampleControls( 0.5 ) );
    ValueThresholdMessageClear clear;
    clear.value = 6;
    SendControl( door, config, IntendedForVerificationFromServer(),
                 SignedPairRelay<ValueThresholdMessageClear>{
                     { IntendedForClientControl(), HypothesisProtocol_1(), clear }, { *block } },
                 false, nullptr, false );
    // A bad token is dropped and the connection stays: the next relay still arrives.
    auto forged =
        std::make_unique<AuthenticatedBlock>( s_key->Signer(), HypothesisProtocol_1(),
                                              IntendedForClientControl(), SampleControls( 0.75 ) );
    Bytes const token( forged->Token().begin(), forged->Token().end() );
    Bytes badToken = token;
    badToken[badToken.size() / 2] ^= 1;
    forged->SetToken(
        Range<std::uint8_t const*>( badToken.data(), badToken.data() + badToken.size() ) );
    clear.value = 7;
    SendControl( door, config, IntendedForVerificationFromServer(),
                 SignedPairRelay<ValueThresholdMessageClear>{
                     { IntendedForClientControl(), HypothesisProtocol_1(), clear }, { *forged } },
                 false, nullptr, false );
    // A plain message with a spare octet after its fields is accepted.
    Bytes announcement =
        Concat( { Encode( MessageLabel( SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(),
                                                            IntendedForClientControl() ),
                                        self ) ),
                  Fields( AddNetConfigMessage( 4, self, 0, 0 ) ), Bytes{ 0xEE } } );
    DatagramToStreamAdapter framing;
    framing.Send( toAgent,
                  Range<std::uint8_t const*>( announcement.data(),
                                              announcement.data() + announcement.size() ),
                  stop );
    clear.value = 8;
    SendControl( door, config, IntendedForVerificationFromServer(),
                 SignedPairRelay<ValueThresholdMessageClear>{
                     { IntendedForClientControl(), HypothesisProtocol_1(), clear }, { *block } },
                 false, nullptr, false );
    EXPECT_EQ( agent.WaitFor( 3 ),
               ( std::vector<std::string>{ "pair 6 0.500000", "address 4", "pair 8 0.500000" } ) );
    EXPECT_TRUE( log.Contains( "Message failed verification; " ) );
    EXPECT_FALSE( agent.pump.IsStoppedFlag() );

    // A spare octet after the signed fields ends the connection.
    auto const spare = std::make_unique<AuthenticatedBlock>( *block );
    Bytes extended( block->Block().Data().begin(), block->Block().Data().end() );
    extended.push_back( 0 );
    std::uint32_t const n = static_cast<std::uint32_t>( extended.size() - 4 );
    extended[0] = std::uint8_t( n >> 24 );
    extended[1] = std::uint8_t( n >> 16 );
    extended[2] = std::uint8_t( n >> 8 );
    extended[3] = std::uint8_t( n );
    spare->Block().SetOctetsWithLength(
        Range<std::uint8_t const*>( extended.data(), extended.data() + extended.size() ) );
    Bytes room( s_key->Signer().MaximumTokenSize() );
    SplitRange<std::uint8_t*> const resigned = s_key->Signer().CreateToken(
        SplitRange<std::uint8_t*>( Range<std::uint8_t*>( room.data(), room.data() + room.size() ) ),
        spare->Block().Data() );
    spare->SetToken( Range<std::uint8_t const*>( resigned.Fore() ) );
    SendControl( door, config, IntendedForVerificationFromServer(),
                 SignedPairRelay<ValueThresholdMessageClear>{
                     { IntendedForClientControl(), HypothesisProtocol_1(), clear }, { *spare } },
                 false, nullptr, false );
    for ( int i = 0; i < 1000 && !agent.pump.IsStoppedFlag(); ++i ) {
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    EXPECT_TRUE( agent.pump.IsStoppedFlag() );
    EXPECT_TRUE( log.Contains( "Error receiving data or handling stream data: " ) )
        << log.AllText();
    EXPECT_EQ( agent.WaitFor( 3 ).size(), 3u );
}
