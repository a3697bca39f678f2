// ReceivedMessageScheduleTest.cpp - received messages on the node-processing schedule: their
// priorities, refusal while blocked, and the work that applies, reports and passes them on.

#include "Client/ReceivedMessageSchedule.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Client/KeepAliveCheck.h"
#include "Client/NetworkConfigHandlers.h"
#include "Logging/ActivityCounters.h"
#include "Messages/ChunkMessages.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/ReportMessages.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Messages/Tests/SigningKey.h"
#include "Network/ConnectionFactory.h"
#include "Network/DatagramFraming.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/StreamAdapters.h"
#include "RegistrationServerDouble.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/ControlSending.h"
#include "Topology/NetworkConfig.h"

namespace {

using Order = std::vector<std::string>;

// Notes each datagram, and its name in the shared order.
class RecordingDoors : public ControlMessageDoor, public ReportMessageDoor {
public:
    explicit RecordingDoors( Order& order ) : m_order( order ) {}

    void DoSendControl( Range<std::uint8_t const*> datagram,
                        bool,
                        bool* dropped,
                        bool backward ) override {
        m_order.push_back( "control" );
        controls.emplace_back( datagram.begin(), datagram.end() );
        backwards.push_back( backward );
        if ( dropped != nullptr ) {
            *dropped = false;
        }
    }

    void DoSendNewReport( Range<std::uint8_t const*> datagram ) override {
        m_order.push_back( "report" );
        reports.emplace_back( datagram.begin(), datagram.end() );
    }

    std::vector<Bytes> controls;
    std::vector<bool> backwards;
    std::vector<Bytes> reports;

private:
    Order& m_order;
};

class RecordingServices : public NodeMessageServices {
public:
    explicit RecordingServices( Order& order ) : m_order( order ) {}

    void ProcessQueryMessage( QueryMessage const& q ) override {
        m_order.push_back( q.Empty() ? "empty question" : "question" );
        questions.push_back( q );
    }

    bool HasQuestionIDBeenSeen( unsigned id ) const override { return seen.count( id ) != 0; }

    bool HasActionStopIDBeenSeen( unsigned id ) const override { return seen.count( id ) != 0; }

    std::set<unsigned> seen;
    std::vector<QueryMessage> questions;

    ActionOutcome ProcessAction( std::pair<ActionMessageClear, ActionMessageSigned> const&,
                                 AuthenticatedBlock const& ) override {
        m_order.push_back( "action" );
        return actionOutcome;
    }

    bool ProcessActionStop( std::pair<ActionStopMessageClear, ActionStopMessageSigned> const&,
                            AuthenticatedBlock const& ) override {
        m_order.push_back( "action stop" );
        return stopTravels;
    }

    ActionOutcome actionOutcome;
    bool stopTravels = false;

    void ProcessRequestChunks( RequestChunksMessage const& ) override {
        m_order.push_back( "chunks" );
    }

    WorkReply ProcessHypothesis( WorkEvent const& event,
                                 Message<Implication> const&,
                                 std::optional<unsigned> ) override {
        m_order.push_back( "hypothesis" );
        WorkReply reply;
        if ( followUp ) {
            reply += ScheduledItem(
                [this]( WorkEvent const& ) {
                    m_order.push_back( "follow-up" );
                    return WorkReply();
                },
                event.monotonicNow, 0 );
        }
        return reply;
    }

    bool followUp = false;

    void ProcessStringReport( StringHashMessage const& ) override {
        m_order.push_back( "string hash" );
    }

    bool HasSensorHashSetPending() const override {
        m_order.push_back( "server hash" );
        return pending;
    }

    unsigned GetSuperHash() const override { return 70; }

    unsigned GetSuperHashNoTemp() const override { return 71; }

    unsigned GetHighestQuestionIDSeen() const override { return 5; }

    unsigned GetHighestActionIDSeen() const override { return 6; }

    unsigned GetHighestActionStopIDSeen() const override { return 7; }

    bool pending = false;

    bool HasNodes() const override { return nodes; }

    // Answers the last entry of the retry's first list here.
    bool ProcessStringRetry( StringRetryMessage& retry ) override {
        retry.first.pop_back();
        return !retry.first.empty();
    }

    bool nodes = false;

    bool AddSensor( std::pair<AddSensorMessageClear, AddSensorMessageSigned>& pair ) override {
        if ( pair.first.ttl == 0 ) {
            return false;
        }
        --pair.first.ttl;
        sensorContents.push_back( pair.second.contentHash );
        return true;
    }

    std::vector<std::uint32_t> sensorContents;

private:
    Order& m_order;
};

template <typename T>
T ReadAfterLabel( Bytes const& datagram, MessageLabel* labelOut = nullptr ) {
    SplitRange<std::uint8_t const*> in( AllAsArray( datagram ) );
    MessageLabel label;
    in = in >> label;
    if ( labelOut != nullptr ) {
        *labelOut = label;
    }
    T message;
    FieldOperator<HypothesisProtocol_1, T>::Read( in, HypothesisProtocol_1(), message );
    return message;
}

// The clear part and the block of a relayed signed pair.
template <typename C>
std::pair<C, AuthenticatedBlock> ReadRelay( Bytes const& datagram ) {
    auto const pair = ReadAfterLabel<std::pair<LabeledBlock, AuthenticatedBlock>>( datagram );
    C clear;
    ParseLabeledBlock( pair.first, clear );
    return { clear, pair.second };
}

Bytes BlockBytes( AuthenticatedBlock const& block ) {
    Bytes bytes( block.Block().Data().begin(), block.Block().Data().end() );
    bytes.insert( bytes.end(), block.Token().begin(), block.Token().end() );
    return bytes;
}

}  // namespace

class ReceivedMessageScheduleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_key = std::make_unique<SigningKey>(); }

    static void TearDownTestSuite() { s_key.reset(); }

    template <typename S>
    AuthenticatedBlock Sign( S const& signedPart ) {
        return MakeSignedBlock( s_key->Signer(), signedPart );
    }

    AuthenticatedContext Context( AuthenticatedBlock const& block ) {
        return AuthenticatedContext( MessageDemultiplexerPassThrough{ endpoint, nullptr }, block );
    }

    // Runs what is queued, then stops.
    void RunQueued() {
        PushQuit( schedule );
        schedule.RunToCompletion();
    }

    void Receive( ClientSettingMessageClear const& clear, ClientSettingMessageSigned const& s ) {
        AuthenticatedBlock const block = Sign( s );
        receivers.ScheduleClientSettingMessage( clear, s, Context( block ) );
    }

    static std::unique_ptr<SigningKey> s_key;
    CapturedLog log;
    Posix::ThreadModel threads;
    SimulatedClock clock{ AbsoluteTime( 850000000 ) };
    CStandardClock realClock;
    Posix::Network network{ threads, realClock };
    NetworkConfig config{ clock, network, threads, ::testing::TempDir(),
                          Posix::MakeIP4SocketAddress( 0x0A000063, 17472 ) };
    ValueSystem values;
    Order order;
    RecordingDoors doors{ order };
    RecordingServices services{ order };
    MainWorkSchedule schedule{ clock, threads };
    ReceivedMessageSchedule receivers{ schedule, config, values, doors, doors, services, nullptr };
    RecordingEndpoint endpoint;
};

std::unique_ptr<SigningKey> ReceivedMessageScheduleTest::s_key;

TEST_F( ReceivedMessageScheduleTest, PrioritiesOrderTheWorkAndEqualOnesKeepTheirArrival ) {
    // Queued while the loop does not run, in an order unlike the one they run in.
    QueryMessage answered;
    answered.tested = 1;
    receivers.ScheduleImplication( Message<Implication>(), endpoint, nullptr );
    receivers.ScheduleRequestChunksMessage( RequestChunksMessage(), endpoint, nullptr );
    receivers.ScheduleQueryMessage( QueryMessage(), endpoint, nullptr );
    receivers.ScheduleStringHashMessage( StringHashMessage(), endpoint, nullptr );
    receivers.ScheduleQueryMessage( answered, endpoint, nullptr );
    ActionMessageSigned const action;
    receivers.ScheduleActionMessage( ActionMessageClear( 1 ), action, Context( Sign( action ) ) );
    ActionStopMessageSigned const stop( 1, 2, AbsoluteTime( 0 ) );
    receivers.ScheduleActionStopMessage( ActionStopMessageClear( 1 ), stop,
                                         Context( Sign( stop ) ) );
    ServerHashMessageSigned const hash( 0, 0, 0, 70, 0, 0, 0 );
    receivers.ScheduleServerHashMessage( ServerHashMessageClear(), hash, Context( Sign( hash ) ) );
    Receive( ClientSettingMessageClear{ 1 },
             ClientSettingMessageSigned( "A", ClientSetting{ "", 1, false, false } ) );
    KeepAliveMessage keepAlive;
    receivers.ScheduleKeepAliveMessage( keepAlive, endpoint, nullptr );
    EXPECT_TRUE( order.empty() );

    RunQueued();
    Order const expected{ "report",         "action stop", "server hash", "control",
                          "string hash",    "question",    "action",      "chunks",
                          "empty question", "hypothesis" };
    EXPECT_EQ( expected, order );
}

