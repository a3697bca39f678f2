// RegistrationExchangeTest.cpp - the agent's registration exchange against a loopback server
// double: the request, the reply's content, its failures and time limits, and what is passed on.

#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Client/NetworkConfigHandlers.h"
#include "Client/Registration.h"
#include "Foundation/HostName.h"
#include "Logging/ActivityCounters.h"
#include "Messages/ActionMessage.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/Tests/CodecTestSupport.h"
#include "Messages/Tests/SigningKey.h"
#include "Messages/TimeCodecs.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixNetwork.h"
#include "RegistrationServerDouble.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/ControlSending.h"
#include "Topology/NetworkConfig.h"

namespace {

using namespace RegistrationDouble;

AbsoluteTime const START( 850000000 );

// Wall and monotonic time that move only by the sleeps of the exchange, each of which also takes
// a little real time so that the pump threads keep up; safe from any thread.
class SteppingClock : public Clock {
public:
    AbsoluteTime Now() const override {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_now;
    }

    MonotonicTime NowMonotonic() const override {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_monotonic;
    }

    void SleepFor( TimeDifference d ) const override {
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            m_now += d;
            m_monotonic += d;
        }
        std::this_thread::sleep_for( std::chrono::microseconds( realMicrosPerSleep ) );
        if ( onSleep ) {
            onSleep( Now() );
        }
    }

    int realMicrosPerSleep = 5000;
    std::function<void( AbsoluteTime )> onSleep;

private:
    mutable std::mutex m_mutex;
    mutable AbsoluteTime m_now = START;
    mutable MonotonicTime m_monotonic = MonotonicTime( 1000 );
};

class FlagStop : public StopInterface {
public:
    bool IsStopped() const override { return stopped; }

    std::atomic<bool> stopped{ false };
};

// Keeps every datagram handed to the peers with its direction.
class RecordingDoor : public ControlMessageDoor {
public:
    void DoSendControl( Range<std::uint8_t const*> datagram,
                        bool,
                        bool* dropped,
                        bool backward ) override {
        sent.emplace_back( Bytes( datagram.begin(), datagram.end() ), backward );
        if ( dropped != nullptr ) {
            *dropped = false;
        }
    }

    std::vector<std::pair<Bytes, bool>> sent;
};

// A relayed signed pair: its clear part's label and body, and the block as relayed.
template <typename C>
std::pair<C, AuthenticatedBlock> DecodeRelay( Bytes const& datagram ) {
    SplitRange<std::uint8_t const*> in( AllAsArray( datagram ) );
    MessageLabel label;
    in = in >> label;
    EXPECT_EQ( label.label,
               SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                   IntendedForVerificationFromServer() ) );
    std::pair<LabeledBlock, AuthenticatedBlock> pair;
    in = FieldOperator<HypothesisProtocol_1, std::pair<LabeledBlock, AuthenticatedBlock>>::Read(
        in, HypothesisProtocol_1(), pair );
    EXPECT_TRUE( in.Aft().empty() );
    C clear;
    EXPECT_EQ( ParseLabeledBlock( pair.first, clear ),
               SimpleMessageLabel( 1, NameOf<C>(), IntendedForClientControl() ) );
    return { clear, pair.second };
}

Bytes BlockBytes( AuthenticatedBlock const& block ) {
    Bytes bytes( block.Block().Data().begin(), block.Block().Data().end() );
    bytes.insert( bytes.end(), block.Token().begin(), block.Token().end() );
    return bytes;
}

}  // namespace

class RegistrationExchangeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_key = std::make_unique<SigningKey>(); }

    static void TearDownTestSuite() { s_key.reset(); }

    // One agent's objects against one server double.
    struct Agent {
        Agent( RegistrationExchangeTest& test, Server& server, unsigned listenPort )
            : config(
                  test.clock, test.network, test.threads, ::testing::TempDir(), server.Address() ),
              handlers( test.clock,
                        test.threads,
                        config,
                        test.factory,
                        live,
                        door,
                        &s_key->Verifier(),
                        test.stop ) {
            config.SetListenPort( listenPort );
        }

        void Exchange( bool forward = false ) {
            handlers.DownloadNetConfig( forward, forward, 0, 0, 0, 0, SensorHashSet() );
        }

        NetworkConfig config;
        ValueSystem live;
        RecordingDoor door;
        NetworkConfigHandlers handlers;
    };

    RegistrationExchangeTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        SetFQDN( "agent.example" );
    }

    AuthenticationCreator& Signer() { return s_key->Signer(); }

    // The address the double saw: the agent's local address and port.
    static SocketAddress Seen() { return Posix::MakeIP4SocketAddress( 0x0A000005, 40000 ); }

    static std::unique_ptr<SigningKey> s_key;
    CapturedLog log;
    Posix::ThreadModel threads;
    CStandardClock realClock;
    Posix::Network network{ threads, realClock };
    SteppingClock clock;
    FlagStop stop;
    ConnectionFactory factory{ network, realClock, threads, stop };
    Server server;
};

std::unique_ptr<SigningKey> RegistrationExchangeTest::s_key;

TEST_F( RegistrationExchangeTest, StartUpRequestCarriesCountersHashesAndHostName ) {
    Agent agent( *this, server, server.Port() );
    agent.config.SetRegistrationCount( 6 );
    server.Play( [&]( Server& s ) { s.Send( End( 1, Seen(), START ) ); } );
    agent.Exchange();
    server.Join();

    auto const [label, request] = server.DecodedRequest();
    EXPECT_EQ( label.label, SimpleMessageLabel( 1, NameOf<RequestNetConfigMessage>(),
                                                IntendedForClientControl() ) );
    EXPECT_EQ( "agent.example", request.hostName );
    EXPECT_EQ( TheClientVersion(), request.version );
    EXPECT_EQ( 7u, request.counters.Get( ActivityCounters::registrationCount ) );
    EXPECT_FALSE( request.reRegistration );
    EXPECT_EQ( agent.live.GetValueSystemHash(), request.valuesHash );
    EXPECT_EQ( agent.config.GetDatabaseEpochHash(), request.databaseEpochHash );
    EXPECT_EQ( "127.0.0.1", request.address.AddressToString() );
    EXPECT_EQ( server.Port(), ntohs( GetAddressPort( request.address ) ) );

    // The frame the agent wrote: a 2-octet big-endian length, then the datagram.
    Bytes const datagram = server.Requests().at( 0 );
    EXPECT_GT( datagram.size(), 164u );
}

TEST_F( RegistrationExchangeTest, HostNameIsPrefixedWithTheListenPortUnlessTheServerIsBeside ) {
    struct Case {
        char const* serverIp;
        unsigned offset;
        bool prefixed;
    } const cases[] = {
        { "127.0.0.1", 0, false },
        { "127.0.0.1", 1, false },
        { "127.0.0.1", 2, false },
        { "127.0.0.1", 3, true },
        // Another address: the agent's own local address stays 127.0.0.1.
        { "127.0.0.2", 1, true },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::string( c.serverIp ) + " +" + std::to_string( c.offset ) );
        Server double_( c.serverIp );
        unsigned const listenPort = double_.Port() + c.offset;
        if ( listenPort > 65535 ) {
            continue;  // No such port next to a listener at the top of the range.
        }
        Agent agent( *this, double_, listenPort );
        double_.Play( [&]( Server& s ) { s.Send( End( 1, Seen(), START ) ); } );
        agent.Exchange();
        double_.Join();
        std::string const expected =
            c.prefixed ? std::to_string( listenPort ) + "_agent.example" : "agent.example";
        EXPECT_EQ( expected, double_.DecodedRequest().second.hostName );
    }
}

