// RegistrationUpkeepTest.cpp - the registration service's string retries taken from the real
// string store, the server hash message, the dirty-flag job on a PostgreSQL pool and the hub and
// zone-server contact records.

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/ValueSystem.h"
#include "Config/ClientSettings.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Messages/StringHashMessage.h"
#include "Network/AddressProtos.h"
#include "Protobuf/Address.pb.h"
#include "Protobuf/Hub.pb.h"
#include "Runtime/AbsoluteTimeProto.h"
#include "Runtime/PeriodicJobThread.h"
#include "Server/Registration/DirtyFlags.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

// An endpoint of a connection from `peer`, seen by the server at `nat`.
class HubEndpoint : public ReplyEndpoint {
public:
    HubEndpoint( SocketAddress const& peer, SocketAddress const& nat, bool tls )
        : ReplyEndpoint( ClientAddress( peer, nat ) ), m_tls( tls ) {}

    bool IsUsingTLS() const override { return m_tls; }

private:
    bool m_tls;
};

std::string Value( ServerDiagnosticData const& data, std::string const& key ) {
    for ( auto const& [name, value] : data.Entries() ) {
        if ( name == key ) {
            return value;
        }
    }
    return "(none)";
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Diagnostics keep their entries in key order; entries of equal keys in either order.
Entries Sorted( Entries entries ) {
    std::sort( entries.begin(), entries.end() );
    return entries;
}

std::string TimeText( AbsoluteTime time ) {
    std::ostringstream text;
    text << time;
    return text.str();
}

struct ZoneServer {
    SocketAddress address;
    bool hasTls;
    bool tls;
    bool hasTime;
    double seconds;
};

HubSendZoneServerDataMessage ZoneServerData( std::vector<ZoneServer> const& servers ) {
    Hub::SendZoneServerData data;
    for ( ZoneServer const& server : servers ) {
        Hub::SendZoneServerData_Data& entry = *data.add_servers();
        entry.mutable_address()->CopyFrom( *ToSocketAddressProto( server.address ) );
        if ( server.hasTls ) {
            entry.set_using_tls( server.tls );
        }
        if ( server.hasTime ) {
            entry.mutable_timestamp()->CopyFrom(
                *ToAbsoluteTimeProto( AbsoluteTime( server.seconds ) ) );
        }
    }
    HubSendZoneServerDataMessage message;
    message.payload.data = data.SerializeAsString();
    return message;
}

}  // namespace

class RegistrationUpkeepTest : public DatabaseFacadeTest {
protected:
    RegistrationUpkeepTest() : m_service( m_facade ) {}

    void Advance( double seconds ) { m_clock.SleepFor( TimeDifference( seconds ) ); }

    // Notes `count` missing strings of the sensor `what` in the server's string store.
    void NoticeMissing( unsigned what, unsigned first, unsigned count ) {
        NoticeMissingStrings( *m_facade.GetStringCache( what ), first, count );
    }

    // The texts of those strings arrive.
    void Arrive( unsigned what, unsigned first, unsigned count ) {
        PerSensorStringCache& cache = *m_facade.GetStringCache( what );
        for ( unsigned how = first; how < first + count; ++how ) {
            StringRow row;
            row.how = how;
            row.text = "text " + std::to_string( how );
            cache.AddString( row );
        }
        cache.DoFlushAndSwap();
    }

    // The dirty-flag pass, then the string-retry job's tick.
    void Tick() {
        m_service.RunUpdateDirtyFlags( m_jobStop );
        m_service.RunLoadStringRetries( m_jobStop );
    }