TEST_F( ReceivedMessageScheduleTest, ABlockedScheduleRefusesEveryMessageWithItsText ) {
    schedule.SetExternalBlockFlag( true );
    AuthenticatedBlock const block = Sign( ValueThresholdMessageSigned() );
    AuthenticatedContext const context = Context( block );

    struct Case {
        char const* text;
        std::function<void()> receive;
    } const cases[] = {
        { "SQM: Sending is Blocked",
          [&] { receivers.ScheduleQueryMessage( QueryMessage(), endpoint, nullptr ); } },
        { "SASM: Sending is Blocked",
          [&] {
              receivers.ScheduleAddSensorMessage( AddSensorMessageClear(), AddSensorMessageSigned(),
                                                  context );
          } },
        { "SANCM: Sending is Blocked",
          [&] {
              receivers.ScheduleAddNetConfigMessage( AddNetConfigMessage(), endpoint, nullptr );
          } },
        { "SKAM: Sending is Blocked",
          [&] { receivers.ScheduleKeepAliveMessage( KeepAliveMessage(), endpoint, nullptr ); } },
        { "SRCM: Sending is Blocked",
          [&] {
              receivers.ScheduleRequestChunksMessage( RequestChunksMessage(), endpoint, nullptr );
          } },
        { "SPCM: Sending is Blocked",
          [&] {
              receivers.ScheduleProvideChunkMessage( ProvideChunkMessage(), endpoint, nullptr );
          } },
        { "SCSM: Sending is Blocked",
          [&] {
              receivers.ScheduleClientSettingMessage( ClientSettingMessageClear(),
                                                      ClientSettingMessageSigned(), context );
          } },
        { "SHSHM: Sending is Blocked",
          [&] {
              receivers.ScheduleServerHashMessage( ServerHashMessageClear(),
                                                   ServerHashMessageSigned(), context );
          } },
        { "SACM: Sending is Blocked",
          [&] {
              receivers.ScheduleActionMessage( ActionMessageClear(), ActionMessageSigned(),
                                               context );
          } },
        { "SASM: Sending is Blocked",
          [&] {
              receivers.ScheduleActionStopMessage( ActionStopMessageClear(),
                                                   ActionStopMessageSigned(), context );
          } },
        { "SCM: Sending is Blocked",
          [&] {
              receivers.ScheduleStringRetryMessage( StringRetryMessage(), endpoint, nullptr );
          } },
        { "SACM: Sending is Blocked",
          [&] {
              receivers.ScheduleValueThresholdMessage( ValueThresholdMessageClear(),
                                                       ValueThresholdMessageSigned(), context );
          } },
        { "SUHM: Sending is Blocked",
          [&] { receivers.ScheduleImplication( Message<Implication>(), endpoint, nullptr ); } },
        { "SDHM: Sending is Blocked",
          [&] {
              receivers.ScheduleNodeImplication( { 1, Message<Implication>() }, endpoint, nullptr );
          } },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        log.Clear();
        EXPECT_THROW( c.receive(), SendingIsBlockedException );
        ASSERT_FALSE( log.Statements().empty() );
        EXPECT_EQ( std::string( c.text ) + "\n", log.Statements().back().text );
        EXPECT_EQ( 10u, log.Statements().back().level );
    }
    EXPECT_EQ( 0u, schedule.Size() );
}

TEST_F( ReceivedMessageScheduleTest, HypothesesWithTooManyDescendantsAreAlertedAndDropped ) {
    Message<Prevalence> prevalence;
    prevalence.identifier.event = EventID{ 7, 8 };
    Message<Implication> implication;

    struct Case {
        char const* alert;
        std::function<void( std::uint32_t )> receive;
    } const cases[] = {
        { "ALERT: Descendants (received undirected) over 10000.  msg = prevalence of 7 8 (",
          [&]( std::uint32_t d ) {
              prevalence.descendants = d;
              receivers.SchedulePrevalence( prevalence, endpoint, nullptr );
          } },
        { "ALERT: Descendants (received) over 10000.  msg = prevalence of 7 8 (",
          [&]( std::uint32_t d ) {
              prevalence.descendants = d;
              receivers.ScheduleNodePrevalence( { 3, prevalence }, endpoint, nullptr );
          } },
        { "ALERT: Descendants (received undirected) over 10000.  msg = ",
          [&]( std::uint32_t d ) {
              implication.descendants = d;
              receivers.ScheduleImplication( implication, endpoint, nullptr );
          } },
        { "ALERT: Descendants (received) over 10000.  msg = ",
          [&]( std::uint32_t d ) {
              implication.descendants = d;
              receivers.ScheduleNodeImplication( { 3, implication }, endpoint, nullptr );
          } },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.alert );
        std::uint32_t const received =
            TheActivityCounters().Get( ActivityCounters::HypothesesReceived );
        log.Clear();
        std::size_t const queued = schedule.Size();
        // At the bound the message is still processed.
        c.receive( 10000 );
        EXPECT_EQ( queued + 1, schedule.Size() );
        for ( auto const& statement : log.Statements() ) {
            EXPECT_EQ( std::string::npos, statement.text.find( "ALERT" ) );
        }
        // Over it, the alert and nothing queued; the message still counts as received.
        for ( std::uint32_t const d : { 10001u, 0xFFFFFFFFu } ) {
            log.Clear();
            c.receive( d );
            EXPECT_EQ( queued + 1, schedule.Size() );
            ASSERT_EQ( 1u, log.Statements().size() );
            EXPECT_EQ( 0u, log.Statements()[0].level );
            EXPECT_EQ( 0u, log.Statements()[0].text.rfind( c.alert, 0 ) )
                << log.Statements()[0].text;
            EXPECT_NE( std::string::npos,
                       log.Statements()[0].text.find( " (" + std::to_string( d ) + ", 0)    " ) );
        }
        EXPECT_EQ( received + 3,
                   TheActivityCounters().Get( ActivityCounters::HypothesesReceived ) );
    }
    // A blocked schedule does not hide the alert: the message is dropped before it is refused.
    schedule.SetExternalBlockFlag( true );
    log.Clear();
    prevalence.descendants = 20000;
    EXPECT_NO_THROW( receivers.SchedulePrevalence( prevalence, endpoint, nullptr ) );
    ASSERT_EQ( 1u, log.Statements().size() );
    EXPECT_EQ( 0u, log.Statements()[0].text.find( "ALERT: Descendants" ) );
}