TEST_F( RegistrationExchangeTest, ACachedLoopbackHostNameIsWorkedOutAgain ) {
    SetFQDN( "localhost.localdomain" );
    Agent agent( *this, server, server.Port() );
    server.Play( [&]( Server& s ) { s.Send( End( 1, Seen(), START ) ); } );
    agent.Exchange();
    server.Join();
    std::string const sent = server.DecodedRequest().second.hostName;
    EXPECT_EQ( GetFQDN(), sent );
    EXPECT_NE( 0u, sent.rfind( "localhost.", 0 ) );
}

TEST_F( RegistrationExchangeTest, AReplyOfOnlyTheEndSucceedsAndChangesNothing ) {
    Agent agent( *this, server, server.Port() );
    ClientSettings before;
    before.SetSetting( "Kept", 3, false );
    agent.config.SetServerSettings( before );
    HypothesisVolumeControls const controls = agent.live.GetVolumeControls();
    server.Play( [&]( Server& s ) { s.Send( End( 4, Seen(), START ) ); } );
    agent.Exchange();
    EXPECT_EQ( 0u, agent.config.GetAddressCount() );
    EXPECT_EQ( 4u, agent.config.GetGlobalNodeCount() );
    EXPECT_EQ( before.GetSettings().size(),
               agent.config.GetServerSettingsCopy().GetSettings().size() );
    EXPECT_TRUE( controls == agent.live.GetVolumeControls() );
    EXPECT_TRUE( agent.door.sent.empty() );
}

TEST_F( RegistrationExchangeTest, AReplyThatOvertakesTheRequestIsKept ) {
    Agent agent( *this, server, server.Port() );
    server.Play( [&]( Server& s ) { s.Send( End( 3, Seen(), START ) ); }, true );
    agent.Exchange();
    EXPECT_EQ( 3u, agent.config.GetGlobalNodeCount() );
    server.Join();
    EXPECT_EQ( 1u, server.Requests().size() );
}

