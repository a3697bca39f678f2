// ClientMessageWiringTest.cpp - what the registration exchange and the client run accept: signed
// singles, signed pairs, peers' address announcements and labels of the wrong intent.

#include "Client/ClientMessageWiring.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Messages/ActionMessage.h"
#include "Messages/ChunkMessages.h"
#include "Messages/ContentMessages.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/QueryMessage.h"
#include "Messages/ReportMessages.h"
#include "Messages/RingMessages.h"
#include "Messages/SensorHashSet.h"
#include "Messages/SignedPair.h"
#include "Messages/StringHashMessage.h"
#include "Messages/Tests/SigningKey.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class NullEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
};

struct Recorder {
    std::vector<std::string> calls;
};

class RecordingRegistration : public RegistrationMessageHandlers, public Recorder {
public:
    void AddNetConfigHandler( AddNetConfigMessage const&,
                              MessageEndpoint&,
                              StopInterface* ) override {
        calls.push_back( "AddNetConfig" );
    }

    void EndNetConfigHandler( EndNetConfigMessage const&,
                              MessageEndpoint&,
                              StopInterface* ) override {
        calls.push_back( "EndNetConfig" );
    }

    void ClientSettingHandler( ClientSettingMessageClear const&,
                               ClientSettingMessageSigned const&,
                               AuthenticatedContext const& ) override {
        calls.push_back( "ClientSetting" );
    }

    void ValueThresholdHandler( ValueThresholdMessageClear const&,
                                ValueThresholdMessageSigned const&,
                                AuthenticatedContext const& ) override {
        calls.push_back( "ValueThreshold" );
    }

    void EventValueHandler( EventValueMessageClear const&,
                            EventValueMessageSigned const&,
                            AuthenticatedContext const& ) override {
        calls.push_back( "EventValue" );
    }

    void AddSensorMessageHandler( AddSensorMessageClear const&,
                                  AddSensorMessageSigned const&,
                                  AuthenticatedContext const& ) override {
        calls.push_back( "AddSensor" );
    }

    void ActionMessageHandler( ActionMessageClear const&,
                               ActionMessageSigned const&,
                               AuthenticatedContext const& ) override {
        calls.push_back( "Action" );
    }

    void ActionStopMessageHandler( ActionStopMessageClear const&,
                                   ActionStopMessageSigned const&,
                                   AuthenticatedContext const& ) override {
        calls.push_back( "ActionStop" );
    }

    void SensorHashMessageHandler( SensorHashMessage const&,
                                   AuthenticatedContext const& ) override {
        calls.push_back( "SensorHash" );
    }

    void QueryMessageHandler( QueryMessage const&, MessageEndpoint&, StopInterface* ) override {
        calls.push_back( "Query" );
    }

    void CorrelationMessageHandler( Message<Implication> const&,
                                    MessageEndpoint&,
                                    StopInterface* ) override {
        calls.push_back( "Correlation" );
    }

    void StringRetryMessageHandler( StringRetryMessage const&,
                                    MessageEndpoint&,
                                    StopInterface* ) override {
        calls.push_back( "StringRetry" );
    }
};

class RecordingSchedulers : public ClientMessageSchedulers, public Recorder {
public:
    void SchedulePrevalence( Message<Prevalence> const&,
                             MessageEndpoint&,
                             StopInterface* ) override {
        calls.push_back( "Prevalence" );
    }

    void ScheduleNodePrevalence( std::pair<unsigned, Message<Prevalence>> const&,
                                 MessageEndpoint&,
                                 StopInterface* ) override {
        calls.push_back( "NodePrevalence" );
    }

    void ScheduleImplication( Message<Implication> const&,
                              MessageEndpoint&,
                              StopInterface* ) override {
        calls.push_back( "Implication" );
    }

    void ScheduleNodeImplication( std::pair<unsigned, Message<Implication>> const&,
                                  MessageEndpoint&,
                                  StopInterface* ) override {
        calls.push_back( "NodeImplication" );
    }