    // The string-retry request of a registration of the agent, if it received one.
    std::vector<StringRetryMessage> Retries( std::vector<std::string>* kinds = nullptr ) {
        SocketAddress const agent = IP4( 2 );
        ActivityCounters counters;
        RequestNetConfigMessage const request( agent, MakeUTF8Text( "agent" ), TheMinClientVersion(),
                                               counters, true, 0, 0, 0, 0, SensorHashSet(), 0, 0,
                                               0, 0 );
        ReplyEndpoint endpoint( ClientAddress( agent, agent ) );
        m_service.RequestNetConfigHandler( request, endpoint, nullptr );
        std::vector<StringRetryMessage> found;
        for ( Bytes const& datagram : endpoint.Datagrams() ) {
            bool const retry = SplitLabel( datagram ).first.label ==
                               LabelOf<StringRetryMessage>( IntendedForClientControl() );
            if ( retry ) {
                found.push_back( DecodePlain<StringRetryMessage>( datagram ) );
            }
            if ( kinds != nullptr ) {
                kinds->push_back( retry ? "StringRetry" : KindOf( datagram ) );
            }
        }
        return found;
    }

    unsigned CurrentRetries() {
        ServerDiagnosticData data;
        m_service.GetDiagnostics( data );
        return std::stoul( Value( data, "Current String Retry Count" ) );
    }

    SQLNetConfig& m_service;
    ManualStopInterface m_jobStop;
};

// ---- String retries.

TEST_F( RegistrationUpkeepTest, ABacklogIsHandedOutInSlicesAndTheStoreIsAskedAgainWhenItRunsDry ) {
    SetNumber( "string_retry_hash_limit", 1000 );
    NoticeMissing( 1001, 1, 2000 );
    NoticeMissing( 1002, 1, 500 );
    struct {
        unsigned current;
        unsigned pending;
        char const* log;
    } const runs[] = {
        { 1000, 1500, "StringRetry: Loaded 2500 needed string hashes." },
        { 1000, 500, "StringRetry: Continuing to ask existing missing strings." },
        { 500, 0, "StringRetry: Continuing to ask existing missing strings." },
        // Dry: the store, still missing every text, is asked again.
        { 1000, 1500, "StringRetry: Loaded 2500 needed string hashes." },
    };
    std::set<std::pair<unsigned, unsigned>> handedOut;
    unsigned run = 0;
    for ( auto const& r : runs ) {
        SCOPED_TRACE( run );
        CapturedLog log;
        Tick();
        EXPECT_TRUE( log.Contains( r.log ) ) << log.AllText();
        ServerDiagnosticData data;
        m_service.GetDiagnostics( data );
        EXPECT_EQ( Value( data, "Current String Retry Count" ), std::to_string( r.current ) );
        EXPECT_EQ( Value( data, "Pending String Retry Count" ), std::to_string( r.pending ) );
        EXPECT_EQ( m_service.GetStringRetryGenerationForTesting(), run + 1 );
        std::vector<StringRetryMessage> const sent = Retries();
        ASSERT_EQ( sent.size(), 1u );
        EXPECT_EQ( sent[0].first.size(), r.current );
        EXPECT_TRUE( sent[0].second.empty() );
        if ( run < 3 ) {
            for ( auto const& [event, zero] : sent[0].first ) {
                EXPECT_EQ( zero, 0u );
                EXPECT_TRUE( handedOut.emplace( event.whatHash, event.valueHash ).second );
            }
        }
        ++run;
        // The next tick is not due by the interval: only the dirty-flag job makes it run.
        Advance( 1 );
    }
    // The first three slices together are every missing pair once.
    EXPECT_EQ( handedOut.size(), 2500u );
}

TEST_F( RegistrationUpkeepTest, AnEmptyStoreChangesTheBatchOnlyOnceAfterANonEmptyOne ) {
    struct {
        char const* step;
        unsigned missing;  // noticed before the run
        unsigned arrived;  // texts that arrive before the run
        unsigned current;
        unsigned generation;
    } const runs[] = {
        { "nothing missing", 0, 0, 0, 0 },
        { "three missing", 3, 0, 3, 1 },
        { "their texts arrived", 0, 3, 0, 2 },
        { "still nothing", 0, 0, 0, 2 },
    };
    for ( auto const& r : runs ) {
        SCOPED_TRACE( r.step );
        NoticeMissing( 1001, 1, r.missing );
        Arrive( 1001, 1, r.arrived );
        // The interval is what brings an empty store's run: the dirty-flag job finds nothing.
        Advance( 11 );
        Tick();
        EXPECT_EQ( CurrentRetries(), r.current );
        EXPECT_EQ( m_service.GetStringRetryGenerationForTesting(), r.generation );
    }
}

