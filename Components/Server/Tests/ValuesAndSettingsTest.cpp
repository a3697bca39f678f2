// ValuesAndSettingsTest.cpp - the value system, the client and hub settings and the content keys
// loaded from the real pusher over PostgreSQL into signed blocks, and the replies that send them
// to registering agents, read back with the system's codecs.

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/Fnv1a.h"
#include "Foundation/Hex.h"
#include "Foundation/StringSink.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Runtime/PeriodicJobThread.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace {

// Answers "not stopped" to the first checks, then "stopped" for good.
class StopAfter : public StopInterface {
public:
    explicit StopAfter( unsigned checks ) : m_left( checks ) {}

    bool IsStopped() const override {
        if ( m_left == 0 ) {
            return true;
        }
        --m_left;
        return false;
    }

    void RequestStop() override { m_left = 0; }

private:
    mutable unsigned m_left;
};

EventID SensorEvent( std::string const& name ) {
    return EventID{ HashedString::CalculateHash( name ), 0 };
}

std::string PublicDer( PublicKey const& key ) {
    StringSink der;
    key.WriteX509( der );
    return der.TakeString();
}

RequestNetConfigMessage Request( unsigned settingsHash, unsigned valuesHash, bool reRegistration ) {
    return RequestNetConfigMessage( Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 17472 ),
                                    MakeUTF8Text( "agent" ), TheMinClientVersion(),
                                    ActivityCounters(), reRegistration, 0, 0, 0, 0,
                                    SensorHashSet(), 0, settingsHash, valuesHash, 0 );
}

}  // namespace

// The registration service of a database facade, which is also the pusher it loads from.
class ValuesAndSettingsTest : public DatabaseFacadeTest {
protected:
    ValuesAndSettingsTest() : m_service( m_facade ), m_publicKey( m_signingKey->NewPublicKey() ) {}

    void Set( SystemSetting setting, bool server, bool override ) {
        setting.server_setting_flag = server;
        setting.override_flag = override;
        m_settings.SetSetting( setting, 0, false );
    }

    void SetText( std::string const& name, std::string const& text, bool server = false ) {
        Set( SystemSetting::TextSetting( name, text, Potential<std::string>() ), server, true );
    }

    void SetNumeric( std::string const& name, double value, bool server = false, bool override = true ) {
        Set( SystemSetting::NumericSetting( name, value, Potential<double>() ), server, override );
    }

    void Delete( std::string const& name ) {
        SystemSetting setting = m_settings.GetSetting( name, true );
        setting.deleted_flag = true;
        m_settings.SetSetting( setting, 0, false );
    }

    // Unset, the sibling spacing counts as whole seconds (0); this gives the defaults exactly.
    void UseDefaultControls() { SetNumeric( "sibling_message_spacing", 0.1, true ); }

    // Pushes the settings cache and the database into the pusher, then loads; answers the
    // signatures the load made.
    std::uint64_t PushAndLoad() {
        m_facade.PushControlMessages( false, m_stop );
        std::uint64_t const before = m_service.GetSettingsSignatureCount();
        m_service.DoLoadValuesAndSettings( m_stop );
        return m_service.GetSettingsSignatureCount() - before;
    }

    // The message of a kept block, after its token was checked with the server's key.
    template <typename T>
    T Verified( KeptSignedBlock const& kept ) {
        return VerifiedMessage<T>( kept.ToAuthenticatedBlock(), *m_publicKey );
    }

    template <typename C, typename T>
    T VerifiedPair( Bytes const& datagram ) {
        auto const [clear, block] = DecodeSignedPair<C>( datagram );
        return Verified<T>( KeptSignedBlock( block ) );
    }

    std::vector<std::string> SentSettingNames( std::vector<Bytes> const& datagrams ) {
        std::vector<std::string> names;
        for ( Bytes const& datagram : datagrams ) {
            names.push_back(
                VerifiedPair<ClientSettingMessageClear, ClientSettingMessageSigned>( datagram ).name );
        }
        return names;
    }

    std::vector<Bytes> Settings( RequestNetConfigMessage const& request, StopInterface* stop = nullptr,
                                 bool* stopped = nullptr ) {
        ReplyEndpoint endpoint( ClientAddress( request.address, request.address ) );
        bool const result = m_service.DoSettings( AbsoluteTime( 0 ), request, endpoint, stop, "agent" );
        if ( stopped != nullptr ) {
            *stopped = result;
        }
        return endpoint.Datagrams();
    }

