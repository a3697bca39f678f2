// StringRefreshTest.cpp - the answer string store loading sensors, columns, temporary sensors and
// its settings from a real database, the caps it derives, a bad error pattern skipped, failed
// refreshes, and the flush and swap with its collision questions.

#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/TempFiles.h"
#include "Logging/MemoryStatistics.h"
#include "Logging/ServerDiagnostics.h"
#include "Network/Linux/SocketCalls.h"
#include "Network/StreamMessageEndpoint.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace {

unsigned Hash( std::string const& text ) {
    return HashedString::Hash( text );
}

std::string Value( ServerDiagnosticData const& data, std::string const& key ) {
    auto const found = data.GetValues().find( key );
    return found == data.GetValues().end() ? "(none)" : found->second.first;
}

// 24 GiB of 4 KiB pages, or a failure.
long TwentyFourGiB( int name ) {
    return name == _SC_PAGESIZE ? 4096 : 24L * 1024 * 1024 * 1024 / 4096;
}

long NoMemorySize( int ) {
    errno = EINVAL;
    return -1;
}

class RecordingResolver : public HashCollisionResolver {
public:
    void DoResolveHashCollisions( unsigned what,
                                  PerSensorStringCache&,
                                  std::map<unsigned, std::set<unsigned>>& collisions ) override {
        resolved[what] = collisions;
        collisions.clear();
    }

    void CheckCollisionQuestionResults( unsigned what,
                                        PerSensorStringCache&,
                                        std::set<unsigned>& questionIds ) override {
        checked[what] = questionIds;
    }

    std::map<unsigned, std::map<unsigned, std::set<unsigned>>> resolved;
    std::map<unsigned, std::set<unsigned>> checked;
};

}  // namespace

class StringRefreshTest : public ServerFacadeTest {
protected:
    StringRefreshTest()
        : m_diagnostics( m_clock, m_threads, m_appConfig, 0 ),
          m_factory( m_network, m_clock, m_threads, m_stop ) {}

    ~StringRefreshTest() override { SetSysconfForTesting( nullptr ); }

    SQLStringHashes& Make() {
        m_store.emplace( m_clock, m_threads, m_network, m_pool, m_folder.GetPath().string(), m_stop,
                         m_diagnostics, m_factory );
        return *m_store;
    }

    void SetText( std::string const& name, std::string const& value ) {
        m_settings.SetSetting( SystemSetting::TextSetting( name, value, Potential<std::string>() ),
                               0, false );
    }

    // Loads again whatever the time of the last load.
    void Refresh() { m_store->ForceRefreshStrings( m_clock, m_stop ); }

    PerSensorStringCache::Settings CacheSettings( std::string const& name ) {
        return m_store->FindStringCache( Hash( name ) )->GetSettingsForTesting();
    }

    ServerDiagnosticData Diagnostics() {
        ServerDiagnosticData data( "Strings", 40 );
        m_store->GetDiagnostics( data );
        return data;
    }

    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ConnectionFactory m_factory;
    ScopedTempDir m_folder;
    std::optional<SQLStringHashes> m_store;
};

