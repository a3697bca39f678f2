// HubRegistrationDataTest.cpp - a hub double on loopback asks the registration service, loaded
// over PostgreSQL, for registration data: what a full and a changes-only request carry, the
// item count of the terminator, the reset ids, a stranger refused, and the per-hub records
// expiring and bounded.

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/SignalAction.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "Server/Tests/HubDouble.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/DatagramOnStreamAcceptor.h"

namespace {

// The address the admitted hub connects from, and a stranger's.
constexpr unsigned char kHub = 5;
constexpr unsigned char kStranger = 9;

std::string Value( ServerDiagnosticData const& data, std::string const& key ) {
    for ( auto const& [name, value] : data.Entries() ) {
        if ( name == key ) {
            return value;
        }
    }
    return "(none)";
}

QueryMessage StatsQuestion( std::uint32_t id ) {
    return QueryMessage( 3, 4, id, 0, 1, AbsoluteTime( 1e9 ), {}, {}, false, 4, 2, 10, 0, 0, 0, 0,
                         64000, 10, 10, 5, {}, { 11 }, {}, { TimeDifference( 0 ) }, false, false );
}

std::vector<unsigned> QuestionIds( HubReply const& reply ) {
    std::vector<unsigned> ids;
    for ( HubItem const& item : reply.OfKind( "question" ) ) {
        ids.push_back( item.question.QuestionID() );
    }
    return ids;
}

// Every reply closes with a terminator that counts exactly the items before it.
void ExpectTerminated( HubReply const& reply, bool diff ) {
    ASSERT_FALSE( reply.items.empty() );
    HubItem const& last = reply.items.back();
    EXPECT_EQ( last.kind, "terminator" );
    EXPECT_TRUE( last.commit );
    EXPECT_EQ( last.diff, diff );
    EXPECT_EQ( last.count, reply.Counted().size() );
    EXPECT_EQ( reply.items.size(), reply.Counted().size() + 1 );
}

// An endpoint that runs the probe on every send, as a slow hub would keep the sending thread.
class ProbingEndpoint : public ReplyEndpoint {
public:
    ProbingEndpoint( ClientAddress const& peer, std::function<void()> probe )
        : ReplyEndpoint( peer ), m_probe( std::move( probe ) ) {}

    void Send( Range<std::uint8_t const*> data ) override {
        m_probe();
        ReplyEndpoint::Send( data );
    }

private:
    std::function<void()> m_probe;
};

}  // namespace

// The registration service of a database facade behind a real acceptor on 127.0.0.1, which
// admits hubs connecting from 127.0.0.5.
class HubRegistrationDataTest : public DatabaseFacadeTest {
protected:
    HubRegistrationDataTest()
        : m_service( m_facade ),
          m_publicKey( m_signingKey->NewPublicKey() ),
          m_pumpNetwork( m_threads, m_realClock ),
          m_pumps( m_pumpNetwork, m_threads ),
          m_demultiplexer( std::make_shared<MessageDemultiplexer>() ),
          m_acceptor( m_realClock,
                      7,
                      m_threads,
                      m_pumpNetwork,
                      m_networkConfig,
                      m_pumps,
                      OptionalRef<ConnectionFactories>(),
                      m_demultiplexer,
                      m_stop,
                      false ),
          m_listener( m_pumpNetwork, m_threads, m_realClock, [] { return false; } ) {
        // The pumps stop their threads with SIGUSR1.
        Posix::InstallEmptySignalAction( SIGUSR1 );
        m_demultiplexer->InstallHandler<HypothesisProtocol_1, HubGetRegistrationDataMessage>(
            HypothesisProtocol_1(), IntendedForClientControl(),
            [this]( HubGetRegistrationDataMessage const& request, MessageEndpoint& from,
                    StopInterface* stop ) {
                m_service.HubGetRegistrationDataHandler( request, from, stop );
            } );
        m_listener.Start(
            IP4( 1, 0 ),
            [this]( SocketAddress const& from, OwnedStreamSocket socket ) {
                return m_acceptor.Accept( from, std::move( socket ) );
            },
            16 );
        m_service.SetHubAdmission( []( MessageEndpoint const& sender ) {
            return sender.GetSendAddress().NATAddress().AddressToString() == "127.0.0.5";
        } );
        m_networkConfig.SetHubIDMaxAgeInSeconds( 600 );
    }