TEST_F( RegistrationUpkeepTest, TheHopCountIsTheSettingCappedByTheAgentEstimateAndNeverZero ) {
    NoticeMissing( 1001, 1, 1 );
    Retries();  // enters the agent into the model, raising the estimate once
    unsigned const estimate = m_service.GetEstimatedNodeCount();
    struct {
        double setting;
        unsigned hops;
    } const cases[] = {
        { 0, 1 },
        { 5, 5 },
        { 1000, estimate + 1 },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.setting );
        SetNumber( "string_retry_initial_ttl", c.setting );
        Tick();
        std::vector<StringRetryMessage> const sent = Retries();
        ASSERT_EQ( sent.size(), 1u );
        EXPECT_EQ( sent[0].ttl, c.hops );
    }
    // The interval setting of the last run holds while the batch stays the same: no run before
    // it has passed unless the store reports missing strings.
    SetNumber( "load_string_retries_interval", 30 );
    Tick();
    Arrive( 1001, 1, 1 );
    unsigned const generation = m_service.GetStringRetryGenerationForTesting();
    Advance( 29 );
    Tick();
    EXPECT_EQ( m_service.GetStringRetryGenerationForTesting(), generation );
    Advance( 1 );
    Tick();
    EXPECT_EQ( m_service.GetStringRetryGenerationForTesting(), generation + 1 );
}

TEST_F( RegistrationUpkeepTest, ARegistrationCarriesTheBatchBeforeItsPeerListOnceRetriesAreLoaded ) {
    {
        CapturedLog log;
        std::vector<std::string> kinds;
        EXPECT_TRUE( Retries( &kinds ).empty() );
        EXPECT_TRUE( log.Contains( ": Skipped sending StringRetries because not loaded." ) );
        EXPECT_EQ( kinds, ( std::vector<std::string>{ "AddNetConfig", "EndNetConfig" } ) );
    }
    Tick();
    {
        CapturedLog log;
        EXPECT_TRUE( Retries().empty() );
        EXPECT_FALSE( log.Contains( "StringRetries because not loaded" ) );
        EXPECT_FALSE( log.Contains( "Send Init StringRetryMessage" ) );
    }
    // More than a datagram holds at 12 octets a pair: the batch is cut to what fits.
    SetNumber( "string_retry_hash_limit", 10000 );
    NoticeMissing( 1001, 1, 6000 );
    Tick();
    CapturedLog log;
    std::vector<std::string> kinds;
    std::vector<StringRetryMessage> const sent = Retries( &kinds );
    EXPECT_FALSE( log.Contains( "Error sending string retry message" ) ) << log.AllText();
    ASSERT_EQ( sent.size(), 1u );
    EXPECT_EQ( sent[0].first.size(), SQLNetConfig::kMaxStringRetryBatch );
    EXPECT_EQ( kinds, ( std::vector<std::string>{ "StringRetry", "AddNetConfig", "EndNetConfig" } ) );
    EXPECT_TRUE( log.Contains( "Send Init StringRetryMessage retry strings ttl=" ) );
}

// ---- The server hash message.

class ServerHashMessageTest : public RegistrationUpkeepTest {
protected:
    // The call's answer; the message and block it gave, the block checked against the server key.
    bool Get() {
        bool const made = m_service.GetNewServerHashMessage( m_message, m_block );
        if ( m_block.Token().size() != 0 ) {
            Owned<PublicKey*, DisposeByDeleting> const key( m_signingKey->NewPublicKey() );
            Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
                key->NewVerifier( GetProtocol314Hash() ) );
            Verify( m_block, *verifier );
            ServerHashMessageSigned inBlock;
            ParseLabeledBlock( m_block.Block(), inBlock );
            EXPECT_EQ( inBlock, m_message.second );
        }
        return made;
    }

    ServerHashMessage m_message;
    AuthenticatedBlock m_block;
};