TEST_F( ReceivedMessageScheduleTest, TheWorkAHypothesisAsksForIsScheduled ) {
    services.followUp = true;
    receivers.ScheduleNodeImplication( { 2, Message<Implication>() }, endpoint, nullptr );
    RunQueued();
    EXPECT_EQ( ( Order{ "hypothesis", "follow-up" } ), order );
}

TEST_F( ReceivedMessageScheduleTest, KeepAlivesAreReportedByHopsAndRecordTheLeadersDistance ) {
    struct Case {
        unsigned hopsPerReport;
        unsigned initialTTL;
        unsigned ttl;
        unsigned hopsFromLeader;
        bool reverse;
        bool reported;
        std::uint32_t behind;
        std::uint32_t inFront;
    } const cases[] = {
        { 0, 10, 10, 0, false, true, 0, 0 }, { 3, 10, 7, 0, false, true, 0, 0 },
        { 3, 10, 8, 0, false, false, 0, 0 }, { 3, 10, 8, 4, false, false, 5, 0 },
        { 0, 10, 8, 2, true, true, 5, 3 },
    };

    TheKeepAliveState() = KeepAliveState();

    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.hopsPerReport ) + " " + std::to_string( c.ttl ) );
        doors.reports.clear();
        KeepAliveMessage message;
        message.hopsPerReport = c.hopsPerReport;
        message.initialTTL = c.initialTTL;
        message.ttl = c.ttl;
        message.hopsFromLeader = c.hopsFromLeader;
        message.reverseFlag = c.reverse;
        receivers.ScheduleKeepAliveMessage( message, endpoint, nullptr );
        RunQueued();
        ASSERT_EQ( c.reported ? 1u : 0u, doors.reports.size() );
        if ( c.reported ) {
            MessageLabel label;
            EXPECT_EQ( message, ReadAfterLabel<KeepAliveMessage>( doors.reports[0], &label ) );
            EXPECT_EQ( label.label, SimpleMessageLabel( 1, NameOf<KeepAliveMessage>(),
                                                        IntendedForHypothesisReporting() ) );
            EXPECT_EQ( config.GetServerAddress( 0 ), label.to );
        }
        EXPECT_EQ( c.behind, receivers.HopsFromLeaderBehind() );
        EXPECT_EQ( c.inFront, receivers.HopsFromLeaderInFront() );
    }
    EXPECT_TRUE( log.Contains(
        "Recv keepalive ttl=8 InitialTTL=10 HopsPerReport=0 HopsFromLeader=2 ReverseFlag=true" ) );
}

TEST_F( ReceivedMessageScheduleTest, ServerHashesForceRegistrationOnlyForRealDifferences ) {
    ClientSettings settings;
    settings.SetSetting( "A", 1, false );
    config.SetServerSettings( settings );
    unsigned const ours = config.GetServerSettingsHash();
    unsigned const epoch = config.GetDatabaseEpochHash();

    struct Case {
        char const* name;
        ServerHashMessageSigned hash;
        bool pending;
        char const* line;
    } const cases[] = {
        { "values only", { epoch, ours, 12345, 70, 0, 0, 0 }, false, nullptr },
        { "sensors without temporary ones", { epoch, ours, 0, 71, 5, 6, 7 }, false, nullptr },
        { "sensors",
          { epoch, ours, 0, 72, 0, 0, 0 },
          false,
          "ServerHash: sensor hash mismatch: {70, 71} != 72" },
        { "epoch",
          { epoch + 1, ours, 0, 70, 0, 0, 0 },
          false,
          "ServerHash: database epoch hash mismatch: " },
        { "settings",
          { epoch, ours + 1, 0, 70, 0, 0, 0 },
          false,
          "ServerHash: settings hash mismatch: " },
        { "question id",
          { epoch, ours, 0, 70, 9, 0, 0 },
          false,
          "ServerHash: question id mismatch: 5 != 9" },
        { "action id",
          { epoch, ours, 0, 70, 0, 9, 0 },
          false,
          "ServerHash: action id mismatch: 6 != 9" },
        { "action stop id",
          { epoch, ours, 0, 70, 0, 0, 9 },
          false,
          "ServerHash: action stop id mismatch: 7 != 9" },
        { "pending sensor hashes", { epoch + 1, ours + 1, 0, 72, 9, 9, 9 }, true, nullptr },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        clock.SleepFor( ReceivedMessageSchedule::MIN_HASH_REGISTRATION_GAP );
        log.Clear();
        services.pending = c.pending;
        receivers.ScheduleServerHashMessage( ServerHashMessageClear(), c.hash,
                                             Context( Sign( c.hash ) ) );
        RunQueued();
        EXPECT_EQ( c.line != nullptr, log.Contains( "Forcing Registration" ) );
        if ( c.line != nullptr ) {
            EXPECT_TRUE( log.Contains( c.line ) ) << log.AllText();
        }
    }
}