TEST_F( StringRefreshTest, SensorsColumnsAndTempSensorsAreLoadedWithTheirVisibilityAndCaches ) {
    Run(
        "insert into sensors ( name, hidden_flag, exclude_from_parse, deleted_flag, delimiter ) "
        "values "
        "( 'OS Name', false, false, 0, null ), ( 'Hidden One', true, false, 0, null ), "
        "( 'Excluded', false, true, 0, null ), ( 'Manual Group Membership', true, true, 0, null ), "
        "( 'Gone', false, false, 1, null ), ( 'Multi &amp; Col', false, false, 0, '&lt;|&gt;' );"
        "insert into subcolumns ( name, column_index, result_type ) values ( 'Second', 1, 3 ), "
        "( 'First', 0, 1 );"
        "insert into sensors_subcolumns select s.id, sc.id from sensors s, subcolumns sc "
        "where s.name = 'Multi &amp; Col';"
        "insert into questions ( expiration ) values ( korvel.getutcdate() + interval '1 hour' );"
        "insert into groups ( name ) values ( 'Servers' );"
        "insert into temp_sensors ( source_id, display_name ) select id, null from sensors "
        "where name = 'OS Name';"
        "insert into temp_sensors ( source_id, display_name ) select id, 'Shown' from sensors "
        "where name = 'Multi &amp; Col';"
        "insert into temp_sensors ( source_id ) select id from sensors where name = 'OS Name';"
        "insert into questions_temp_sensors values ( 1, 1 );"
        "insert into groups_temp_sensors ( group_id, temp_sensor_id ) values ( 1, 2 );" );
    CapturedLog log;
    SQLStringHashes& store = Make();

    EXPECT_EQ( store.GetNameStringCount(), 5u );
    EXPECT_EQ( store.GetNameStringIDFromHash( Hash( "Gone" ) ), 0xFFFFFFFFu );

    struct {
        char const* name;
        bool visible, parseable;
    } const sensors[] = {
        { "OS Name", true, true },
        { "Hidden One", false, false },
        { "Excluded", true, false },
        // Hidden and excluded, yet both.
        { "Manual Group Membership", true, true },
        { "Multi & Col", true, true },
    };

    for ( auto const& s : sensors ) {
        SCOPED_TRACE( s.name );
        unsigned const id = store.GetNameStringIDFromHash( Hash( s.name ) );
        ASSERT_LT( id, 5u );
        EXPECT_EQ( store.GetNameStringByID( id ), s.name );
        EXPECT_EQ( store.IsWhatHashVisible( Hash( s.name ) ), s.visible );
        EXPECT_EQ( store.IsWhatHashParseable( Hash( s.name ) ), s.parseable );
        EXPECT_TRUE( store.WhatHashExists( Hash( s.name ) ) );
    }
    SensorNameData const multi =
        store.GetNameDataByID( store.GetNameStringIDFromHash( Hash( "Multi & Col" ) ) );
    EXPECT_EQ( multi.delimiter, "<|>" );
    ASSERT_EQ( multi.subcolumns.size(), 2u );
    EXPECT_EQ( multi.subcolumns[0].name, "First" );
    EXPECT_EQ( multi.subcolumns[1].value_type, QueryMessage::FilterOperation::NumericDecimal );
    EXPECT_TRUE( log.Contains(
        "Adding SensorNameData subcolumn to SQLStringHashes: Multi & Col ( Second ) " ) );

    // The unused third temporary sensor is not loaded.
    EXPECT_EQ( store.GetTempSensorIDFromHash( Hash( "tempsensor_3" ) ), 0xFFFFFFFFu );
    SensorNameData const plain =
        store.GetTempSensorDataByID( store.GetTempSensorIDFromHash( Hash( "tempsensor_1" ) ) );
    EXPECT_EQ( plain.display_name, "" );
    EXPECT_EQ( plain.parameter_definition, "" );
    SensorNameData const shown =
        store.GetTempSensorDataByID( store.GetTempSensorIDFromHash( Hash( "tempsensor_2" ) ) );
    EXPECT_EQ( shown.display_name, "Shown" );
    EXPECT_EQ( shown.delimiter, "<|>" );
    EXPECT_EQ( shown.subcolumns.size(), 2u );
    EXPECT_TRUE( store.WhatHashExists( Hash( "tempsensor_2" ) ) );

    unsigned const allNames = store.GetAllNameStringHash();
    Run( "update sensors set exclude_from_parse = true where name = 'OS Name'" );
    Refresh();
    EXPECT_NE( store.GetAllNameStringHash(), allNames );
    EXPECT_FALSE( store.IsWhatHashParseable( Hash( "OS Name" ) ) );
}

TEST_F( StringRefreshTest, ActionTempSensorsAreLimitedToActiveActionsOnlyWhenAsked ) {
    Run( "insert into sensors ( name ) values ( 'Base' );"
         "insert into actions ( expiration ) values ( korvel.getutcdate() - interval '1 hour' ), "
         "( korvel.getutcdate() + interval '1 hour' );"
         "insert into temp_sensors ( source_id ) values ( 1 ), ( 1 );"
         "insert into actions_temp_sensors values ( 1, 1 ), ( 2, 2 );" );
    SQLStringHashes& store = Make();
    EXPECT_NE( store.GetTempSensorIDFromHash( Hash( "tempsensor_1" ) ), 0xFFFFFFFFu );
    EXPECT_NE( store.GetTempSensorIDFromHash( Hash( "tempsensor_2" ) ), 0xFFFFFFFFu );
    SetNumber( "only_active_action_temp_sensors", 1 );
    Refresh();
    EXPECT_EQ( store.GetTempSensorIDFromHash( Hash( "tempsensor_1" ) ), 0xFFFFFFFFu );
    EXPECT_NE( store.GetTempSensorIDFromHash( Hash( "tempsensor_2" ) ), 0xFFFFFFFFu );
}