TEST_F( ServerHashMessageTest, NothingIsMadeUntilEveryLoaderHasCompletedOnce ) {
    m_service.SetServerHashContentForTesting( ServerHashMessageSigned( 1, 2, 3, 4, 5, 6, 7 ) );
    m_message = ServerHashMessage( ServerHashMessageClear( 99 ), ServerHashMessageSigned() );
    for ( unsigned missing = 0; missing < 7; ++missing ) {
        SCOPED_TRACE( missing );
        m_service.SetContentLoadedForTesting( 0x7F & ~( 1u << missing ) );
        EXPECT_FALSE( Get() );
        EXPECT_EQ( m_message.first.value, 99u );
        EXPECT_EQ( m_block.Token().size(), 0u );
    }
    m_service.SetContentLoadedForTesting( 0x7F );
    EXPECT_TRUE( Get() );
    // Nothing loaded: the hashes of empty settings and of the default value system.
    EXPECT_EQ( m_message, ServerHashMessage( ServerHashMessageClear( 1 ),
                                             ServerHashMessageSigned( 1, ClientSettings().GetSettingsHash(),
                                                                      ValueSystem().GetValueSystemHash(),
                                                                      4, 5, 6, 7 ) ) );
}

TEST_F( ServerHashMessageTest, ItIsSignedOnceAndReSignedOnlyWhenAFieldChangesToAnotherValue ) {
    m_service.SetServerHashContentForTesting( ServerHashMessageSigned( 1, 0, 0, 4, 5, 6, 7 ) );
    ASSERT_TRUE( Get() );
    Bytes const first( m_block.Block().Data().begin(), m_block.Block().Data().end() );
    EXPECT_FALSE( Get() );
    EXPECT_EQ( Bytes( m_block.Block().Data().begin(), m_block.Block().Data().end() ), first );
    unsigned const settings = ClientSettings().GetSettingsHash();
    unsigned const values = ValueSystem().GetValueSystemHash();

    struct {
        char const* change;
        ServerHashMessageSigned content;
        bool signs;
        ServerHashMessageSigned sent;
    } const steps[] = {
        { "highest question id falls to 0", { 1, 0, 0, 4, 0, 6, 7 }, false, { 1, 0, 0, 4, 5, 6, 7 } },
        { "every highest id falls to 0", { 1, 0, 0, 4, 0, 0, 0 }, false, { 1, 0, 0, 4, 5, 6, 7 } },
        // Another field changes: the zeros go out with it.
        { "epoch", { 9, 0, 0, 4, 0, 0, 0 }, true, { 9, 0, 0, 4, 0, 0, 0 } },
        { "sensor hash", { 9, 0, 0, 6, 0, 0, 0 }, true, { 9, 0, 0, 6, 0, 0, 0 } },
        { "a highest id rises from 0", { 9, 0, 0, 6, 1, 0, 0 }, true, { 9, 0, 0, 6, 1, 0, 0 } },
        { "another one", { 9, 0, 0, 6, 1, 0, 3 }, true, { 9, 0, 0, 6, 1, 0, 3 } },
        { "an id to another id", { 9, 0, 0, 6, 2, 0, 3 }, true, { 9, 0, 0, 6, 2, 0, 3 } },
        { "nothing", { 9, 0, 0, 6, 2, 0, 3 }, false, { 9, 0, 0, 6, 2, 0, 3 } },
    };
    for ( auto const& s : steps ) {
        SCOPED_TRACE( s.change );
        m_service.SetServerHashContentForTesting( s.content );
        EXPECT_EQ( Get(), s.signs );
        EXPECT_EQ( m_message.first.value, 1u );
        ServerHashMessageSigned sent = s.sent;
        sent.settingsHash = settings;
        sent.valuesHash = values;
        EXPECT_EQ( m_message.second, sent );
    }
}