TEST_F( RegistrationExchangeTest, ANormalReplyInstallsRingSettingsValuesAndServerClock ) {
    Agent agent( *this, server, server.Port() );
    ClientAddress const a( Posix::MakeIP4SocketAddress( 0x0A000001, 17472 ),
                           Posix::MakeIP4SocketAddress( 0x0A000001, 17472 ) );
    ClientAddress const b( Posix::MakeIP4SocketAddress( 0x0A000002, 17472 ),
                           Posix::MakeIP4SocketAddress( 0x0A000002, 17472 ) );
    ValueThresholdMessageSigned threshold;
    threshold.controls.valueThreshold = 0.5;
    EventValueMessageSigned event;
    event.event = EventID{ 11, 12 };
    event.value = 2.5;
    ActionMessageSigned action;
    action.id = 77;
    AbsoluteTime const serverTime = START + TimeDifference( 600 );
    server.Play( [&]( Server& s ) {
        s.SendAll( {
            Plain( AddNetConfigMessage( 9, a, 3, 0 ) ),
            Plain( AddNetConfigMessage( 9, b, 4, 1 ) ),
            NumericSetting( Signer(), "RegistrationIntervalSeconds", 900 ),
            Setting( Signer(), "ServerNameScript", ClientSetting{ "echo s", 0, false, true } ),
            NumericSetting( Signer(), "ServerLowestActiveQuestionID", 41 ),
            NumericSetting( Signer(), "ServerLowestActiveActionID", 42 ),
            SignedPair( Signer(), ValueThresholdMessageClear{ 3 }, threshold ),
            SignedPair( Signer(), EventValueMessageClear{ 1 }, event ),
            SignedPair( Signer(), ActionMessageClear( 4 ), action ),
            SignedPair( Signer(), ActionMessageClear( 4 ), action ),
            SignedPair( Signer(), ActionStopMessageClear( 2 ),
                        ActionStopMessageSigned( 5, 77, serverTime ) ),
            Plain( QueryMessage() ),
            End( 12, Seen(), serverTime ),
        } );
    } );
    auto const exchangeStart = std::chrono::steady_clock::now();
    agent.Exchange();
    double const exchangeSeconds =
        std::chrono::duration<double>( std::chrono::steady_clock::now() - exchangeStart ).count();

    EXPECT_EQ( 2u, agent.config.GetAddressCount() );
    EXPECT_EQ( 12u, agent.config.GetGlobalNodeCount() );
    ClientSettings const settings = agent.config.GetServerSettingsCopy();
    ASSERT_EQ( 1u, settings.GetSettings().size() );
    EXPECT_EQ( 900u, settings.GetNumericValue( "RegistrationIntervalSeconds", 0 ) );
    EXPECT_EQ( "echo s", agent.handlers.GetServerNameScript() );
    EXPECT_EQ( 41u, agent.handlers.GetLowestActiveQuestionId() );
    EXPECT_EQ( 42u, agent.handlers.GetLowestActiveActionId() );
    EXPECT_EQ( 0.5, agent.live.GetVolumeControls().valueThreshold );
    EXPECT_EQ( 2.5, agent.live.EventValue( EventID{ 11, 12 } ) );
    // The same action twice is kept twice; nothing is forwarded at start-up.
    EXPECT_EQ( 2u, agent.handlers.ReceivedActions().size() );
    EXPECT_EQ( 1u, agent.handlers.ReceivedActionStops().size() );
    EXPECT_EQ( 1u, agent.handlers.ReceivedQuestions().size() );
    EXPECT_TRUE( agent.door.sent.empty() );

    // Local time trails the server by ten minutes, less however long the exchange took.
    double const drift = agent.handlers.GetClockDrift().Seconds();
    EXPECT_GE( drift, -600.5 );
    EXPECT_LE( drift, -600.0 + exchangeSeconds + 0.5 );
    std::optional<AdjustableClock::Adjustment> const adjustment =
        agent.handlers.GetClockAdjustment();
    ASSERT_TRUE( adjustment.has_value() );
    EXPECT_EQ( serverTime, adjustment->wall );
    EXPECT_TRUE( log.Contains( "Recv Init client setting for setting ServerNameScript: echo s" ) );
    EXPECT_TRUE( log.Contains( "Recv Init Action message:  no files " ) );
    EXPECT_TRUE( log.Contains( "RecvEndNetConfig count 12 local count 0" ) );
}

TEST_F( RegistrationExchangeTest, AShiftBeyondADayOverPlainTCPIsNotApplied ) {
    struct Case {
        double shiftSeconds;
        bool applied;
    } const cases[] = {
        { 23 * 3600.0, true },
        { -23 * 3600.0, true },
        { 25 * 3600.0, false },
        { -25 * 3600.0, false },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.shiftSeconds );
        Server double_;
        Agent agent( *this, double_, double_.Port() );
        AbsoluteTime const serverTime = clock.Now() + TimeDifference( c.shiftSeconds );
        double_.Play( [&]( Server& s ) { s.Send( End( 1, Seen(), serverTime ) ); } );
        log.Clear();
        agent.Exchange();
        EXPECT_EQ( c.applied, agent.handlers.GetClockAdjustment().has_value() );
        EXPECT_EQ( !c.applied, log.Contains( "clock not adjusted" ) );
    }
}