TEST_F( StringRefreshTest, CapsComeFromSettingsOrAThirdOfTheMachinesMemory ) {
    Run( "insert into sensors ( name ) values ( 'Any' )" );

    struct {
        char const* what;
        long ( *sysconf )( int );
        bool capsOff;
        char const* memoryCap;
        char const* stringCap;
        unsigned perSensor;
        char const* threshold;
    } const cases[] = {
        // Written back, so later loads read it as a setting.
        { "24 GiB", TwentyFourGiB, false, "8192", "8388608", 4194304, "90" },
        { "memory unknown", NoMemorySize, false, "0", "0", 0, "90" },
        { "caps off", TwentyFourGiB, true, "0", "0", 0, "100" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        m_settings.ResetCache();
        SetSysconfForTesting( c.sysconf );
        if ( c.capsOff ) {
            SetNumber( "enable_string_cap", 0 );
        }
        CapturedLog log;
        Make();
        ServerDiagnosticData const data = Diagnostics();
        EXPECT_EQ( Value( data, "Total String Memory Cap (in MB)" ), c.memoryCap );
        EXPECT_EQ( Value( data, "Total String Cap" ), c.stringCap );
        EXPECT_EQ( Value( data, "Cleaning Threshold Percentage" ), c.threshold );
        EXPECT_EQ( CacheSettings( "Any" ).maxStrings, c.perSensor );
        EXPECT_EQ( log.Contains( "Failed to get system memory size: " ),
                   c.sysconf == NoMemorySize );
        bool const written = m_settings.ExistsSetting( "max_strings_total_mb", true, false );
        EXPECT_EQ( written, c.perSensor != 0 );
        if ( written ) {
            SystemSetting const setting = m_settings.GetSetting( "max_strings_total_mb", true );
            EXPECT_EQ( setting.GetNumber( 0 ), 8192 );
            EXPECT_TRUE( setting.hidden_flag );
            EXPECT_TRUE( setting.public_read_flag );
        }
    }
}

TEST_F( StringRefreshTest, UnloadMinutesWinOverTheIdleInterval ) {
    Run( "insert into sensors ( name ) values ( 'Any' )" );
    SetNumber( "string_cache_unload_after_idle_interval", 5 );
    Make();
    EXPECT_EQ( CacheSettings( "Any" ).unloadAfterIdleSeconds, 5u );
    SetNumber( "unload_strings_after_minutes", 30 );
    Refresh();
    EXPECT_EQ( CacheSettings( "Any" ).unloadAfterIdleSeconds, 1800u );
}

TEST_F( StringRefreshTest, APatternThatDoesNotCompileIsSkippedAndTheRestOfTheRefreshApplies ) {
    Run( "insert into sensors ( name ) values ( 'Any' )" );
    SetText( "error_string_regex_1", "(unclosed" );
    SetText( "error_string_regex_2", "access.*denied" );
    SetText( "error_string_prefix_1", "" );
    SetText( "error_string_prefix_2", "Oops" );
    CapturedLog log;
    SQLStringHashes& store = Make();
    bool logged = false;
    for ( CapturedStatement const& statement : log.Statements() ) {
        logged = logged || ( statement.level == 0 &&
                             statement.text.find( "error_string_regex_1 that does not compile" ) !=
                                 std::string::npos );
    }
    EXPECT_TRUE( logged );
    EXPECT_EQ( store.GetNameStringCount(), 1u );
    for ( char const* text : { "Access is denied", "Oops: no" } ) {
        StringRow row;
        row.text = text;
        store.CheckForError( row );
        EXPECT_TRUE( row.isError ) << text;
    }
    EXPECT_FALSE( log.Contains( "Caught Exception refreshing SQLStringHashes" ) );
}

TEST_F( StringRefreshTest, RefreshesWithinTheIntervalAreSkipped ) {
    SetNumber( "string_cache_refresh_interval", 1 );
    SQLStringHashes& store = Make();
    Run( "insert into sensors ( name ) values ( 'Later' )" );
    store.RefreshStrings( m_clock.NowMonotonic() + TimeDifference( 0.5 ), m_stop );
    EXPECT_EQ( store.GetNameStringCount(), 0u );
    store.RefreshStrings( m_clock.NowMonotonic() + TimeDifference( 1.5 ), m_stop );
    EXPECT_EQ( store.GetNameStringCount(), 1u );
}

TEST_F( StringRefreshTest, AFailedRefreshKeepsTheTablesAndTheCapsStillHold ) {
    Run( "insert into sensors ( name ) values ( 'Any' )" );
    SetNumber( "max_strings_total", 2 );
    SQLStringHashes& store = Make();
    Run( "alter table sensors rename to sensors_gone" );
    CapturedLog log;
    m_clock.SleepFor( TimeDifference( 20.0 ) );
    store.RunStringRefresh( m_stop );
    EXPECT_TRUE( log.Contains( "SQL Exception: " ) );
    EXPECT_TRUE( log.Contains( "Caught Exception refreshing SQLStringHashes: " ) );
    EXPECT_EQ( store.GetNameStringCount(), 1u );

    EmptyMessageEndpoint agent( Posix::MakeIP4SocketAddress( 127, 0, 0, 3, 1 ) );
    for ( int i = 0; i < 5; ++i ) {
        std::string const text = "text " + std::to_string( i );
        store.StringHashHandler(
            StringHashMessage( Hash( text ), text, 0, Hash( "Any" ), 0, true, false ), agent,
            nullptr );
    }
    // The sensor's own cap, half the total by default, holds first.
    EXPECT_EQ( store.GetStringCountByHash( Hash( "Any" ) ), 2u );
    EXPECT_TRUE( log.Contains( "String Message DROPPED!  PerSensor maxStrings exceeded: total=2 max=1" ) );
}

TEST_F( StringRefreshTest, FlushAndSwapAsksAboutUnresolvedCollisionsAndExpiresOldQuestions ) {
    Run( "insert into sensors ( name ) values ( 'Any' )" );
    SetNumber( "enable_collision_questions", 1 );
    SQLStringHashes& store = Make();
    RecordingResolver resolver;
    store.SetHashCollisionResolver( &resolver );
    unsigned const what = Hash( "Any" );
    PerSensorStringCache& cache = *store.FindStringCache( what );
    StringRow row;
    row.text = "first";
    row.how = 7;
    cache.AddString( row );
    cache.DoFlushAndSwap();
    cache.SetHashCollisionString( 7, "second", false );
    // Computer 5 is not known to have either text: it is asked about.
    EXPECT_EQ( store.GetStringByWhatHow( EventID{ what, 7 }, 5 ), "[hash collision detected]" );
    // The first flush to see the collision starts its pause; the last one is long after it.
    store.FlushAndSwap( m_stop );
    EXPECT_TRUE( resolver.resolved.empty() );

    store.AddCollisionQuestion( what, 100, m_clock.NowMonotonic() );
    m_clock.SleepFor( TimeDifference( 1.0 ) );
    store.AddCollisionQuestion( what, 101, m_clock.NowMonotonic() );
    m_clock.SleepFor( TimeDifference( 899.0 ) );
    store.FlushAndSwap( m_stop );

    EXPECT_EQ( resolver.resolved[what],
               ( std::map<unsigned, std::set<unsigned>>{ { 7, { 5 } } } ) );
    EXPECT_EQ( resolver.checked[what], ( std::set<unsigned>{ 100, 101 } ) );
    // 900 seconds old is expired, 899 is not.
    EXPECT_FALSE( store.IsCollisionQuestionActive( 100 ) );
    EXPECT_TRUE( store.IsCollisionQuestionActive( 101 ) );
    EXPECT_EQ( store.GetActiveCollisionQuestions(), 1u );
}