TEST_F( ReceivedMessageScheduleTest, AReplayedServerHashForcesOneRegistrationAMinute ) {
    ServerHashMessageSigned const stale( config.GetDatabaseEpochHash() + 1,
                                         config.GetServerSettingsHash(), 0, 70, 0, 0, 0 );
    auto forced = [this] {
        std::size_t n = 0;
        for ( auto const& statement : log.Statements() ) {
            n += statement.text.find( "Forcing Registration" ) != std::string::npos ? 1 : 0;
        }
        return n;
    };
    for ( int i = 0; i < 3; ++i ) {
        receivers.ScheduleServerHashMessage( ServerHashMessageClear(), stale,
                                             Context( Sign( stale ) ) );
    }
    schedule.Push(
        [&]( WorkEvent const& ) {
            EXPECT_EQ( 1u, forced() );
            clock.SleepFor( TimeDifference( 61 ) );
            PushQuit( schedule );
            return WorkReply();
        },
        1 );
    schedule.RunToCompletion();
    // Judged again when the minute was up, and still stale.
    EXPECT_EQ( 2u, forced() );
    EXPECT_TRUE( log.Contains( "ServerHash: registration forced less than a minute ago" ) );
}

TEST_F( ReceivedMessageScheduleTest, APeerCannotBringBackASettingTheServerReplaced ) {
    auto fromServer = [this]( unsigned interval ) {
        ClientSettings settings;
        settings.SetSetting( "Interval", interval, true );
        config.SetServerSettingsFromServer( settings );
    };
    auto fromPeer = [this]( unsigned interval ) {
        Receive(
            ClientSettingMessageClear{ 3 },
            ClientSettingMessageSigned( "Interval", ClientSetting{ "", interval, true, false } ) );
        RunQueued();
        return config.GetServerSettingsCopy().GetNumericValue( "Interval", 0 );
    };
    fromServer( 60 );
    fromServer( 90 );
    EXPECT_EQ( 90u, fromPeer( 60 ) );
    EXPECT_TRUE( doors.controls.empty() );
    EXPECT_TRUE( log.Contains(
        "Setting Interval from a peer was replaced since by the server's; dropped" ) );
    // A value this node never held may be newer than its server's.
    EXPECT_EQ( 120u, fromPeer( 120 ) );
    EXPECT_EQ( 1u, doors.controls.size() );
    // The server's own return to an older value makes it current again, and outdates all that
    // was held before, the value a peer replaced included.
    fromServer( 60 );
    EXPECT_EQ( 60u, fromPeer( 60 ) );
    EXPECT_EQ( 2u, doors.controls.size() );
    EXPECT_EQ( 60u, fromPeer( 120 ) );
    EXPECT_EQ( 60u, fromPeer( 90 ) );
    EXPECT_EQ( 2u, doors.controls.size() );
}

TEST_F( ReceivedMessageScheduleTest, APeerCannotBringBackASensorTheServerReplaced ) {
    auto sensor = []( std::uint32_t content ) {
        return AddSensorMessageSigned( "Disk", "query", 60, 0, 0, false, false, false, 1.0, content,
                                       0x44, 0, 0 );
    };
    auto fromServer = [&]( std::uint32_t content ) {
        receivers.ScheduleSensorMessages(
            { ReceivedAddSensor{ AddSensorMessageClear( 1 ), sensor( content ),
                                 Sign( sensor( content ) ) } },
            {} );
    };
    auto fromPeer = [&]( std::uint32_t content ) {
        receivers.ScheduleAddSensorMessage( AddSensorMessageClear( 5 ), sensor( content ),
                                            Context( Sign( sensor( content ) ) ) );
    };
    fromServer( 1 );
    // A content this node never held may be newer than its server's.
    fromPeer( 3 );
    fromServer( 2 );
    // All it held before the server's newer definition is outdated.
    fromPeer( 1 );
    fromPeer( 3 );
    fromPeer( 4 );
    RunQueued();
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1, 3, 2, 4 } ), services.sensorContents );
    EXPECT_TRUE(
        log.Contains( "Sensor Disk from a peer was replaced since by the server's; dropped" ) );
}

TEST_F( ReceivedMessageScheduleTest, SettingsFromPeersAreStoredAndPassedOnWithTheirBlock ) {
    ClientSettingMessageSigned const setting( "Interval", ClientSetting{ "", 60, true, false } );
    AuthenticatedBlock const block = Sign( setting );
    receivers.ScheduleClientSettingMessage( ClientSettingMessageClear{ 3 }, setting,
                                            Context( block ) );
    RunQueued();
    EXPECT_EQ( 60u, config.GetServerSettingsCopy().GetNumericValue( "Interval", 0 ) );
    ASSERT_EQ( 1u, doors.controls.size() );
    EXPECT_FALSE( doors.backwards[0] );
    auto const relayed = ReadRelay<ClientSettingMessageClear>( doors.controls[0] );
    EXPECT_EQ( 2u, relayed.first.ttl );
    EXPECT_EQ( BlockBytes( block ), BlockBytes( relayed.second ) );

    // Time-to-live 0: stored, not passed on.
    Receive( ClientSettingMessageClear{ 0 },
             ClientSettingMessageSigned( "Other", ClientSetting{ "x", 0, false, true } ) );
    RunQueued();
    EXPECT_EQ( "x", config.GetServerSettingsCopy().GetTextValue( "Other", "" ) );
    EXPECT_EQ( 1u, doors.controls.size() );
}