TEST_F( RegistrationExchangeTest, RejectionsAreJudgedInTheirOrder ) {
    struct Case {
        char const* name;
        std::vector<std::string> settings;
        bool withEnd;
        int expected;  // 0 reset required, 1 bad version
        char const* line;
    } const cases[] = {
        { "bad version",
          { "BADVERSION__ServerRequiredVersionNumber" },
          false,
          1,
          "Throwing Bad Version exception" },
        // The end message does not make the exchange succeed.
        { "bad version and end",
          { "BADVERSION__ServerRequiredVersionNumber" },
          true,
          1,
          "Throwing Bad Version exception" },
        { "bad computer id",
          { "BADCOMPUTERID__ServerDetectedComputerIDCollision" },
          false,
          0,
          "Bad Computer ID, Throwing Reset Required exception" },
        { "both",
          { "BADCOMPUTERID__ServerDetectedComputerIDCollision",
            "BADVERSION__ServerRequiredVersionNumber" },
          true,
          0,
          "Bad Computer ID, Throwing Reset Required exception" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        Server double_;
        Agent agent( *this, double_, double_.Port() );
        double_.Play( [&]( Server& s ) {
            // Both flags arrive before the agent can look, in one write.
            Bytes all;
            for ( std::string const& name : c.settings ) {
                Bytes const d = NumericSetting( Signer(), name, 900000 );
                all.push_back( std::uint8_t( d.size() >> 8 ) );
                all.push_back( std::uint8_t( d.size() ) );
                all.insert( all.end(), d.begin(), d.end() );
            }
            if ( c.withEnd ) {
                Bytes const d = End( 1, Seen(), START );
                all.push_back( std::uint8_t( d.size() >> 8 ) );
                all.push_back( std::uint8_t( d.size() ) );
                all.insert( all.end(), d.begin(), d.end() );
            }
            s.SendRaw( all );
            s.WaitForAgentClose();
        } );
        log.Clear();
        if ( c.expected == 0 ) {
            EXPECT_THROW( agent.Exchange(), NetConfigResetRequired );
            EXPECT_TRUE( agent.handlers.TakeComputerIdCollision() );
            EXPECT_FALSE( agent.handlers.TakeComputerIdCollision() );
        } else {
            EXPECT_THROW( agent.Exchange(), NetConfigBadVersion );
            EXPECT_TRUE(
                log.Contains( "The server requires at least version 900000 and this client is "
                              "using version " ) );
        }
        EXPECT_TRUE( log.Contains( c.line ) );
        double_.Join();
    }
}

TEST_F( RegistrationExchangeTest, ASignatureFromAnotherKeyIsDroppedAndTheExchangeGoesOn ) {
    SigningKey other;
    Agent agent( *this, server, server.Port() );
    server.Play( [&]( Server& s ) {
        s.Send( NumericSetting( other.Signer(), "Forged", 1 ) );
        s.Send( NumericSetting( Signer(), "Genuine", 2 ) );
        s.Send( End( 1, Seen(), START ) );
    } );
    agent.Exchange();
    ClientSettings const settings = agent.config.GetServerSettingsCopy();
    EXPECT_EQ( 0u, settings.GetSettings().count( "Forged" ) );
    EXPECT_EQ( 1u, settings.GetSettings().count( "Genuine" ) );
}

TEST_F( RegistrationExchangeTest, ClosedBeforeTheEndOrSilentServerTimesOut ) {
    {
        SCOPED_TRACE( "closed" );
        Agent agent( *this, server, server.Port() );
        server.Play( [&]( Server& s ) {
            s.Send( Plain( AddNetConfigMessage( 9, ClientAddress( Seen(), Seen() ), 1, 0 ) ) );
            s.CloseConnection();
        } );
        EXPECT_THROW( agent.Exchange(), NetConfigTimeOut );
        EXPECT_FALSE( log.Contains( "Network Config Timed Out(1)" ) );
        EXPECT_TRUE( log.Contains( "Network Config Timed Out(2)" ) );
        server.Join();
    }
    {
        SCOPED_TRACE( "silent" );
        log.Clear();
        clock.realMicrosPerSleep = 100;
        Server silent;
        Agent agent( *this, silent, silent.Port() );
        silent.Play( []( Server& s ) { s.WaitForAgentClose(); } );
        AbsoluteTime const before = clock.Now();
        EXPECT_THROW( agent.Exchange(), NetConfigTimeOut );
        EXPECT_TRUE( log.Contains( "Network Config Timed Out(1)" ) );
        EXPECT_TRUE( log.Contains( "Network Config Timed Out(2)" ) );
        EXPECT_NEAR( 60.0, ( clock.Now() - before ).Seconds(), 0.1 );
    }
}

TEST_F( RegistrationExchangeTest, ATricklingServerIsCutOffAtTheDeadline ) {
    clock.realMicrosPerSleep = 50;
    Agent agent( *this, server, server.Port() );
    agent.handlers.SetLimitsForTesting(
        RegistrationLimits{ TimeDifference( 300 ), 5000, 1u << 20 } );
    server.Play( []( Server& s ) { s.WaitForAgentClose(); } );
    // A setting every 30 s of the agent's time, each handled before its time moves on.
    AbsoluteTime next = clock.Now() + TimeDifference( 30 );
    clock.onSleep = [&]( AbsoluteTime now ) {
        if ( now < next ) {
            return;
        }
        next = next + TimeDifference( 30 );
        std::size_t const handled = agent.handlers.ReplyMessageCountForTesting();
        server.Send( NumericSetting( Signer(), "Trickle", 1 ) );
        for ( int i = 0; i < 2000 && agent.handlers.ReplyMessageCountForTesting() == handled;
              ++i ) {
            std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
        }
    };
    MonotonicTime const before = clock.NowMonotonic();
    EXPECT_THROW( agent.Exchange(), NetConfigTimeOut );
    clock.onSleep = nullptr;
    EXPECT_FALSE( log.Contains( "Network Config Timed Out(1)" ) );
    EXPECT_TRUE( log.Contains( "Network Config exceeded its deadline" ) );
    EXPECT_NEAR( 300.0, ( clock.NowMonotonic() - before ).Seconds(), 0.1 );
    EXPECT_GE( agent.handlers.ReplyMessageCountForTesting(), 9u );
}

TEST_F( RegistrationExchangeTest, AReplyOverItsSizeLimitFailsLikeATimeOut ) {
    Agent agent( *this, server, server.Port() );
    agent.handlers.SetLimitsForTesting( RegistrationLimits{ TimeDifference( 600 ), 3, 1u << 20 } );
    server.Play( [&]( Server& s ) {
        for ( int i = 0; i < 5; ++i ) {
            s.Send( NumericSetting( Signer(), "S" + std::to_string( i ), 1 ) );
        }
        s.Send( End( 1, Seen(), START ) );
        s.WaitForAgentClose();
    } );
    EXPECT_THROW( agent.Exchange(), NetConfigTimeOut );
    EXPECT_TRUE( log.Contains( "Registration reply too large: 4 messages" ) );
    EXPECT_TRUE( log.Contains( "Network Config Timed Out(2)" ) );
    EXPECT_TRUE( agent.config.GetServerSettingsCopy().GetSettings().empty() );
}

TEST_F( RegistrationExchangeTest, AStopRequestEndsTheWait ) {
    Agent agent( *this, server, server.Port() );
    server.Play( []( Server& s ) { s.WaitForAgentClose(); } );
    clock.onSleep = [&]( AbsoluteTime ) { stop.stopped = true; };
    EXPECT_THROW( agent.Exchange(), NetConfigTimeOut );
    clock.onSleep = nullptr;
    EXPECT_FALSE( log.Contains( "Network Config Timed Out(1)" ) );
}

TEST_F( RegistrationExchangeTest, AChangedOwnAddressRequiresAReset ) {
    Agent agent( *this, server, server.Port() );
    server.Play( [&]( Server& s ) { s.Send( End( 1, Seen(), START ) ); } );
    agent.Exchange();
    server.Join();
    // The same own address with another NAT address is accepted.
    SocketAddress const otherSeen = Posix::MakeIP4SocketAddress( 0x0A000009, 40001 );
    server.Play( [&]( Server& s ) { s.Send( End( 1, otherSeen, START ) ); } );
    agent.Exchange();
    server.Join();
    EXPECT_EQ( "10.0.0.9", agent.config.GetSourceAddress().NATAddress().AddressToString() );

    agent.config.SetListenPort( server.Port() + 7 );
    server.Play( [&]( Server& s ) { s.Send( End( 1, Seen(), START ) ); } );
    EXPECT_THROW( agent.Exchange(), NetConfigResetRequired );
    EXPECT_TRUE( log.Contains( "Throwing Reset Required exception" ) );
}

TEST_F( RegistrationExchangeTest, PeriodicRegistrationForwardsWhatChangedWithItsBlock ) {
    Agent agent( *this, server, server.Port() );
    ClientSettings before;
    before.SetSetting( "Same", 3, false );
    before.SetSetting( "Changed", 1, false );
    agent.config.SetServerSettings( before );
    agent.config.desiredNeighborhoodSize.Set( 7 );
    AuthenticatedBlock changedBlock;
    AuthenticatedBlock newBlock;
    AuthenticatedBlock eventBlock;
    EventValueMessageSigned event;
    event.event = EventID{ 5, 6 };
    event.value = 4;
    EventValueMessageSigned zeroEvent;
    zeroEvent.event = EventID{ 0, 6 };
    zeroEvent.value = 4;
    ValueThresholdMessageSigned threshold;
    server.Play( [&]( Server& s ) {
        s.SendAll( {
            NumericSetting( Signer(), "Same", 3 ),
            Setting( Signer(), "Changed", ClientSetting{ "", 2, false, false }, &changedBlock ),
            Setting( Signer(), "New", ClientSetting{ "x", 0, true, true }, &newBlock ),
            // Unchanged controls are not forwarded; the event values after them are.
            SignedPair( Signer(), ValueThresholdMessageClear{ 3 }, threshold ),
            SignedPair( Signer(), EventValueMessageClear{ 1 }, event, &eventBlock ),
            SignedPair( Signer(), EventValueMessageClear{ 1 }, zeroEvent ),
            End( 1, Seen(), START ),
        } );
    } );
    agent.Exchange( true );

    // Settings in name order, then the event value; each to both neighbours.
    std::vector<std::pair<Bytes, bool>> const& sent = agent.door.sent;
    ASSERT_EQ( 6u, sent.size() );
    for ( std::size_t i = 0; i < sent.size(); ++i ) {
        EXPECT_EQ( i % 2 == 1, sent[i].second );
    }
    auto const changed = DecodeRelay<ClientSettingMessageClear>( sent[0].first );
    EXPECT_EQ( 14u, changed.first.ttl );
    EXPECT_EQ( BlockBytes( changedBlock ), BlockBytes( changed.second ) );
    EXPECT_EQ( BlockBytes( newBlock ),
               BlockBytes( DecodeRelay<ClientSettingMessageClear>( sent[2].first ).second ) );
    auto const relayedEvent = DecodeRelay<EventValueMessageClear>( sent[4].first );
    EXPECT_EQ( 14u, relayedEvent.first.clearNumber );
    EXPECT_EQ( BlockBytes( eventBlock ), BlockBytes( relayedEvent.second ) );

    ClientSettings const after = agent.config.GetServerSettingsCopy();
    EXPECT_EQ( 3u, after.GetSettings().size() );
    EXPECT_EQ( 2u, after.GetNumericValue( "Changed", 0 ) );
    EXPECT_EQ( "x", after.GetTextValue( "New", "" ) );
}

TEST_F( RegistrationExchangeTest, AStartUpExchangeAnnouncesTheNodeWhenConfigured ) {
    Agent agent( *this, server, server.Port() );
    agent.config.SetSendAddNetConfigFlag( true );
    agent.config.desiredNeighborhoodSize.Set( 4 );
    server.Play( [&]( Server& s ) { s.Send( End( 1, Seen(), START ) ); } );
    agent.Exchange();
    ASSERT_EQ( 2u, agent.door.sent.size() );
    SplitRange<std::uint8_t const*> in( AllAsArray( agent.door.sent[0].first ) );
    MessageLabel label;
    in = in >> label;
    EXPECT_EQ( label.label,
               SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(), IntendedForClientControl() ) );
    AddNetConfigMessage announcement;
    FieldOperator<HypothesisProtocol_1, AddNetConfigMessage>::Read( in, HypothesisProtocol_1(),
                                                                    announcement );
    EXPECT_EQ( 8u, announcement.ttl );
    EXPECT_EQ( agent.config.GetSourceAddress(), announcement.address );
}