    std::vector<Bytes> Values( RequestNetConfigMessage const& request, StopInterface* stop = nullptr,
                               bool* stopped = nullptr ) {
        ReplyEndpoint endpoint( ClientAddress( request.address, request.address ) );
        bool const result =
            m_service.DoValueSystem( AbsoluteTime( 0 ), request, endpoint, stop, "agent", "agent" );
        if ( stopped != nullptr ) {
            *stopped = result;
        }
        return endpoint.Datagrams();
    }

    SQLNetConfig& m_service;
    Owned<PublicKey*, DisposeByDeleting> m_publicKey;
};

TEST_F( ValuesAndSettingsTest, ALoadSignsOnlyWhatIsNewOrChangedAndErasesWhatIsGone ) {
    SetNumeric( "value_system_threshold", 0.5, true );
    Run( "insert into sensors ( name, weight ) values ( 'A', 1 ), ( 'B', 2 )" );
    SetText( "Greeting", "hello" );
    SetNumeric( "Count", 5, false, false );

    std::uint64_t const first = PushAndLoad();
    EXPECT_TRUE( m_service.AreValuesAndSettingsLoadedForTesting() );
    std::size_t const hubCount = m_service.GetHubSettingsForTesting().GetSettings().size();
    // The threshold, two event values, two settings and every hub setting.
    EXPECT_EQ( first, 1 + 2 + 2 + hubCount );
    EXPECT_EQ( Verified<ValueThresholdMessageSigned>( m_service.GetValueThresholdBlockForTesting() )
                   .controls.valueThreshold,
               0.5 );
    auto const events = m_service.GetEventValueBlocksForTesting();
    ASSERT_EQ( events.size(), 2u );
    EventValueMessageSigned const a = Verified<EventValueMessageSigned>( events.at( SensorEvent( "A" ) ) );
    EXPECT_EQ( a.value, 1.0 );
    auto const settings = m_service.GetClientSettingBlocksForTesting();
    ASSERT_EQ( settings.size(), 2u );
    EXPECT_EQ( Verified<ClientSettingMessageSigned>( settings.at( "Greeting" ) ),
               ClientSettingMessageSigned( "Greeting", ClientSetting{ "hello", 0, true, true } ) );
    EXPECT_EQ( Verified<ClientSettingMessageSigned>( settings.at( "Count" ) ),
               ClientSettingMessageSigned( "Count", ClientSetting{ "", 5, false, false } ) );
    auto const hub = m_service.GetHubSettingBlocksForTesting();
    EXPECT_EQ( hub.size(), hubCount );
    EXPECT_EQ( Verified<ClientSettingMessageSigned>( hub.at( "Count" ) ),
               Verified<ClientSettingMessageSigned>( settings.at( "Count" ) ) );

    // Nothing changed: nothing is signed and every block stays as it was.
    unsigned const hubHash = m_service.GetHubSettingsHashForTesting();
    EXPECT_EQ( PushAndLoad(), 0u );
    EXPECT_EQ( m_service.GetEventValueBlocksForTesting(), events );
    EXPECT_EQ( m_service.GetClientSettingBlocksForTesting(), settings );
    EXPECT_EQ( m_service.GetHubSettingBlocksForTesting(), hub );
    EXPECT_EQ( m_service.GetHubSettingsHashForTesting(), hubHash );

    // One event value: exactly its block.
    Run( "update sensors set weight = 5 where name = 'A'" );
    EXPECT_EQ( PushAndLoad(), 1u );
    auto const changed = m_service.GetEventValueBlocksForTesting();
    EXPECT_EQ( Verified<EventValueMessageSigned>( changed.at( SensorEvent( "A" ) ) ).value, 5.0 );
    EXPECT_EQ( changed.at( SensorEvent( "B" ) ), events.at( SensorEvent( "B" ) ) );

    // Only the override flag of a setting: its block and its hub copy.
    SetNumeric( "Count", 5, false, true );
    EXPECT_EQ( PushAndLoad(), 2u );
    EXPECT_TRUE( Verified<ClientSettingMessageSigned>( m_service.GetClientSettingBlocksForTesting().at( "Count" ) )
                     .override );
    EXPECT_TRUE( Verified<ClientSettingMessageSigned>( m_service.GetHubSettingBlocksForTesting().at( "Count" ) )
                     .override );
    EXPECT_EQ( m_service.GetClientSettingBlocksForTesting().at( "Greeting" ), settings.at( "Greeting" ) );

    // A setting gone: its blocks go, nothing is signed.
    Delete( "Greeting" );
    EXPECT_EQ( PushAndLoad(), 0u );
    EXPECT_EQ( m_service.GetClientSettingBlocksForTesting().count( "Greeting" ), 0u );
    EXPECT_EQ( m_service.GetHubSettingBlocksForTesting().count( "Greeting" ), 0u );
    EXPECT_EQ( m_service.GetHubSettingBlocksForTesting().size(), hubCount - 1 );
}