TEST_F( ReceivedMessageScheduleTest, RejectionsAndResetsFromPeersAreDropped ) {
    for ( char const* name :
          { "BADVERSION__ServerRequiredVersionNumber",
            "BADCOMPUTERID__ServerDetectedComputerIDCollision", "ServerLowestActiveQuestionID" } ) {
        SCOPED_TRACE( name );
        log.Clear();
        Receive( ClientSettingMessageClear{ 5 },
                 ClientSettingMessageSigned( name, ClientSetting{ "", 999999, false, false } ) );
        RunQueued();
        EXPECT_TRUE( log.Contains( std::string( "Setting " ) + name +
                                   " is taken only from the server's registration reply" ) );
        EXPECT_EQ( 0u, config.GetServerSettingsCopy().GetSettings().count( name ) );
        EXPECT_TRUE( doors.controls.empty() );
    }
}

TEST_F( ReceivedMessageScheduleTest, PushedSettingsFromPeersAreBounded ) {
    ClientSettings many;
    for ( std::size_t i = 0; i < ReceivedMessageSchedule::MAX_PUSHED_SETTINGS; ++i ) {
        many.SetSetting( "S" + std::to_string( i ), 1, false );
    }
    config.SetServerSettings( many );
    Receive( ClientSettingMessageClear{ 0 },
             ClientSettingMessageSigned( "New", ClientSetting{ "", 1, false, false } ) );
    Receive( ClientSettingMessageClear{ 0 },
             ClientSettingMessageSigned( "S1", ClientSetting{ "", 2, false, false } ) );
    RunQueued();
    ClientSettings const after = config.GetServerSettingsCopy();
    EXPECT_EQ( 0u, after.GetSettings().count( "New" ) );
    EXPECT_EQ( 2u, after.GetNumericValue( "S1", 0 ) );
    EXPECT_TRUE( log.Contains( "Too many pushed settings; setting New dropped" ) );
}

TEST_F( ReceivedMessageScheduleTest, ControlMessagesApplyAndTravelByTheirTimeToLive ) {
    ValueThresholdMessageSigned threshold;
    threshold.controls.valueThreshold = 0.75;
    AuthenticatedBlock const thresholdBlock = Sign( threshold );
    receivers.ScheduleValueThresholdMessage( ValueThresholdMessageClear{ 3 }, threshold,
                                             Context( thresholdBlock ) );
    EventValueMessageSigned zeroEvent;
    zeroEvent.event = EventID{ 0, 4 };
    zeroEvent.value = 9;
    receivers.ScheduleEventValueMessage( EventValueMessageClear{ 5 }, zeroEvent,
                                         Context( Sign( zeroEvent ) ) );
    StringRetryMessage expired;
    receivers.ScheduleStringRetryMessage( expired, endpoint, nullptr );
    StringRetryMessage lastHop;
    lastHop.ttl = 1;
    receivers.ScheduleStringRetryMessage( lastHop, endpoint, nullptr );
    StringHashMessage hash;
    hash.ttl = 9;
    receivers.ScheduleStringHashMessage( hash, endpoint, nullptr );
    RunQueued();

    EXPECT_EQ( 0.75, values.GetVolumeControls().valueThreshold );
    EXPECT_EQ( 0.0, values.EventValue( EventID{ 0, 4 } ) );
    // The threshold with 2, the retry with 0; the event value and the string hash stay here.
    ASSERT_EQ( 2u, doors.controls.size() );
    auto const relayed = ReadRelay<ValueThresholdMessageClear>( doors.controls[0] );
    EXPECT_EQ( 2u, relayed.first.value );
    EXPECT_EQ( BlockBytes( thresholdBlock ), BlockBytes( relayed.second ) );
    EXPECT_EQ( 0u, ReadAfterLabel<StringRetryMessage>( doors.controls[1] ).ttl );
    EXPECT_TRUE( log.Contains( "Sending authenticated block to control address to peer only" ) );
}

TEST_F( ReceivedMessageScheduleTest, ARetryTravelsOnAsTheNodeReducedIt ) {
    services.nodes = true;
    StringRetryMessage retry;
    retry.ttl = 3;
    retry.first = { { EventID{ 1, 2 }, 3 }, { EventID{ 4, 5 }, 6 } };
    receivers.ScheduleStringRetryMessage( retry, endpoint, nullptr );
    StringRetryMessage answered;
    answered.ttl = 3;
    answered.first = { { EventID{ 1, 2 }, 3 } };
    receivers.ScheduleStringRetryMessage( answered, endpoint, nullptr );
    RunQueued();

    // Only what this node could not answer goes on; the fully answered one stays here.
    ASSERT_EQ( 1u, doors.controls.size() );
    StringRetryMessage const sent = ReadAfterLabel<StringRetryMessage>( doors.controls[0] );
    EXPECT_EQ( 2u, sent.ttl );
    EXPECT_EQ( ( std::vector<StringRetryMessage::Entry>{ { EventID{ 1, 2 }, 3 } } ), sent.first );
}