    ~HubRegistrationDataTest() override {
        m_listener.Stop();
        m_acceptor.Stop();
        m_pumps.Stop();
    }

    HubDouble Hub( unsigned char d = kHub ) {
        return HubDouble( GetIP6PortAddress( m_listener.GetListeningAddress() ).Port(), d );
    }

    void SetSetting( SystemSetting setting, bool override = true ) {
        setting.server_setting_flag = false;
        setting.override_flag = override;
        m_settings.SetSetting( setting, 0, false );
    }

    void SetText( std::string const& name, std::string const& text ) {
        SetSetting( SystemSetting::TextSetting( name, text, Potential<std::string>() ) );
    }

    void SetNumeric( std::string const& name, double value, bool override = true ) {
        SetSetting( SystemSetting::NumericSetting( name, value, Potential<double>() ), override );
    }

    void Delete( std::string const& name ) {
        SystemSetting setting = m_settings.GetSetting( name, true );
        setting.deleted_flag = true;
        m_settings.SetSetting( setting, 0, false );
    }

    void LoadSettings() {
        m_facade.PushControlMessages( false, m_stop );
        m_service.DoLoadValuesAndSettings( m_stop );
    }

    std::vector<std::string> HubSettingNames() const {
        std::vector<std::string> names;
        ClientSettings const settings = m_service.GetHubSettingsForTesting();
        for ( auto const& [name, setting] : settings.GetSettings() ) {
            names.push_back( name );
        }
        return names;
    }

    template <typename T>
    T Verified( KeptSignedBlock const& kept ) {
        return VerifiedMessage<T>( kept.ToAuthenticatedBlock(), *m_publicKey );
    }

    // A new batch of string retries, as the dirty-flag job and the retry job make it.
    void MakeStringRetries( unsigned what, unsigned count ) {
        NoticeMissingStrings( *m_facade.GetStringCache( what ), 1, count );
        m_clock.SleepFor( TimeDifference( 1 ) );
        m_service.RunUpdateDirtyFlags( m_stop );
        m_service.RunLoadStringRetries( m_stop );
    }

    // A request answered on the calling thread, from the admitted hub's address.
    std::vector<Bytes> Direct( bool diff, unsigned hubId, StopInterface* stop = nullptr ) {
        ReplyEndpoint endpoint( ClientAddress( IP4( kHub ), IP4( kHub ) ) );
        m_service.HubGetRegistrationDataHandler( HubGetRegistrationDataMessage( diff, hubId ),
                                                 endpoint, stop );
        return endpoint.Datagrams();
    }

    SQLNetConfig& m_service;
    Owned<PublicKey*, DisposeByDeleting> m_publicKey;
    CStandardClock m_realClock;
    // The pumps run on threads of their own, so they read the real clock: the simulated one
    // moves on the test's thread only.
    Posix::Network m_pumpNetwork;
    Posix::StreamPumpFactory m_pumps;
    std::shared_ptr<MessageDemultiplexer> m_demultiplexer;
    DatagramOnStreamAcceptor m_acceptor;
    Posix::ConnectionAcceptingPump m_listener;
};