TEST_F( ValuesAndSettingsTest, DefaultControlsGiveNoThresholdBlockAndTheTunablesFollowTheServerSettings ) {
    UseDefaultControls();
    Run( "insert into sensors ( name, weight ) values ( 'A', 1 )" );
    SetNumeric( "RegistrationConnectionLimit", 7, true );
    SetNumeric( "MaxDeletedBlocks", 9, true );
    SetNumeric( "load_values_interval", 11, true );
    PushAndLoad();
    EXPECT_TRUE( m_service.GetValueThresholdBlockForTesting().Empty() );
    EXPECT_EQ( m_service.GetEventValueBlocksForTesting().size(), 1u );
    EXPECT_EQ( m_service.GetRegistrationConnectionLimitForTesting(), 7u );
    EXPECT_EQ( m_service.GetMaxDeletedBlocksForTesting(), 9u );
    EXPECT_EQ( m_service.GetLoadValuesIntervalForTesting(), 11u );
}

TEST_F( ValuesAndSettingsTest, HubSettingsDeriveZoneServerValuesAndCopyTheirOwnServerSettings ) {
    struct {
        char const* name;
        unsigned nodeCount;
        std::vector<std::pair<char const*, double>> server;
        std::vector<std::pair<char const*, unsigned>> expected;
        std::vector<char const*> absent;
    } const cases[] = {
        { "defaults", 10, {},
          { { "zs_global_node_count", 11 }, { "zs_sensor_ttl", 11 }, { "zs_question_initial_ttl", 11 },
            { "zs_max_registration_age_seconds", 480 }, { "zs_sensor_diff_history", 100 },
            { "zs_default_client_build_version", 1579 } },
          {} },
        { "many agents", 5000, {},
          { { "zs_sensor_ttl", 1000 }, { "zs_action_initial_ttl", 1000 },
            { "zs_string_retry_initial_ttl", 1000 } },
          {} },
        // A zero divisor counts as 1: 60 × (30 + 1 + 1).
        { "zero interval", 10, { { "hub_thread_interval", 0 } },
          { { "zs_max_registration_age_seconds", 1920 } }, {} },
        { "own values win", 10,
          { { "zs_sensor_ttl", 7 }, { "sensor_ttl", 9 }, { "zs_", 1 }, { "hub_", 1 }, { "zs_a", 1 },
            { "zs_ab", 3 }, { "hub_x", 4 } },
          { { "zs_sensor_ttl", 7 }, { "zs_ab", 3 }, { "hub_x", 4 } },
          { "zs_", "hub_", "zs_a", "sensor_ttl" } },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        m_service.SetEstimatedNodeCountForTesting( c.nodeCount );
        for ( auto const& [name, value] : c.server ) {
            SetNumeric( name, value, true );
        }
        PushAndLoad();
        ClientSettings const hub = m_service.GetHubSettingsForTesting();
        for ( auto const& [name, value] : c.expected ) {
            EXPECT_EQ( hub.GetNumericValue( name, 12345 ), value ) << name;
        }
        for ( char const* name : c.absent ) {
            EXPECT_EQ( hub.GetSettings().count( name ), 0u ) << name;
        }
        // Every hub setting has its signed block.
        auto const blocks = m_service.GetHubSettingBlocksForTesting();
        ASSERT_EQ( blocks.size(), hub.GetSettings().size() );
        EXPECT_EQ( Verified<ClientSettingMessageSigned>( blocks.at( "zs_global_node_count" ) ).numericValue,
                   c.nodeCount + 1 );
        for ( auto const& [name, value] : c.server ) {
            Delete( name );
        }
    }
}