TEST_F( RegistrationExchangeTest, AnnouncementsFromPeersAreForwardedByTheirTimeToLive ) {
    Agent agent( *this, server, server.Port() );
    agent.config.desiredNeighborhoodSize.Set( 3 );
    server.Play( [&]( Server& s ) { s.Send( End( 1, Seen(), START ) ); } );
    agent.Exchange();
    ClientAddress const own = agent.config.GetSourceAddress();
    ClientAddress const higher( Posix::MakeIP4SocketAddress( 0xC0000001, 17472 ),
                                Posix::MakeIP4SocketAddress( 0xC0000001, 17472 ) );
    ClientAddress const lower( Posix::MakeIP4SocketAddress( 0x01000001, 17472 ),
                               Posix::MakeIP4SocketAddress( 0x01000001, 17472 ) );

    struct Case {
        unsigned ttl;
        ClientAddress address;
        std::optional<unsigned> forwardedTTL;
        char const* line;
    } const cases[] = {
        { 1, higher, 0, "ForwardAddNetConfig " },
        { 0, higher, std::nullopt, "TTL Expired: ForwardAddNetConfig " },
        { 50, lower, 5, "ForwardAddNetConfig " },
        // Its own announcement come back: dropped without a line.
        { 5, own, std::nullopt, nullptr },
        { 5, ClientAddress( own.Address(), Posix::MakeIP4SocketAddress( 0x0A0000FF, 1 ) ), 4,
          "ForwardAddNetConfig " },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.address.ToString() + " ttl " + std::to_string( c.ttl ) );
        log.Clear();
        agent.door.sent.clear();
        unsigned const ringBefore = agent.config.GetAddressCount();
        agent.handlers.AddNetConfigHandler( AddNetConfigMessage( c.ttl, c.address, 9, 9 ) );
        if ( c.line != nullptr ) {
            EXPECT_TRUE(
                log.Contains( std::string( c.line ) + c.address.ToString() +
                              ( c.forwardedTTL ? " node 0 index 0" : " node 9 index 9" ) ) );
        } else {
            EXPECT_FALSE( log.Contains( "ForwardAddNetConfig" ) );
        }
        if ( !c.forwardedTTL ) {
            EXPECT_TRUE( agent.door.sent.empty() );
            EXPECT_EQ( ringBefore, agent.config.GetAddressCount() );
            continue;
        }
        ASSERT_EQ( 1u, agent.door.sent.size() );
        EXPECT_EQ( own < c.address, agent.door.sent[0].second );
        SplitRange<std::uint8_t const*> in( AllAsArray( agent.door.sent[0].first ) );
        MessageLabel label;
        in = in >> label;
        AddNetConfigMessage forwarded;
        FieldOperator<HypothesisProtocol_1, AddNetConfigMessage>::Read( in, HypothesisProtocol_1(),
                                                                        forwarded );
        EXPECT_EQ( AddNetConfigMessage( *c.forwardedTTL, c.address, 0, 0 ), forwarded );
        EXPECT_EQ( 1u, agent.config.GetNodeCount( c.address ) );
    }
}

TEST_F( RegistrationExchangeTest, TheWireFormOfAnAddressAnnouncementStartsWithItsNumbers ) {
    // Hand-written: time-to-live 2, node 7, index 1, each 32-bit big-endian, then the addresses.
    Bytes const golden{ 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 1 };
    Bytes const body = Write( AddNetConfigMessage( 2, ClientAddress( Seen(), Seen() ), 7, 1 ) );
    ASSERT_GT( body.size(), golden.size() );
    EXPECT_EQ( golden, Bytes( body.begin(), body.begin() + 12 ) );
}
