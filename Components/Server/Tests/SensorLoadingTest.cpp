// SensorLoadingTest.cpp - sensors loaded from a real database: regular and temporary rows and
// their parameters, the statements' forms, content signing written back one call per token,
// verification with real keys, the settings and the change detector.

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "SQLAccess/SACommand.h"
#include "Server/Tests/SensorServiceFixture.h"
#include "TestSupport/CapturedLog.h"

class SensorLoadingTest : public SensorServiceTest {
protected:
    void Load() { m_service.DoLoadSensors( m_stop ); }

    SensorEvaluationData const* Find( std::string const& name ) {
        auto const found = m_service.m_sensorDefinitions.find( NameHash( name ) );
        return found == m_service.m_sensorDefinitions.end() ? nullptr : &found->second;
    }

    std::set<std::string> LoadedNames() {
        std::set<std::string> names;
        for ( auto const& entry : m_service.m_sensorDefinitions ) {
            names.insert( entry.second.name );
        }
        return names;
    }

    // A question and an action that are no longer active (id 1) and one of each that is (id 2).
    void AddActiveContent() {
        Run( "insert into questions ( id, expiration ) values ( 1, getutcdate() - interval '1 day' ), "
             "( 2, getutcdate() + interval '1 day' );"
             "insert into actions ( id, expiration ) values ( 1, getutcdate() - interval '1 day' ), "
             "( 2, getutcdate() + interval '1 day' );" );
    }
};