TEST_F( ValuesAndSettingsTest, ContentKeysAreParsedOnceAndKeptWhenTheMarkerGoes ) {
    OwnedPrivateKey const first = NewTestKey();
    OwnedPrivateKey const second = NewTestKey();
    auto const der = []( PrivateKey const& key ) {
        return PublicDer( *Owned<PublicKey*, DisposeByDeleting>( key.NewPublicKey() ) );
    };
    auto const hex = [&der]( PrivateKey const& key ) {
        std::string const bytes = der( key );
        return HexEncode( Range<unsigned char const*>(
            reinterpret_cast<unsigned char const*>( bytes.data() ),
            reinterpret_cast<unsigned char const*>( bytes.data() ) + bytes.size() ) );
    };
    // Lower-case digits, as HexEncode writes them, read as their values.
    std::string upper = hex( *second );
    for ( char& c : upper ) {
        c = static_cast<char>( std::toupper( static_cast<unsigned char>( c ) ) );
    }
    std::string const text = "requireSignedContent;pubkey=" + hex( *first ) + ",pubkey=" + upper;
    SetText( "ContentSigningKeys", text, true );
    SetNumeric( "SignContentFlag", 1, true );
    PushAndLoad();
    SQLNetConfig::ContentKeysView const loaded = m_service.GetContentKeysForTesting();
    EXPECT_TRUE( loaded.required );
    EXPECT_TRUE( loaded.signContent );
    EXPECT_EQ( loaded.text, hex( *first ) + "," + upper );
    ASSERT_EQ( loaded.keys.size(), 2u );
    EXPECT_EQ( PublicDer( *loaded.keys[0] ), der( *first ) );
    EXPECT_EQ( PublicDer( *loaded.keys[1] ), der( *second ) );

    // The same text: the keys are not parsed again.
    PushAndLoad();
    EXPECT_EQ( m_service.GetContentKeysForTesting().keys, loaded.keys );

    // A key that cannot be made is left out and logged; the others are kept.
    SetText( "ContentSigningKeys", text + ",pubkey=00ff", true );
    {
        CapturedLog log;
        PushAndLoad();
        EXPECT_TRUE( log.Contains( "Unable to read public key for signed content. " ) ) << log.AllText();
    }
    ASSERT_EQ( m_service.GetContentKeysForTesting().keys.size(), 2u );
    std::vector<PublicKey const*> const reparsed = m_service.GetContentKeysForTesting().keys;

    // Without the marker nothing is required, and the keys stay.
    SetText( "ContentSigningKeys", "pubkey=" + hex( *first ), true );
    Delete( "SignContentFlag" );
    PushAndLoad();
    SQLNetConfig::ContentKeysView const unmarked = m_service.GetContentKeysForTesting();
    EXPECT_FALSE( unmarked.required );
    EXPECT_FALSE( unmarked.signContent );
    EXPECT_EQ( unmarked.keys, reparsed );
}

TEST_F( ValuesAndSettingsTest, TheDatabaseEpochHashIsTheExactTextsFnvHash ) {
    PushAndLoad();
    EXPECT_EQ( m_service.GetDatabaseEpochHashForTesting(), 0u );
    SetText( "DatabaseEpoch", "" );
    PushAndLoad();
    EXPECT_EQ( m_service.GetDatabaseEpochHashForTesting(), 0x84222325u );
    // The same hash an agent computes over its epoch text; case counts.
    SetText( "DatabaseEpoch", "a" );
    PushAndLoad();
    EXPECT_EQ( m_service.GetDatabaseEpochHashForTesting(), 0x8601ec8cu );
    SetText( "DatabaseEpoch", "A" );
    PushAndLoad();
    EXPECT_EQ( m_service.GetDatabaseEpochHashForTesting(), Fnv1aLow32( "A" ) );
    EXPECT_NE( Fnv1aLow32( "A" ), 0x8601ec8cu );
}

TEST_F( ValuesAndSettingsTest, TheDirtyFlagSeesAdditionsAndChangesOnceEachButNotRemovals ) {
    m_facade.PushControlMessages( false, m_stop );
    while ( m_service.GetSettingsDirtyFlag() ) {
    }
    SetText( "Greeting", "hello" );
    m_facade.PushControlMessages( false, m_stop );
    EXPECT_TRUE( m_service.GetSettingsDirtyFlag() );
    EXPECT_FALSE( m_service.GetSettingsDirtyFlag() );
    SetText( "Greeting", "bye" );
    Run( "insert into sensors ( name, weight ) values ( 'A', 1 )" );
    m_facade.PushControlMessages( false, m_stop );
    // One source per call.
    EXPECT_TRUE( m_service.GetSettingsDirtyFlag() );
    EXPECT_TRUE( m_service.GetSettingsDirtyFlag() );
    EXPECT_FALSE( m_service.GetSettingsDirtyFlag() );
    Delete( "Greeting" );
    m_facade.PushControlMessages( false, m_stop );
    EXPECT_FALSE( m_service.GetSettingsDirtyFlag() );
}