TEST_F( HubRegistrationDataTest,
        FullRequestsCarryEverySettingAndTheBadBlocksChangesOnlyOnesWhatChanged ) {
    SetText( "Greeting", "hello" );
    SetNumeric( "Count", 5, false );
    LoadSettings();
    m_service.UpdateLowestIDBlocks( 3, 4, LowestQuestionID );
    m_service.UpdateLowestIDBlocks( 10, 10, LowestStatsID );
    HubDouble const hub = Hub();

    HubReply const full = hub.Request( false, 77 );
    ExpectTerminated( full, false );
    std::vector<std::string> expected = HubSettingNames();
    for ( char const* name :
          { "BADVERSION__ServerRequiredVersionNumber",
            "BADCOMPUTERID__ServerDetectedComputerIDCollision", "ServerLowestActiveQuestionID",
            "ServerLowestActiveQuestionID", "ServerLowestActiveStatsID" } ) {
        expected.push_back( name );
    }
    EXPECT_EQ( full.SettingNames(), expected );
    EXPECT_EQ( full.Counted().size(), expected.size() );
    std::vector<HubItem> const settings = full.OfKind( "setting" );
    for ( HubItem const& item : full.items ) {
        EXPECT_EQ( item.stamp, m_clock.Now() );
    }
    for ( HubItem const& item : settings ) {
        EXPECT_EQ( item.clearNumber, 1u );
    }
    // The signed part travels in the block as the loader signed it.
    for ( HubItem const& item : settings ) {
        if ( item.name == "Greeting" ) {
            EXPECT_EQ(
                Verified<ClientSettingMessageSigned>( item.block ),
                ClientSettingMessageSigned( "Greeting", ClientSetting{ "hello", 0, true, true } ) );
        }
    }
    std::vector<unsigned> lowest;
    for ( auto it = settings.end() - 3; it != settings.end(); ++it ) {
        lowest.push_back( it->setting.numericValue );
    }
    EXPECT_EQ( lowest, ( std::vector<unsigned>{ 3, 4, 10 } ) );
    EXPECT_EQ( settings[settings.size() - 4].setting.numericValue, TheMinClientVersion() );

    // Nothing changed: only the terminator.
    HubReply const unchanged = hub.Request( true, 77 );
    ExpectTerminated( unchanged, true );
    EXPECT_TRUE( unchanged.Counted().empty() );

    struct {
        char const* change;
        std::function<void()> apply;
        std::vector<std::string> sent;
    } const changes[] = {
        { "a numeric value", [this] { SetNumeric( "Count", 6, false ); }, { "Count" } },
        { "only the override flag", [this] { SetNumeric( "Count", 6, true ); }, { "Count" } },
        { "a text", [this] { SetText( "Greeting", "bye" ); }, { "Greeting" } },
        { "a new setting", [this] { SetNumeric( "Fresh", 1 ); }, { "Fresh" } },
        // A setting that is gone is not announced; the next full request replaces the set.
        { "a deleted setting", [this] { Delete( "Fresh" ); }, {} },
    };

    for ( auto const& c : changes ) {
        SCOPED_TRACE( c.change );
        c.apply();
        LoadSettings();
        HubReply const reply = hub.Request( true, 77 );
        ExpectTerminated( reply, true );
        EXPECT_EQ( reply.SettingNames(), c.sent );
    }

    // A hub not seen before that starts with a changes-only request gets every hub setting,
    // and the bad blocks go with full requests only.
    EXPECT_EQ( hub.Request( true, 78 ).SettingNames(), HubSettingNames() );
}