// The settings and value-system hashes are those of what the settings loader loaded from the
// settings and the database.
TEST_F( ServerHashMessageTest, LoadedSettingsAndValuesChangeTheirFields ) {
    auto const load = [this] {
        m_facade.PushControlMessages( false, m_stop );
        m_service.DoLoadValuesAndSettings( m_stop );
    };
    load();
    m_service.SetServerHashContentForTesting( ServerHashMessageSigned( 0, 0, 0, 4, 5, 6, 7 ) );
    ASSERT_TRUE( Get() );
    ServerHashMessageSigned const before = m_message.second;

    SystemSetting setting = SystemSetting::NumericSetting( "Count", 3, Potential<double>() );
    setting.server_setting_flag = false;
    setting.override_flag = true;
    m_settings.SetSetting( setting, 0, false );
    load();
    ASSERT_TRUE( Get() );
    ServerHashMessageSigned const withSetting = m_message.second;
    EXPECT_NE( withSetting.settingsHash, before.settingsHash );
    EXPECT_EQ( withSetting.valuesHash, before.valuesHash );

    Run( "insert into sensors ( name, weight ) values ( 'A', 1 )" );
    load();
    ASSERT_TRUE( Get() );
    EXPECT_EQ( m_message.second.settingsHash, withSetting.settingsHash );
    EXPECT_NE( m_message.second.valuesHash, withSetting.valuesHash );
    EXPECT_EQ( m_message.second.sensorsHash, 4u );

    load();
    EXPECT_FALSE( Get() );
}

// ---- The dirty-flag job.

TEST( DirtyFlagChecksTest, EachCheckIsGuardedOnItsOwnAndAStopEndsThePassBetweenChecks ) {
    AtomicExchangeable<unsigned> flags[4];
    ManualStopInterface stop;
    std::vector<unsigned> ran;
    auto const checks = [&flags, &ran, &stop]( bool stopInSecond ) {
        return std::vector<DirtyFlagCheck>{
            { &flags[0], "first failed", [&] { ran.push_back( 0 ); return true; } },
            { &flags[1], "second failed",
              [&ran, &stop, stopInSecond]() -> bool {
                  ran.push_back( 1 );
                  if ( stopInSecond ) {
                      stop.RequestStop();
                  }
                  throw std::runtime_error( "the check's own text" );
              } },
            { &flags[2], "third failed", [&] { ran.push_back( 2 ); return false; } },
            { &flags[3], "fourth failed", [&] { ran.push_back( 3 ); return true; } },
        };
    };
    {
        CapturedLog log;
        RunDirtyFlagChecks( checks( false ), stop );
        EXPECT_EQ( ran, ( std::vector<unsigned>{ 0, 1, 2, 3 } ) );
        EXPECT_EQ( log.AllText(), "second failed" ) << log.AllText();
        ASSERT_EQ( log.Statements().size(), 1u );
        EXPECT_EQ( log.Statements()[0].level, 10u );
        // Set, left alone, and a check without change clears nothing.
        flags[2] = 1;
        RunDirtyFlagChecks( checks( false ), stop );
        EXPECT_EQ( ( std::vector<unsigned>{ flags[0].Get(), flags[1].Get(), flags[2].Get(),
                                            flags[3].Get() } ),
                   ( std::vector<unsigned>{ 1, 0, 1, 1 } ) );
    }
    for ( auto& flag : flags ) {
        flag = 0;
    }
    ran.clear();
    RunDirtyFlagChecks( checks( true ), stop );
    EXPECT_EQ( ran, ( std::vector<unsigned>{ 0, 1 } ) );
    EXPECT_EQ( flags[0].Get(), 1u );
    EXPECT_EQ( flags[3].Get(), 0u );
    ran.clear();
    RunDirtyFlagChecks( checks( false ), stop );
    EXPECT_TRUE( ran.empty() );
}