    void ScheduleValueThresholdMessage( ValueThresholdMessageClear const&,
                                        ValueThresholdMessageSigned const&,
                                        AuthenticatedContext const& ) override {
        calls.push_back( "ValueThreshold" );
    }

    void ScheduleEventValueMessage( EventValueMessageClear const&,
                                    EventValueMessageSigned const&,
                                    AuthenticatedContext const& ) override {
        calls.push_back( "EventValue" );
    }

    void ScheduleStringHashMessage( StringHashMessage const&,
                                    MessageEndpoint&,
                                    StopInterface* ) override {
        calls.push_back( "StringHash" );
    }

    void ScheduleStringRetryMessage( StringRetryMessage const&,
                                     MessageEndpoint&,
                                     StopInterface* ) override {
        calls.push_back( "StringRetry" );
    }

    void ScheduleQueryMessage( QueryMessage const&, MessageEndpoint&, StopInterface* ) override {
        calls.push_back( "Query" );
    }

    void ScheduleAddSensorMessage( AddSensorMessageClear const&,
                                   AddSensorMessageSigned const&,
                                   AuthenticatedContext const& ) override {
        calls.push_back( "AddSensor" );
    }

    void ScheduleAddNetConfigMessage( AddNetConfigMessage const&,
                                      MessageEndpoint&,
                                      StopInterface* ) override {
        calls.push_back( "AddNetConfig" );
    }

    void ScheduleKeepAliveMessage( KeepAliveMessage const&,
                                   MessageEndpoint&,
                                   StopInterface* ) override {
        calls.push_back( "KeepAlive" );
    }

    void ScheduleRequestChunksMessage( RequestChunksMessage const&,
                                       MessageEndpoint&,
                                       StopInterface* ) override {
        calls.push_back( "RequestChunks" );
    }

    void ScheduleProvideChunkMessage( ProvideChunkMessage const&,
                                      MessageEndpoint&,
                                      StopInterface* ) override {
        calls.push_back( "ProvideChunk" );
    }

    void ScheduleClientSettingMessage( ClientSettingMessageClear const&,
                                       ClientSettingMessageSigned const&,
                                       AuthenticatedContext const& ) override {
        calls.push_back( "ClientSetting" );
    }

    void ScheduleServerHashMessage( ServerHashMessageClear const&,
                                    ServerHashMessageSigned const&,
                                    AuthenticatedContext const& ) override {
        calls.push_back( "ServerHash" );
    }

    void ScheduleActionMessage( ActionMessageClear const&,
                                ActionMessageSigned const&,
                                AuthenticatedContext const& ) override {
        calls.push_back( "Action" );
    }

    void ScheduleActionStopMessage( ActionStopMessageClear const&,
                                    ActionStopMessageSigned const&,
                                    AuthenticatedContext const& ) override {
        calls.push_back( "ActionStop" );
    }
};

template <typename T>
Bytes PlainDatagram( MessageIntent const& intent, T const& message ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<T>(), intent ) );
    out = FieldOperator<HypothesisProtocol_1, T>::Write( out, HypothesisProtocol_1(), message );
    buffer.resize( out.Fore().size() );
    return buffer;
}

template <typename C>
Bytes PairDatagram( C const& clear, AuthenticatedBlock const& block ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    out = out << MessageLabel(
              SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                  IntendedForVerificationFromServer() ) );
    out = WriteSignedPair( out, clear, block );
    buffer.resize( out.Fore().size() );
    return buffer;
}

struct ClientMessageWiringTest : ::testing::Test {
    static void SetUpTestSuite() { s_key = std::make_unique<SigningKey>(); }

    static void TearDownTestSuite() { s_key.reset(); }

    void Receive( MessageDemultiplexer& plain, Bytes const& datagram ) {
        plain.Receive(
            Range<std::uint8_t const*>( datagram.data(), datagram.data() + datagram.size() ),
            endpoint, nullptr );
    }