TEST_F( HubRegistrationDataTest, AutoUpdateBlocksAndStringRetriesGoOncePerGeneration ) {
    HubDouble const hub = Hub();
    // Neither loader has completed: neither kind is sent, nor counted.
    HubReply const before = hub.Request( true, 5 );
    ExpectTerminated( before, true );
    EXPECT_TRUE( before.Counted().empty() );

    m_service.DoLoadAutoUpdate( m_stop );
    MakeStringRetries( 1001, 3 );

    struct {
        char const* step;
        bool diff;
        std::function<void()> before;
        unsigned autoUpdates;
        unsigned retries;
    } const steps[] = {
        { "first changes-only request", true, [] {}, 2, 1 },
        { "nothing new", true, [] {}, 0, 0 },
        { "a full request sends both again", false, [] {}, 2, 1 },
        { "a new string-retry batch", true, [this] { MakeStringRetries( 1002, 2 ); }, 0, 1 },
        { "a new auto-update build", true,
          [this] {
              m_settings.SetSetting(
                  SystemSetting::TextSetting( "auto_update_script", std::string( "x" ),
                                              Potential<std::string>() ),
                  0, false );
              m_service.DoLoadAutoUpdate( m_stop );
          },
          2, 0 },
    };

    for ( auto const& s : steps ) {
        SCOPED_TRACE( s.step );
        s.before();
        HubReply const reply = hub.Request( s.diff, 5 );
        ExpectTerminated( reply, s.diff );
        std::vector<HubItem> const updates = reply.OfKind( "auto update" );
        std::vector<HubItem> const retries = reply.OfKind( "string retry" );
        ASSERT_EQ( updates.size(), s.autoUpdates );
        ASSERT_EQ( retries.size(), s.retries );
        if ( s.autoUpdates == 2 ) {
            // The first block as kept, the second told apart by its clear number.
            EXPECT_EQ( updates[0].clearNumber, 1u );
            EXPECT_EQ( updates[1].clearNumber, 2u );
            auto const current = m_service.GetAutoUpdateMessagesForTesting();
            EXPECT_EQ( Verified<AutoUpdateMessageSigned>( updates[0].block ), current.first );
            EXPECT_EQ( Verified<AutoUpdateMessageSigned>( updates[1].block ), current.second );
        }
        if ( s.retries == 1 ) {
            EXPECT_FALSE( retries[0].stringRetry.first.empty() );
            EXPECT_TRUE( retries[0].stringRetry.second.empty() );
            ServerDiagnosticData data;
            m_service.GetDiagnostics( data );
            EXPECT_EQ( std::to_string( retries[0].stringRetry.first.size() ),
                       Value( data, "Current String Retry Count" ) );
            for ( auto const& [event, zero] : retries[0].stringRetry.first ) {
                EXPECT_EQ( zero, 0u );
            }
        }
    }
}

TEST_F( HubRegistrationDataTest,
        AnUnchangedStatisticsQuestionGoesOutOnEveryOtherChangesOnlyRequest ) {
    m_sensorStats.RegistrationForTesting().Replace( std::vector<ServerSensorStatsMessage>{
        { 10, StatsQuestion( 10 ) }, { 11, StatsQuestion( 11 ) } } );
    // Only 10 has a lowest-id block, so only 10 brings its setting.
    m_service.UpdateLowestIDBlocks( 10, 10, LowestStatsID );
    HubDouble const hub = Hub();

    struct {
        bool diff;
        std::vector<unsigned> questions;
    } const requests[] = {
        { true, { 10, 11 } },  { true, {} }, { true, { 10, 11 } },
        { false, { 10, 11 } }, { true, {} }, { true, { 10, 11 } },
    };

    unsigned n = 0;
    for ( auto const& r : requests ) {
        SCOPED_TRACE( n++ );
        HubReply const reply = hub.Request( r.diff, 42 );
        ExpectTerminated( reply, r.diff );
        EXPECT_EQ( QuestionIds( reply ), r.questions );
        std::vector<std::string> kinds;
        for ( HubItem const& item : reply.Counted() ) {
            kinds.push_back( item.kind == "setting"
                                 ? item.name + "=" + std::to_string( item.setting.numericValue )
                                 : item.kind );
        }
        std::vector<std::string> const expected =
            r.questions.empty() ? std::vector<std::string>{}
                                : std::vector<std::string>{
                                      "question", "ServerLowestActiveStatsID=10", "question" };
        EXPECT_EQ( kinds, expected );
    }
}