TEST_F( RegistrationUpkeepTest, ThePassSetsOnlyTheFlagsOfChangedContentAndAlwaysReturnsItsConnector ) {
    m_service.ClearDirtyFlagsForTesting();
    constexpr unsigned kStringRetries = 1u << 5;
    m_service.RunUpdateDirtyFlags( m_jobStop );
    // The checks of the other loaders report no change in an empty database.
    EXPECT_EQ( m_service.GetDirtyFlagsForTesting(), 0u );
    NoticeMissing( 1001, 1, 2 );
    m_service.RunUpdateDirtyFlags( m_jobStop );
    EXPECT_EQ( m_service.GetDirtyFlagsForTesting(), kStringRetries );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );

    // A stop before the pass: no check runs, the connector still goes back.
    m_service.ClearDirtyFlagsForTesting();
    m_jobStop.RequestStop();
    m_service.RunUpdateDirtyFlags( m_jobStop );
    EXPECT_EQ( m_service.GetDirtyFlagsForTesting(), 0u );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}

TEST_F( RegistrationUpkeepTest, APassWithoutAConnectionFailsLoudlyAndSetsNothing ) {
    m_service.ClearDirtyFlagsForTesting();
    NoticeMissing( 1001, 1, 2 );
    std::vector<SQLConnector*> taken;
    while ( m_pool.GetCurrentActiveConnectionCount() < m_pool.GetMaxActiveConnectionCount() ) {
        taken.push_back( m_pool.GetConnectionPtr() );
    }
    CapturedLog log;
    EXPECT_THROW( m_service.RunUpdateDirtyFlags( m_jobStop ), MaxDatabaseConnectionsReached );
    EXPECT_TRUE( log.Contains( "Error Updating Dirty Flags: MaxDatabaseConnectionsReached" ) )
        << log.AllText();
    EXPECT_EQ( m_service.GetDirtyFlagsForTesting(), 0u );
    for ( SQLConnector* connector : taken ) {
        m_pool.Recycle( connector );
    }
    m_service.RunUpdateDirtyFlags( m_jobStop );
    EXPECT_EQ( m_service.GetDirtyFlagsForTesting(), 1u << 5 );
}

// ---- Contact records.

TEST_F( RegistrationUpkeepTest, AHubIsRecordedByItsNATAddressOnlyWhenAuthenticatedAndExpires ) {
    m_networkConfig.SetHubIDMaxAgeInSeconds( 600 );
    HubEndpoint const hub( IP4( 9 ), IP4( 10 ), true );
    AbsoluteTime const start = m_clock.Now();
    m_service.RecordHubContact( hub, start, false );
    m_service.RecordHubContact( hub, start, true );
    m_service.RecordHubContact( hub, start + TimeDifference( 5 ), true );
    ServerDiagnosticData data;
    m_service.GetDiagnosticsHub( data );
    EXPECT_EQ( Sorted( data.Entries() ),
               Sorted( {
                   { "127.0.0.10: Last Communication", TimeText( start + TimeDifference( 5 ) ) },
                   { "127.0.0.10: Using TLS", "true" },
                   { "Total Count", "1" },
                   { "Refused Hub Messages", "1" },
                   { "Dropped Hub Records", "0" },
                   { "Hub Ids With Records", "0" },
                   { "Dropped Hub Id Records", "0" } } ) );

    // Silent for longer than the maximum age: gone before it is shown.
    Advance( 606 );
    ServerDiagnosticData later;
    m_service.GetDiagnosticsHub( later );
    EXPECT_EQ( Value( later, "Total Count" ), "0" );
}