TEST_F( ValuesAndSettingsTest, ALoadEndedByAStopKeepsWhatItSignedAndPublishesNothingElse ) {
    SetNumeric( "value_system_threshold", 0.5, true );
    Run( "insert into sensors ( name, weight ) values ( 'A', 1 ), ( 'B', 2 ), ( 'C', 3 )" );
    SetText( "Greeting", "hello" );
    m_facade.PushControlMessages( false, m_stop );
    // The first check passes, then the first event value, then the stop.
    StopAfter stop( 2 );
    m_service.DoLoadValuesAndSettings( stop );
    EXPECT_EQ( m_service.GetSettingsSignatureCount(), 2u );
    EXPECT_EQ( m_service.GetEventValueBlocksForTesting().size(), 1u );
    EXPECT_TRUE( m_service.GetClientSettingBlocksForTesting().empty() );
    EXPECT_FALSE( m_service.AreValuesAndSettingsLoadedForTesting() );
    // Nothing to send before the first complete load.
    EXPECT_TRUE( Settings( Request( 1, 1, false ) ).empty() );
    EXPECT_TRUE( Values( Request( 1, 1, false ) ).empty() );
    // The next load keeps the threshold; the value system it is compared with was not replaced,
    // so every event value is signed, and the rest.
    m_service.DoLoadValuesAndSettings( m_stop );
    EXPECT_TRUE( m_service.AreValuesAndSettingsLoadedForTesting() );
    EXPECT_EQ( m_service.GetEventValueBlocksForTesting().size(), 3u );
    EXPECT_EQ( m_service.GetSettingsSignatureCount(),
               2u + 3 + 1 + m_service.GetHubSettingsForTesting().GetSettings().size() );
}

// ---- Replies.

TEST_F( ValuesAndSettingsTest, SettingsGoOnlyToAnAgentWhoseHashDiffersAndThenAllOfThem ) {
    {
        CapturedLog log;
        EXPECT_TRUE( Settings( Request( 1, 0, true ) ).empty() );
        EXPECT_TRUE( log.Contains( "agent: Skipped sending values and settings because not loaded." ) );
    }
    // Loaded but without settings: nothing whatever the hash.
    PushAndLoad();
    EXPECT_TRUE( Settings( Request( 1, 0, true ) ).empty() );

    SetText( "Greeting", "hello" );
    SetNumeric( "Count", 5, false, false );
    SetText( "ServerNameScript", "script" );
    PushAndLoad();
    ClientSettings all;
    m_facade.CopyClientSettings( all );
    std::map<std::string, ClientSetting> withoutScript = all.GetSettings();
    withoutScript.erase( "ServerNameScript" );
    struct {
        char const* name;
        unsigned hash;
        std::vector<std::string> sent;
    } const cases[] = {
        { "same settings", all.GetSettingsHash(), {} },
        { "differs only in the script", GetSettingsHash( withoutScript ), {} },
        { "differs", all.GetSettingsHash() + 1, { "Count", "Greeting", "ServerNameScript" } },
        { "has none", 0, { "Count", "Greeting", "ServerNameScript" } },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        CapturedLog log;
        std::vector<Bytes> const sent = Settings( Request( c.hash, 0, true ) );
        EXPECT_EQ( SentSettingNames( sent ), c.sent );
        EXPECT_TRUE( log.Contains( "agent: Send ClientSettings" ) );
        EXPECT_EQ( log.Contains( "agent: Send Init ClientSetting  Name=Count NumericValue=5 Override=false" ),
                   !c.sent.empty() );
        EXPECT_EQ( log.Contains( "agent: Send Init ClientSetting  Name=Greeting TextValue=hello Override=true" ),
                   !c.sent.empty() );
        for ( Bytes const& datagram : sent ) {
            EXPECT_EQ( DecodeSignedPair<ClientSettingMessageClear>( datagram ).first.ttl, 1u );
        }
    }

    // A stop after the first setting: true, and what was buffered is not sent.
    StopAfter stop( 0 );
    bool stopped = false;
    EXPECT_TRUE( Settings( Request( 0, 0, true ), &stop, &stopped ).empty() );
    EXPECT_TRUE( stopped );
}