TEST_F( HubRegistrationDataTest, ClientStatusesAreCountedAndResetIdsFollowTheTerminatorCutTo6000 ) {
    // The network model hands out what changed after a hub's previous request, time 0 for a
    // hub not seen before.
    m_clock.SleepFor( TimeDifference( 1000 ) );
    AbsoluteTime const start = m_clock.Now();
    std::vector<ClientAddress> left;
    for ( unsigned char d = 20; d < 23; ++d ) {
        left.emplace_back( IP4( d ), IP4( d ) );
        m_networkConfig.AddOldClient( left.back(), start );
    }
    for ( unsigned id = 1; id <= 6001; ++id ) {
        m_networkConfig.AddResetID( id, start );
    }
    m_clock.SleepFor( TimeDifference( 1 ) );
    HubDouble const hub = Hub();

    HubReply const first = hub.Request( true, 7 );
    ExpectTerminated( first, true );
    std::vector<HubItem> const statuses = first.OfKind( "client status" );
    ASSERT_EQ( statuses.size(), 3u );
    for ( unsigned i = 0; i < 3; ++i ) {
        EXPECT_EQ( statuses[i].clientStatus.address, left[i] );
        // An agent that left is reported with time 0.
        EXPECT_EQ( statuses[i].clientStatus.registrationTime, AbsoluteTime( 0 ) );
    }
    ASSERT_EQ( first.resetIds.size(), 1u );
    ASSERT_EQ( first.resetIds[0].size(), 6000u );
    EXPECT_EQ( first.resetIds[0].front(), 1u );
    EXPECT_EQ( first.resetIds[0].back(), 6000u );
    // The reset list comes after the terminator.
    EXPECT_EQ( SplitLabel( first.datagrams.back() ).first.label,
               LabelOf<HubResetIDsMessage>( IntendedForClientControl() ) );

    // The id cut off is not offered again; a new one is.
    HubReply const second = hub.Request( true, 7 );
    ExpectTerminated( second, true );
    EXPECT_TRUE( second.OfKind( "client status" ).empty() );
    EXPECT_TRUE( second.resetIds.empty() );
    m_clock.SleepFor( TimeDifference( 1 ) );
    m_networkConfig.AddResetID( 9000, m_clock.Now() );
    m_clock.SleepFor( TimeDifference( 1 ) );
    EXPECT_EQ( hub.Request( true, 7 ).resetIds,
               ( std::vector<std::vector<std::uint32_t>>{ { 9000 } } ) );
}

TEST_F( HubRegistrationDataTest, AStrangerIsRefusedWithoutAWordAndItsHubIdMakesNoRecord ) {
    m_sensorStats.RegistrationForTesting().Replace(
        std::vector<ServerSensorStatsMessage>{ { 10, StatsQuestion( 10 ) } } );
    m_service.MarkValuesAndSettingsLoadedForTesting();
    {
        CapturedLog log;
        EXPECT_TRUE( Hub( kStranger ).RequestDatagrams( false, 1234 ).empty() );
        EXPECT_TRUE( log.Contains(
            "Refused HubGetRegistrationDataMessage from an unauthenticated sender: 127.0.0.9" ) )
            << log.AllText();
    }
    EXPECT_EQ( m_service.GetRefusedHubMessageCount(), 1u );
    EXPECT_TRUE( m_service.GetHubIdsWithRecordsForTesting().empty() );
    ServerDiagnosticData data;
    m_service.GetDiagnosticsHub( data );
    EXPECT_EQ( Value( data, "Total Count" ), "0" );

    ExpectTerminated( Hub().Request( false, 1234 ), false );
    EXPECT_EQ( m_service.GetHubIdsWithRecordsForTesting(), std::set<unsigned>{ 1234 } );
    EXPECT_EQ( m_service.GetRefusedHubMessageCount(), 1u );
}