TEST_F( RegistrationUpkeepTest, HubRecordsAreBoundedAndKnownHubsStillUpdateWhenFull ) {
    AbsoluteTime const now = m_clock.Now();
    for ( unsigned i = 0; i <= SQLNetConfig::kMaxHubContacts; ++i ) {
        SocketAddress const nat = Posix::MakeIP4SocketAddress( 10, 0, static_cast<unsigned char>( i / 250 ),
                                                               static_cast<unsigned char>( 1 + i % 250 ), 1 );
        m_service.RecordHubContact( HubEndpoint( nat, nat, false ), now, true );
    }
    EXPECT_EQ( m_service.GetDroppedHubContactCount(), 1u );
    SocketAddress const first = Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 1 );
    m_service.RecordHubContact( HubEndpoint( first, first, true ), now, true );
    ServerDiagnosticData data;
    m_service.GetDiagnosticsHub( data );
    EXPECT_EQ( Value( data, "Total Count" ), std::to_string( SQLNetConfig::kMaxHubContacts ) );
    EXPECT_EQ( Value( data, "10.0.0.1: Using TLS" ), "true" );
    EXPECT_EQ( Value( data, "Dropped Hub Records" ), "1" );
}

TEST_F( RegistrationUpkeepTest, ZoneServerReportsAreRecordedPerHubAndEntryWithTheirFaultsLogged ) {
    AbsoluteTime const now = m_clock.Now();
    HubEndpoint const hubA( IP4( 20 ), IP4( 21 ), true );
    HubEndpoint const hubB( IP4( 30 ), IP4( 31 ), true );
    SocketAddress const zs1 = IP4( 101, 1000 );
    SocketAddress const zs2 = IP4( 102, 1000 );
    SocketAddress const zs3 = IP4( 103, 1000 );
    HubSendZoneServerDataMessage garbage;
    garbage.payload.data = std::string( "\xFF\xFF\xFF", 3 );
    struct {
        char const* report;
        HubEndpoint const& hub;
        HubSendZoneServerDataMessage message;
        bool recorded;
        unsigned level10;
        unsigned level20;
        unsigned count;
        Entries shown;  // the entries of 127.0.0.101 after the report
    } const steps[] = {
        { "does not parse", hubA, garbage, false, 1, 0, 0, {} },
        { "second element without a time", hubA,
          ZoneServerData( { { zs1, true, true, true, 1000 },
                            { zs2, true, true, false, 0 },
                            { zs3, true, true, true, 3000 } } ),
          true, 0, 1, 2,
          { { "127.0.0.101: Hub", "127.0.0.21" },
            { "127.0.0.101: Last Communication", TimeText( AbsoluteTime( 1000 ) ) },
            { "127.0.0.101: Using TLS", "true" } } },
        // Without using_tls the flag is false, even over an earlier true.
        { "the first again without its TLS field", hubA,
          ZoneServerData( { { zs1, false, false, true, 5000 } } ), true, 0, 0, 2,
          { { "127.0.0.101: Hub", "127.0.0.21" },
            { "127.0.0.101: Last Communication", TimeText( AbsoluteTime( 5000 ) ) },
            { "127.0.0.101: Using TLS", "false" } } },
        // Each hub keeps its own entry, which the count shows; the entry's keys are the same
        // under both hubs, so the diagnostics show the hub shown last.
        { "another hub, the same zone server", hubB,
          ZoneServerData( { { zs1, true, true, true, 7000 } } ), true, 0, 0, 3,
          { { "127.0.0.101: Hub", "127.0.0.31" },
            { "127.0.0.101: Last Communication", TimeText( AbsoluteTime( 7000 ) ) },
            { "127.0.0.101: Using TLS", "true" } } },
    };
    for ( auto const& s : steps ) {
        SCOPED_TRACE( s.report );
        CapturedLog log;
        EXPECT_EQ( m_service.RecordZoneServerData( s.message, s.hub, now, true ), s.recorded );
        unsigned level10 = 0;
        unsigned level20 = 0;
        for ( auto const& statement : log.Statements() ) {
            level10 += statement.level == 10 &&
                       statement.text.find( "Failed to parse HubSendZoneServerDataMessage" ) !=
                           std::string::npos;
            level20 += statement.level == 20 &&
                       statement.text.find( "Received incomplete HubSendZoneServerDataMessage" ) !=
                           std::string::npos;
        }
        EXPECT_EQ( level10, s.level10 );
        EXPECT_EQ( level20, s.level20 );
        ServerDiagnosticData data;
        m_service.GetDiagnosticsZS( data );
        EXPECT_EQ( Value( data, "Total Count" ), std::to_string( s.count ) );
        Entries shown;
        for ( auto const& entry : data.Entries() ) {
            if ( entry.first.rfind( "127.0.0.101:", 0 ) == 0 ) {
                shown.push_back( entry );
            }
        }
        EXPECT_EQ( Sorted( shown ), Sorted( s.shown ) );
    }
    ServerDiagnosticData data;
    m_service.GetDiagnosticsZS( data );
    EXPECT_EQ( Value( data, "127.0.0.103: Hub" ), "127.0.0.21" );
    EXPECT_EQ( Value( data, "127.0.0.102: Hub" ), "(none)" );
}