TEST_F( ValuesAndSettingsTest, TheValueSystemSkipsZeroValuesAndSendsTheThresholdOnlyOnceSigned ) {
    UseDefaultControls();
    Run( "insert into sensors ( name, weight ) values ( 'A', 1.5 ), ( 'Zero', 0 ), ( 'B', -2 )" );
    PushAndLoad();
    ValueSystem values;
    m_facade.CopyValueSystem( values );
    EXPECT_EQ( values.EventValues().size(), 3u );
    // No threshold block before controls other than the defaults were loaded.
    std::vector<Bytes> sent = Values( Request( 0, values.GetValueSystemHash() + 1, false ) );
    ASSERT_EQ( KindsOf( sent ), ( std::vector<std::string>{ "Signed:EventValue", "Signed:EventValue" } ) );
    std::map<EventID, double> received;
    for ( Bytes const& datagram : sent ) {
        EXPECT_EQ( DecodeSignedPair<EventValueMessageClear>( datagram ).first.clearNumber, 1u );
        EventValueMessageSigned const value =
            VerifiedPair<EventValueMessageClear, EventValueMessageSigned>( datagram );
        received[value.event] = value.value;
    }
    EXPECT_EQ( received, ( std::map<EventID, double>{ { SensorEvent( "A" ), 1.5 }, { SensorEvent( "B" ), -2 } } ) );

    SetNumeric( "value_system_threshold", 0.25, true );
    PushAndLoad();
    m_facade.CopyValueSystem( values );
    {
        CapturedLog log;
        sent = Values( Request( 0, 0, false ) );
        EXPECT_TRUE( log.Contains( "agent: Send Init value threshold." ) );
    }
    ASSERT_EQ( KindsOf( sent ), ( std::vector<std::string>{ "Signed:ValueThreshold", "Signed:EventValue",
                                                            "Signed:EventValue" } ) );
    EXPECT_EQ( ( VerifiedPair<ValueThresholdMessageClear, ValueThresholdMessageSigned>( sent[0] ).controls ),
               values.GetVolumeControls() );
    // The agent's hash matches: nothing.
    EXPECT_TRUE( Values( Request( 0, values.GetValueSystemHash(), false ) ).empty() );

    // A stop during the event values: true, nothing of the buffer sent.
    StopAfter stop( 1 );
    bool stopped = false;
    EXPECT_TRUE( Values( Request( 0, 0, false ), &stop, &stopped ).empty() );
    EXPECT_TRUE( stopped );
}

TEST_F( ValuesAndSettingsTest, AStartUpRegistrationGetsTheValueSystemAndSettingsBeforeItsPeers ) {
    SetNumeric( "value_system_threshold", 0.25, true );
    Run( "insert into sensors ( name, weight ) values ( 'A', 1.5 )" );
    SetText( "Greeting", "hello" );
    PushAndLoad();
    std::size_t chunks = 0;
    auto const registration = [this, &chunks]( bool reRegistration, unsigned settingsHash ) {
        RequestNetConfigMessage const request = Request( settingsHash, 0, reRegistration );
        ReplyEndpoint endpoint( ClientAddress( request.address, request.address ) );
        m_service.RequestNetConfigHandler( request, endpoint, nullptr );
        chunks = endpoint.Chunks().size();
        return KindsOf( endpoint.Datagrams() );
    };
    // With packet consolidation off every message still goes, as a send of its own.
    for ( bool const off : { false, true } ) {
        SCOPED_TRACE( off ? "consolidation off" : "consolidation on" );
        m_networkConfig.disablePacketConsolidationFlag.Set( off );
        EXPECT_EQ( registration( false, 0 ),
                   ( std::vector<std::string>{ "Signed:ValueThreshold", "Signed:EventValue",
                                               "Signed:Setting", "AddNetConfig", "EndNetConfig" } ) );
        // On: the value system, the settings and the peer list, one send each.
        EXPECT_EQ( chunks, off ? 5u : 3u );
    }
    m_networkConfig.disablePacketConsolidationFlag.Set( false );
    // A periodic registration gets no value system, and settings only when they differ.
    EXPECT_EQ( registration( true, 0 ),
               ( std::vector<std::string>{ "Signed:Setting", "AddNetConfig", "EndNetConfig" } ) );
    ClientSettings all;
    m_facade.CopyClientSettings( all );
    EXPECT_EQ( registration( true, all.GetSettingsHash() ),
               ( std::vector<std::string>{ "AddNetConfig", "EndNetConfig" } ) );
}