TEST_F( SensorLoadingTest, RegularRowsBecomeDefinitions ) {
    Run( "insert into sensors ( name, query, type, result_type, seconds, seconds_never_flag, "
         "qseconds, event_flag, ignore_case_flag, weight, keep_duplicates_flag ) values "
         "( 'Disk &amp; Usage', E' \\t df -h &lt;x&gt; \\n', 1, 3, 600, 0, 900, 1, true, 2.5, 1 ), "
         "( 'Raw &lt;3&gt; ', '  echo &amp;  ', 3, 1, 60, 1, 30, 0, false, 0, 0 ), "
         "( '', 'echo', 1, 1, 60, 0, 0, 0, false, 0, 0 ), "
         "( 'No Query', '', 1, 1, 60, 0, 0, 0, false, 0, 0 );"
         "insert into sensors ( name, query, deleted_flag ) values ( 'Deleted', 'echo', 1 );"
         "select insert_sensor_signature( 1, 'AB12' ); select insert_sensor_signature( 1, 'CD34' );" );
    CapturedLog log;
    m_service.RunLoadSensors( m_stop );
    EXPECT_TRUE( log.Contains( "Error in sensor data: empty name column" ) );
    EXPECT_TRUE( log.Contains( "Error in sensor data: empty query column" ) );
    ASSERT_TRUE( m_service.AreSensorsLoadedForTesting() );
    EXPECT_EQ( LoadedNames(), ( std::set<std::string>{ "Disk & Usage", "Raw <3> " } ) );

    struct {
        char const* name;
        char const* query;
        double period;
        unsigned type;
        unsigned resultType;
        unsigned flags;  // event, ignore case, -, keep duplicates
        double weight;
        double maxAge;
        char const* token;
    } const cases[] = {
        { "Disk & Usage", "df -h <x>", 600, 1, 3, 11, 2.5, 900, "CD34" },
        // Type 3 keeps its query exactly; seconds_never_flag makes the period 0.
        { "Raw <3> ", "  echo &amp;  ", 0, 3, 1, 0, 0, 30, "" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        SensorEvaluationData const* sensor = Find( c.name );
        ASSERT_NE( sensor, nullptr );
        EXPECT_EQ( sensor->query, c.query );
        EXPECT_EQ( sensor->period, TimeDifference( c.period ) );
        EXPECT_EQ( sensor->type, c.type );
        EXPECT_EQ( sensor->result_type, c.resultType );
        EXPECT_EQ( sensor->FlagsWord(), c.flags );
        EXPECT_EQ( sensor->weight, c.weight );
        EXPECT_EQ( sensor->token, c.token );
        EXPECT_EQ( sensor->source_id, 0u );
        EXPECT_EQ( sensor->content_hash, CalculateContentHash( *sensor ) );
        EXPECT_EQ( m_service.m_sensorMaxAges.at( sensor->what_hash ), TimeDifference( c.maxAge ) );
        EXPECT_EQ( m_service.m_sensorBlocks.count( sensor->what_hash ), 1u );
    }
}

TEST_F( SensorLoadingTest, TemporarySensorsOfActiveContentInBothStatementForms ) {
    // A source whose name hash is above 2^31, so that a weight that took it through a signed
    // type would show.
    std::string source;
    unsigned n = 0;
    do {
        source = "Files " + std::to_string( ++n );
    } while ( NameHash( source ) < 0x80000000u );
    unsigned const sourceHash = NameHash( source );
    AddActiveContent();
    Run( "insert into sensors ( id, name, query, type, keep_duplicates_flag ) values ( 1, '" +
         source + "', 'ls ||dir||', 1, 1 );"
         "insert into sensors ( id, name, query, deleted_flag ) values ( 2, 'Gone', 'x', 1 );"
         "insert into temp_sensors ( id, source_id, query, type, result_type, seconds, qseconds, "
         "ignore_case_flag, display_name ) values "
         "( 1, 1, 'ls /tmp', 1, 2, 120, 45, true, null ), ( 2, 1, 'ls /var', 1, 2, 120, 45, true, null ), "
         "( 3, 1, 'ls /a', 1, 2, 120, 45, false, null ), "
         "( 4, 1, 'ls /b', 6, 2, 120, 45, false, 'Linux:Files(/b)' ), "
         "( 5, 1, 'ls /c', 1, 2, 120, 45, false, 'Linux:Other' ), ( 6, 2, 'x', 1, 2, 120, 45, false, null ), "
         "( 7, 1, 'ls /d', 1, 2, 120, 45, false, null ), ( 8, 1, 'ls /e', 1, 2, 120, 45, false, null ), "
         "( 9, 1, 'ls /f', 1, 2, 120, 45, false, null ), ( 10, 1, 'ls /g', 1, 2, 120, 45, false, null );"
         "insert into questions_temp_sensors values ( 2, 1 ), ( 1, 2 ), ( 2, 4 ), ( 2, 5 ), ( 2, 6 );"
         "insert into actions_temp_sensors values ( 1, 3 );"
         "insert into groups ( id, name ) values ( 1, 'G' ), ( 2, '' );"
         "insert into groups_temp_sensors ( group_id, temp_sensor_id ) values ( 1, 7 ), ( 2, 8 );"
         "insert into saved_questions ( id, deleted_flag ) values ( 1, 1 ), ( 2, 0 );"
         "insert into saved_questions_temp_sensors values ( 1, 9 ), ( 2, 10 );"
         "insert into tempsensor_parameter_values ( tempsensor_id, name, value ) values "
         "( 1, '||dir||', '/tmp' ), ( 2, '||dir||', '/var' ), ( 1, '||x||', 'y' );" );
    std::set<std::string> const always = { source,          "tempsensor_1", "Linux:Files(/b)",
                                           "tempsensor_5",  "tempsensor_7", "tempsensor_10" };
    struct {
        char const* what;
        double onlyActiveActions;
        double useOldTempSensors;
        double forcePeriodToZero;
        bool withExpiredAction;
    } const cases[] = {
        { "every action", 0, 0, 0, true },
        { "active actions only", 1, 0, 0, false },
        { "old temp sensors", 0, 1, 0, true },
        { "period forced to zero", 0, 0, 1, true },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        SetNumber( "only_active_action_temp_sensors", c.onlyActiveActions );
        SetNumber( "use_old_temp_sensors", c.useOldTempSensors );
        SetNumber( "force_temp_sensor_period_to_zero", c.forcePeriodToZero );
        Load();
        std::set<std::string> expected = always;
        if ( c.withExpiredAction ) {
            expected.insert( "tempsensor_3" );
        }
        EXPECT_EQ( LoadedNames(), expected );

        SensorEvaluationData const* temp = Find( "tempsensor_1" );
        ASSERT_NE( temp, nullptr );
        EXPECT_EQ( temp->query, "ls /tmp" );
        EXPECT_EQ( temp->result_type, 2u );
        // Its own ignore-case flag, its source's keep-duplicates flag, never an event.
        EXPECT_EQ( temp->FlagsWord(), 10u );
        EXPECT_EQ( temp->period, TimeDifference( c.forcePeriodToZero != 0 ? 0 : 120 ) );
        EXPECT_EQ( temp->source_id, 1u );
        unsigned const expectedSource = c.useOldTempSensors != 0 ? 0 : sourceHash;
        EXPECT_EQ( temp->source_what_hash, expectedSource );
        EXPECT_EQ( temp->weight, double( expectedSource ) );
        EXPECT_EQ( temp->IsTempSensor(), c.useOldTempSensors == 0 );
        EXPECT_EQ( temp->content_hash, CalculateContentHash( *temp ) );
        EXPECT_EQ( temp->parameters, ( std::vector<SensorParameterValue>{ { "||dir||", "/tmp" },
                                                                         { "||x||", "y" } } ) );
        EXPECT_EQ( m_service.m_sensorMaxAges.at( temp->what_hash ), TimeDifference( 45 ) );
        EXPECT_EQ( m_service.m_useOldTempSensors.Get(), c.useOldTempSensors != 0 ? 1u : 0u );
    }
}

TEST_F( SensorLoadingTest, SigningWritesOneCallPerNewTokenAndTheNextLoadSignsNothing ) {
    AddActiveContent();
    Run( "insert into sensors ( id, name, query, type ) values ( 1, 'A', 'echo a', 1 ), "
         "( 2, 'B', 'echo b', 1 ), ( 3, 'C', 'echo c', 1 );"
         "select insert_sensor_signature( 2, 'AB' );"
         "insert into temp_sensors ( id, source_id, query, type ) values ( 1, 1, 'echo a', 1 );"
         "insert into questions_temp_sensors values ( 2, 1 );" );
    SetContentSigning( true, false );
    Load();
    EXPECT_EQ( RowsFromOutside( "select ss.sensor_id || ' ' || s.token from korvel.signatures s, "
                                "korvel.sensors_signatures ss where s.id = ss.signature_id "
                                "order by s.id" )
                   .size(),
               3u );
    for ( char const* name : { "A", "C" } ) {
        SCOPED_TRACE( name );
        SensorEvaluationData sensor = *Find( name );
        EXPECT_EQ( RowsFromOutside( std::string( "select s.token from korvel.signatures s, "
                                                 "korvel.sensors_signatures ss, korvel.sensors x "
                                                 "where s.id = ss.signature_id and x.id = "
                                                 "ss.sensor_id and x.name = '" ) +
                                    name + "'" ),
                   std::vector<std::string>{ sensor.token } );
        EXPECT_TRUE( sensor.VerifySignature( *m_contentPublicKey ) );
    }
    EXPECT_EQ( Find( "B" )->token, "AB" );
    EXPECT_EQ( Find( "tempsensor_1" )->token, "" );
    unsigned const firstSigned = m_service.GetSensorBlocksSignedForTesting();
    EXPECT_EQ( firstSigned, 4u + 3u + 1u );

    Load();
    EXPECT_EQ( RowsFromOutside( "select id from korvel.signatures" ).size(), 3u );
    EXPECT_EQ( m_service.GetSensorBlocksSignedForTesting(), 0u );
}

TEST_F( SensorLoadingTest, VerificationDropsWhatDoesNotVerifyButServesBuiltIns ) {
    AddActiveContent();
    Run( "insert into sensors ( id, name, query, type ) values ( 1, 'Good', 'ls ||dir||', 1 ), "
         "( 2, 'Bad', 'echo bad', 1 ), ( 3, 'Computer Name', 'hostname', 1 ), "
         "( 4, 'Disk Usage', 'df ||p||', 1 ), ( 5, 'Linux:Disk Usage', 'df -k ||p||', 6 ), "
         "( 6, 'Lonely', 'echo ||p||', 1 ), ( 7, 'Empty', '', 1 );"
         "select insert_sensor_signature( 2, 'ABCD' ); select insert_sensor_signature( 3, 'ABCD' );"
         "insert into temp_sensors ( id, source_id, query, type, display_name ) values "
         "( 1, 1, 'ls /tmp', 1, null ), ( 2, 1, 'rm -rf /', 1, null ), "
         "( 3, 4, 'df -k /', 6, 'Linux:Disk Usage(/)' ), ( 4, 6, 'echo x', 6, 'Linux:Lonely(x)' ), "
         "( 5, 2, 'echo bad', 1, null ), ( 6, 7, 'x', 1, null );"
         "insert into questions_temp_sensors values ( 2, 1 ), ( 2, 2 ), ( 2, 3 ), ( 2, 4 ), "
         "( 2, 5 ), ( 2, 6 );"
         "insert into tempsensor_parameter_values ( tempsensor_id, name, value ) values "
         "( 1, '||dir||', '/tmp' ), ( 2, '||dir||', '/tmp' ), ( 3, '||p||', '/' ), "
         "( 4, '||p||', 'x' );" );
    SetContentSigning( true, true );
    CapturedLog log;
    Load();
    EXPECT_EQ( LoadedNames(),
               ( std::set<std::string>{ "Good", "Computer Name", "Disk Usage", "Linux:Disk Usage",
                                        "Lonely", "tempsensor_1", "Linux:Disk Usage(/)" } ) );
    EXPECT_TRUE( log.Contains( "Failed to verify sensor: sigstring: echo bad**Bad" ) );
    EXPECT_TRUE( log.Contains( "Failed to verify parametrized sensor, no Linux source sensor found." ) );
    EXPECT_TRUE( log.Contains( "Failed to verify parametrized sensor, no source sensor found." ) );
    EXPECT_TRUE( log.Contains( "Failed to verify parametrized sensor." ) );
    // What verification dropped keeps its max age.
    EXPECT_EQ( m_service.m_sensorMaxAges.count( NameHash( "Bad" ) ), 1u );

    // Nothing signs new sensors any more: an unsigned one is not served.
    SetContentSigning( false, true );
    Run( "insert into sensors ( id, name, query, type ) values ( 8, 'Unsigned', 'echo', 1 )" );
    Load();
    EXPECT_EQ( Find( "Unsigned" ), nullptr );
    EXPECT_NE( Find( "Good" ), nullptr );
}

TEST_F( SensorLoadingTest, SettingsReachTheServiceWithTheConnectionLimitBounded ) {
    Run( "insert into sensors ( name, query ) values ( 'A', 'echo' )" );
    struct {
        std::vector<std::pair<char const*, double>> settings;
        char const* connectionLimit;  // of a capacity of 800
        unsigned maxDiffTries;
        unsigned subHashLimit;
        unsigned diffSizeLimit;
        unsigned useOldTempSensors;
    } const cases[] = {
        { {}, "200", 1, 16384, 500, 0 },
        { { { "sensor_connection_limit", 1000 } }, "600", 1, 16384, 500, 0 },
        { { { "sensor_connection_limit", 500 },
            { "sensor_max_diff_tries", 3 },
            { "sensor_sub_hash_limit", 64 },
            { "sensor_diff_size_limit", 7 },
            { "use_old_temp_sensors", 5 } },
          "500", 3, 64, 7, 1 },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.connectionLimit );
        for ( auto const& [name, value] : c.settings ) {
            SetNumber( name, value );
        }
        Load();
        ServerDiagnosticData data( "Data Interface", 39 );
        m_service.GetDiagnostics( data );
        EXPECT_EQ( data.GetValues().at( "Sensor Connection Limit" ).first, c.connectionLimit );
        EXPECT_EQ( m_service.m_sensorMaxDiffTries.Get(), c.maxDiffTries );
        EXPECT_EQ( m_service.m_sensorSubHashLimit.Get(), c.subHashLimit );
        EXPECT_EQ( m_service.m_sensorDiffSizeLimit.Get(), c.diffSizeLimit );
        EXPECT_EQ( m_service.m_useOldTempSensors.Get(), c.useOldTempSensors );
    }
}

TEST_F( SensorLoadingTest, TheDirtyFlagAnswersOncePerChangeOfTheThreeTables ) {
    SAConnection connection;
    connection.Connect( m_strings.dataSource, m_strings.userName, "" );
    SACommand( &connection, m_strings.selectDatabase ).Execute();
    struct {
        char const* statement;
        bool dirty;
    } const steps[] = {
        { "", false },
        { "insert into sensors ( id, name ) values ( 1, 'A' )", true },
        { "", false },
        { "insert into temp_sensors ( id, source_id ) values ( 1, 1 )", true },
        { "insert into questions ( id ) values ( 1 ); insert into questions_temp_sensors values ( 1, 1 )",
          true },
        // A signature written by the loader is no change of the sensors.
        { "select insert_sensor_signature( 1, 'AB' )", false },
        { "update sensors set query = 'x'", true },
        { "", false },
    };
    for ( auto const& step : steps ) {
        SCOPED_TRACE( step.statement );
        if ( *step.statement != '\0' ) {
            Run( step.statement );
        }
        EXPECT_EQ( m_service.GetSensorsDirtyFlag( connection ), step.dirty );
    }
}