TEST_F( RegistrationUpkeepTest, AZoneServerReportIsRefusedUnlessTheHubAdmissionVouchesForItsSender ) {
    m_networkConfig.SetHubIDMaxAgeInSeconds( 600 );
    HubEndpoint hub( IP4( 20 ), IP4( 21 ), true );
    HubSendZoneServerDataMessage const report =
        ZoneServerData( { { IP4( 101, 1000 ), true, true, true, 1000 } } );
    auto const recorded = [this] {
        ServerDiagnosticData data;
        m_service.GetDiagnosticsZS( data );
        return Value( data, "Total Count" );
    };
    // No admission yet: every sender is refused.
    m_service.HubSendZoneServerDataHandler( report, hub, nullptr );
    EXPECT_EQ( recorded(), "0" );
    EXPECT_EQ( m_service.GetRefusedHubMessageCount(), 1u );

    m_service.SetHubAdmission(
        []( MessageEndpoint const& sender ) {
            return sender.GetSendAddress().NATAddress().AddressToString() == "127.0.0.21";
        } );
    HubEndpoint stranger( IP4( 40 ), IP4( 41 ), true );
    m_service.HubSendZoneServerDataHandler( report, stranger, nullptr );
    EXPECT_EQ( recorded(), "0" );
    EXPECT_EQ( m_service.GetRefusedHubMessageCount(), 2u );
    m_service.HubSendZoneServerDataHandler( report, hub, nullptr );
    EXPECT_EQ( recorded(), "1" );

    // A hub silent for longer than the maximum age takes its zone servers with it.
    Advance( 601 );
    EXPECT_EQ( recorded(), "0" );
}

TEST_F( RegistrationUpkeepTest, AHubReportsAtMostTheBoundOfZoneServers ) {
    HubEndpoint const hub( IP4( 20 ), IP4( 21 ), false );
    std::vector<ZoneServer> servers;
    for ( unsigned i = 0; i <= SQLNetConfig::kMaxZoneServersPerHub; ++i ) {
        servers.push_back( { Posix::MakeIP4SocketAddress( 10, 1, static_cast<unsigned char>( i / 250 ),
                                                          static_cast<unsigned char>( 1 + i % 250 ), 1 ),
                             false, false, true, 1000 } );
    }
    EXPECT_TRUE( m_service.RecordZoneServerData( ZoneServerData( servers ), hub, m_clock.Now(), true ) );
    ServerDiagnosticData data;
    m_service.GetDiagnosticsZS( data );
    EXPECT_EQ( Value( data, "Total Count" ), std::to_string( SQLNetConfig::kMaxZoneServersPerHub ) );
    EXPECT_EQ( Value( data, "Dropped Zone Server Records" ), "1" );
}