    static std::unique_ptr<SigningKey> s_key;
    NullEndpoint endpoint;
};

std::unique_ptr<SigningKey> ClientMessageWiringTest::s_key;

}  // namespace

TEST_F( ClientMessageWiringTest, SignedSinglesPairsAndPlainMessagesOnEachOccasion ) {
    auto const sensorHashes = std::make_unique<AuthenticatedBlock>(
        s_key->Signer(), HypothesisProtocol_1(), IntendedForClientControl(), SensorHashMessage() );
    Bytes const signedSingle = PlainDatagram( IntendedForVerificationFromServer(), *sensorHashes );
    auto const serverHash = std::make_unique<AuthenticatedBlock>(
        s_key->Signer(), HypothesisProtocol_1(), IntendedForClientControl(),
        ServerHashMessageSigned( 1, 2, 3, 4, 5, 6, 7 ) );
    Bytes const serverHashPair = PairDatagram( ServerHashMessageClear(), *serverHash );
    auto const threshold = std::make_unique<AuthenticatedBlock>(
        s_key->Signer(), HypothesisProtocol_1(), IntendedForClientControl(),
        ValueThresholdMessageSigned() );
    Bytes const thresholdPair = PairDatagram( ValueThresholdMessageClear(), *threshold );
    Bytes const announcement = PlainDatagram( IntendedForClientControl(), AddNetConfigMessage() );
    Bytes const end = PlainDatagram( IntendedForClientControl(), EndNetConfigMessage() );
    // The right type under another intent has no handler.
    Bytes const wrongIntent =
        PlainDatagram( IntendedForHypothesisTesting(), AddNetConfigMessage() );

    CapturedLog log;
    {
        MessageDemultiplexer plain;
        AuthenticatedMessageDemultiplexer authenticated( &s_key->Verifier() );
        RecordingRegistration handlers;
        InstallRegistrationMessageHandlers( plain, authenticated, handlers );
        for ( Bytes const* datagram : { &signedSingle, &serverHashPair, &thresholdPair,
                                        &announcement, &end, &wrongIntent } ) {
            Receive( plain, *datagram );
        }
        EXPECT_EQ( handlers.calls, ( std::vector<std::string>{ "SensorHash", "ValueThreshold",
                                                               "AddNetConfig", "EndNetConfig" } ) );
    }
    std::string const dropped = "Dropped message: no handler for message type/intent: ";
    std::uint32_t const wrongCode =
        SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(), IntendedForHypothesisTesting() )
            .Code();
    EXPECT_TRUE( log.Contains( dropped + std::to_string( wrongCode ) ) ) << log.AllText();

    for ( bool const allow : { false, true } ) {
        SCOPED_TRACE( allow );
        log.Clear();
        MessageDemultiplexer plain;
        AuthenticatedMessageDemultiplexer authenticated( &s_key->Verifier() );
        RecordingSchedulers schedulers;
        InstallClientMessageHandlers( plain, authenticated, schedulers, allow );
        for ( Bytes const* datagram :
              { &signedSingle, &serverHashPair, &thresholdPair, &announcement, &end } ) {
            Receive( plain, *datagram );
        }
        std::vector<std::string> expected{ "ServerHash", "ValueThreshold" };
        if ( allow ) {
            expected.push_back( "AddNetConfig" );
        }
        EXPECT_EQ( schedulers.calls, expected );
        std::uint32_t const announcementCode =
            SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(), IntendedForClientControl() )
                .Code();
        EXPECT_EQ( log.Contains( dropped + std::to_string( announcementCode ) ), !allow );
        std::uint32_t const endCode =
            SimpleMessageLabel( 1, NameOf<EndNetConfigMessage>(), IntendedForClientControl() )
                .Code();
        EXPECT_TRUE( log.Contains( dropped + std::to_string( endCode ) ) );
        // The verified signed single finds nothing during the run.
        EXPECT_TRUE( log.Contains( "Verified a message." ) );
    }
}