TEST_F( ReceivedMessageScheduleTest, ARetrysTimeToLiveStaysWithinTheNetworksSize ) {
    config.SetGlobalNodeCount( 40 );
    StringRetryMessage retry;
    retry.ttl = 0xFFFFFFFF;
    receivers.ScheduleStringRetryMessage( retry, endpoint, nullptr );
    RunQueued();
    ASSERT_EQ( 1u, doors.controls.size() );
    // 40 nodes and a margin of 10, less this hop.
    EXPECT_EQ( 49u, ReadAfterLabel<StringRetryMessage>( doors.controls[0] ).ttl );
}

TEST_F( ReceivedMessageScheduleTest, MessagesLeftAtTheQuitAreDroppedUnapplied ) {
    // A quit that runs before everything else.
    schedule.Push(
        []( WorkEvent const& ) {
            WorkReply reply;
            reply.quit = true;
            return reply;
        },
        -10 );
    ValueThresholdMessageSigned threshold;
    threshold.controls.valueThreshold = 0.75;
    receivers.ScheduleValueThresholdMessage( ValueThresholdMessageClear{ 3 }, threshold,
                                             Context( Sign( threshold ) ) );
    StringRetryMessage retry;
    retry.ttl = 4;
    receivers.ScheduleStringRetryMessage( retry, endpoint, nullptr );
    schedule.RunToCompletion();
    EXPECT_TRUE( log.Contains( "Quitting... Authenticated Control Message DROPPED. Message: " ) );
    EXPECT_TRUE(
        log.Contains( "Quitting... Control Message DROPPED. Message: retry strings ttl=4" ) );
    EXPECT_EQ( 1.0, values.GetVolumeControls().valueThreshold );
    EXPECT_TRUE( doors.controls.empty() );
}

TEST_F( ReceivedMessageScheduleTest, ReplyListsLeaveOutWhatWasSeenAndQueueEvenWhenBlocked ) {
    auto question = []( std::uint32_t id, std::uint32_t serial ) {
        return QueryMessage( 3, 3, id, 0, serial, AbsoluteTime( 0 ), {}, {}, false, 1, 1, 10, 0, 0,
                             0, 0, 0, TimeDifference( 0 ), TimeDifference( 0 ), TimeDifference( 0 ),
                             {}, {}, {}, {}, false, false );
    };
    services.seen = { 7, 0xFFFFFFFE, 21 };
    schedule.SetExternalBlockFlag( true );
    Pseudorandomizer random;
    random.Reset( 5 );
    receivers.ScheduleQueryMessages(
        { question( 7, 0 ), question( 8, 0 ), question( 0xFFFFFFFE, 44 ) }, random );
    ReceivedActionStop const seenStop{
        { ActionStopMessageClear( 1 ), ActionStopMessageSigned( 21, 3, AbsoluteTime( 0 ) ) },
        AuthenticatedBlock() };
    ReceivedActionStop const newStop{
        { ActionStopMessageClear( 1 ), ActionStopMessageSigned( 22, 3, AbsoluteTime( 0 ) ) },
        AuthenticatedBlock() };
    receivers.ScheduleActionStopMessages( { seenStop, newStop } );
    schedule.SetExternalBlockFlag( false );
    RunQueued();

    EXPECT_TRUE( log.Contains( "Not Scheduled Query Message QID 7 (already seen)" ) );
    EXPECT_TRUE( log.Contains( "Schedule Query Message QID 8" ) );
    EXPECT_TRUE( log.Contains( "Schedule Query Message QID 4294967294" ) );
    EXPECT_TRUE(
        log.Contains( "SQMs: Sending is Blocked.. but query message is scheduled anyway" ) );
    EXPECT_TRUE( log.Contains( "Not Scheduled ActionStop Message AID 21 (already seen)" ) );
    EXPECT_TRUE( log.Contains( "Schedule ActionStop Message 22 actionid:3" ) );
    ASSERT_EQ( 2u, services.questions.size() );
    EXPECT_EQ( 8u, services.questions[0].QuestionID() );
    // A serial the server left 0 is drawn; one it set stays.
    EXPECT_NE( 0u, services.questions[0].serial );
    EXPECT_EQ( 44u, services.questions[1].serial );
    EXPECT_EQ( ( Order{ "action stop", "empty question", "empty question" } ), order );
}