TEST_F( HubRegistrationDataTest, RecordsOfASilentHubExpireAndHubIdsWithRecordsAreBounded ) {
    // Every reply writes a record: the statistics question sent.
    m_sensorStats.RegistrationForTesting().Replace(
        std::vector<ServerSensorStatsMessage>{ { 10, StatsQuestion( 10 ) } } );
    m_networkConfig.SetHubIDMaxAgeInSeconds( 600 );
    Direct( true, 1 );
    m_clock.SleepFor( TimeDifference( 599 ) );
    Direct( true, 2 );
    EXPECT_EQ( m_service.GetHubIdsWithRecordsForTesting(), ( std::set<unsigned>{ 1, 2 } ) );
    m_clock.SleepFor( TimeDifference( 2 ) );
    Direct( true, 3 );
    EXPECT_EQ( m_service.GetHubIdsWithRecordsForTesting(), ( std::set<unsigned>{ 2, 3 } ) );
    // Hub 1 starts from empty records: its changes-only request gets the question again.
    EXPECT_EQ( QuestionIds( DecodeHubReply( Direct( true, 1 ) ) ), std::vector<unsigned>{ 10 } );

    // Hubs drawing fresh ids: past the bound the longest silent one loses its records.
    m_networkConfig.SetHubIDMaxAgeInSeconds( 1000000 );
    for ( unsigned id = 100; id < 100 + SQLNetConfig::kMaxHubContacts; ++id ) {
        m_clock.SleepFor( TimeDifference( 1 ) );
        Direct( true, id );
    }
    std::set<unsigned> const kept = m_service.GetHubIdsWithRecordsForTesting();
    EXPECT_EQ( kept.size(), SQLNetConfig::kMaxHubContacts );
    EXPECT_EQ( kept.count( 2 ), 0u );
    EXPECT_EQ( kept.count( 3 ), 0u );
    EXPECT_EQ( kept.count( 1 ), 0u );
    EXPECT_EQ( m_service.GetDroppedHubIdCount(), 3u );
    ServerDiagnosticData data;
    m_service.GetDiagnosticsHub( data );
    EXPECT_EQ( Value( data, "Hub Ids With Records" ),
               std::to_string( SQLNetConfig::kMaxHubContacts ) );
    EXPECT_EQ( Value( data, "Dropped Hub Id Records" ), "3" );
}

TEST_F( HubRegistrationDataTest, AStopAfterTheSettingsLeavesTheReplyWithoutATerminator ) {
    SetNumeric( "Count", 5 );
    LoadSettings();
    m_service.DoLoadAutoUpdate( m_stop );
    ManualStopInterface stop;
    stop.RequestStop();
    ReplyEndpoint endpoint( ClientAddress( IP4( kHub ), IP4( kHub ) ) );
    m_service.HubGetRegistrationDataHandler( HubGetRegistrationDataMessage( false, 3 ), endpoint,
                                             &stop );
    HubReply const reply = DecodeHubReply( endpoint.Datagrams() );
    EXPECT_EQ( reply.items.size(), reply.OfKind( "setting" ).size() );
    EXPECT_FALSE( reply.items.empty() );
    EXPECT_EQ( endpoint.Shutdowns(), 0u );
}

// A slow hub keeps the sending thread; a loader that publishes meanwhile must not wait for it.
TEST_F( HubRegistrationDataTest, NoLockIsHeldWhileAnItemIsSent ) {
    m_service.MarkValuesAndSettingsLoadedForTesting();
    m_service.UpdateLowestIDBlocks( 3, 4, LowestQuestionID );
    unsigned sends = 0;
    unsigned blocked = 0;
    // Kept until the handler has returned: a publication that waits for its lock ends only then.
    std::vector<std::future<void>> publications;
    ProbingEndpoint endpoint( ClientAddress( IP4( kHub ), IP4( kHub ) ), [&] {
        ++sends;
        publications.push_back( std::async( std::launch::async, [this] {
            m_service.UpdateLowestIDBlocks( 3, 4, LowestQuestionID );
        } ) );
        if ( publications.back().wait_for( std::chrono::seconds( 10 ) ) !=
             std::future_status::ready ) {
            ++blocked;
        }
    } );
    m_service.HubGetRegistrationDataHandler( HubGetRegistrationDataMessage( false, 3 ), endpoint,
                                             nullptr );
    // The two bad blocks, the two lowest ids and the terminator.
    EXPECT_EQ( sends, 5u );
    EXPECT_EQ( blocked, 0u );
}