// What the node made of an action or a stop decides whether it travels on, with its block and
// one hop less; an action the node asks to see again is queued again and dropped at the quit.
TEST_F( ReceivedMessageScheduleTest, ActionsAndStopsTravelOnAsTheNodeDecides ) {
    QueryMessage const question( 2, 2, 5, 0, 0, AbsoluteTime( 0 ), {}, {}, false, 1, 1, 10, 0, 0, 0,
                                 0, 0, TimeDifference( 0 ), TimeDifference( 0 ),
                                 TimeDifference( 0 ), {}, {}, {}, {}, false, false );
    ActionMessageSigned const action( 5, {}, "true", 60, question );
    AuthenticatedBlock const actionBlock = Sign( action );
    ActionStopMessageSigned const stop( 9, 5, AbsoluteTime( 0 ) );
    AuthenticatedBlock const stopBlock = Sign( stop );

    services.actionOutcome = { true, TimeDifference( 5 ) };
    services.stopTravels = true;
    receivers.ScheduleActionMessage( ActionMessageClear( 3 ), action, Context( actionBlock ) );
    receivers.ScheduleActionStopMessage( ActionStopMessageClear( 0 ), stop, Context( stopBlock ) );
    RunQueued();
    // The stop's time-to-live is spent; the second look at the action is flushed by the quit.
    EXPECT_EQ( ( Order{ "action stop", "action", "control" } ), order );
    ASSERT_EQ( 1u, doors.controls.size() );
    EXPECT_FALSE( doors.backwards[0] );
    auto const relayed = ReadRelay<ActionMessageClear>( doors.controls[0] );
    EXPECT_EQ( 2u, relayed.first.ttl );
    EXPECT_EQ( BlockBytes( actionBlock ), BlockBytes( relayed.second ) );

    services.actionOutcome = {};
    receivers.ScheduleActionMessage( ActionMessageClear( 3 ), action, Context( actionBlock ) );
    receivers.ScheduleActionStopMessage( ActionStopMessageClear( 4 ), stop, Context( stopBlock ) );
    RunQueued();
    ASSERT_EQ( 2u, doors.controls.size() );
    auto const stopRelayed = ReadRelay<ActionStopMessageClear>( doors.controls[1] );
    EXPECT_EQ( 3u, stopRelayed.first.ttl );
    EXPECT_EQ( BlockBytes( stopBlock ), BlockBytes( stopRelayed.second ) );
}

TEST_F( ReceivedMessageScheduleTest, ARepliesStringRetriesAreQueuedWhileBlockedAndTravelOn ) {
    services.nodes = true;
    StringRetryMessage retry;
    retry.ttl = 3;
    retry.first = { { EventID{ 1, 2 }, 3 }, { EventID{ 4, 5 }, 6 } };
    schedule.SetExternalBlockFlag( true );
    // A peer's retry is refused while blocked; the server's are queued regardless.
    EXPECT_THROW( receivers.ScheduleStringRetryMessage( retry, endpoint, nullptr ),
                  SendingIsBlockedException );
    receivers.ScheduleStringRetryMessages( { retry } );
    schedule.SetExternalBlockFlag( false );
    RunQueued();

    EXPECT_TRUE( log.Contains( "Schedule String Retry Message retry strings ttl=3" ) );
    EXPECT_TRUE( log.Contains(
        "SSRM: Sending is Blocked.. but string retry message is scheduled anyway\n" ) );
    ASSERT_EQ( 1u, doors.controls.size() );
    StringRetryMessage const sent = ReadAfterLabel<StringRetryMessage>( doors.controls[0] );
    EXPECT_EQ( 2u, sent.ttl );
    EXPECT_EQ( ( std::vector<StringRetryMessage::Entry>{ { EventID{ 1, 2 }, 3 } } ), sent.first );
}

TEST_F( ReceivedMessageScheduleTest, AServerHashPushedOverAConnectionIsVerifiedQueuedAndJudged ) {
    Posix::InstallEmptySignalAction( SIGUSR1 );

    class NeverStopped : public StopInterface {
    public:
        bool IsStopped() const override { return false; }
    } never;

    SigningKey forger;
    MessageDemultiplexer plain;
    AuthenticatedMessageDemultiplexer authenticated( &s_key->Verifier() );
    InstallClientMessageHandlers( plain, authenticated, receivers, false );
    AutoSafeDetachableStream receiving( plain, threads );
    auto const adapter = std::make_shared<StreamToDatagramAdapter>(
        realClock, threads, receiving.GetStream(), nullptr );

    // The reflector side: the node connects out and the other end pushes what it has.
    RegistrationDouble::Server reflector;
    ServerHashMessageSigned const differs( config.GetDatabaseEpochHash() + 1, 0, 0, 70, 0, 0, 0 );
    reflector.Play(
        [&]( RegistrationDouble::Server& s ) {
            s.Send( RegistrationDouble::SignedPair( forger.Signer(), ServerHashMessageClear( 1 ),
                                                    differs ) );
            s.Send( RegistrationDouble::SignedPair( s_key->Signer(), ServerHashMessageClear( 1 ),
                                                    differs ) );
            s.WaitForAgentClose();
        },
        true );
    ConnectionFactory factory( network, realClock, threads, never );
    auto connection = factory.Connect( reflector.Address(), adapter, 5.0, 60.0 );
    for ( int i = 0; i < 400 && schedule.Size() == 0; ++i ) {
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    // The forged one came first on the same connection and was dropped before the genuine one.
    EXPECT_EQ( 1u, schedule.Size() );
    connection.Reset();
    reflector.Join();
    RunQueued();
    EXPECT_TRUE( log.Contains( "ServerHash: database epoch hash mismatch: " ) );
    EXPECT_TRUE( log.Contains( "Forcing Registration" ) );
}
