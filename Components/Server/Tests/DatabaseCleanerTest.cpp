// DatabaseCleanerTest.cpp - the purge and clean jobs against a real database: what the schema's
// procedures remove and keep, the cleanup date, failing steps, stops, log lines and diagnostics.

#include "Server/Core/DatabaseCleaner.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/TypeToString.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/CapturedLog.h"

namespace {

// Wall time stands still; every reading of the monotonic time moves it on by a quarter second,
// so each timed procedure lasts 250 ms. onTick runs at every reading. One thread only.
class TickingClock : public Clock {
public:
    AbsoluteTime Now() const override { return now; }

    MonotonicTime NowMonotonic() const override {
        m_monotonic += TimeDifference( 0.25 );
        if ( onTick ) {
            onTick();
        }
        return m_monotonic;
    }

    void SleepFor( TimeDifference ) const override {}

    AbsoluteTime now{ 800000000 };
    std::function<void()> onTick;

private:
    mutable MonotonicTime m_monotonic;
};

std::string Value( ServerDiagnosticData const& data, std::string const& key ) {
    auto const found = data.GetValues().find( key );
    return found == data.GetValues().end() ? "(none)" : found->second.first;
}

// The job's own progress lines, without what the pool and the retries log beside them.
std::string ProgressLines( CapturedLog const& log ) {
    std::string text;
    for ( CapturedStatement const& statement : log.Statements() ) {
        if ( statement.level == 40 && statement.name == LogName::General ) {
            text += statement.text;
        }
    }
    return text;
}

char const* const START_KEYS[] = { "Action Data Purge Start Time",
                                   "Question Data Purge Start Time",
                                   "Temp Sensor Data Purge Start Time",
                                   "Clean Database Procedure Start Time" };

char const* const DURATION_KEYS[] = { "Action Data Purge Duration",
                                      "Question Data Purge Duration",
                                      "Temp Sensor Data Purge Duration",
                                      "Clean Database Procedure Duration" };

}  // namespace

TEST( DatabaseCleanerStatementsTest, BothFormsOfEachStatement ) {
    using namespace KorvelDatabaseEngines;
    struct {
        KorvelDatabaseQuery query;
        char const* sqlServer;
        char const* postgres;
    } const cases[] = {
        { DatabaseCleaner::StepQuery( DatabaseCleaner::ActionData ), "exec purge_action_data ",
          "SELECT * FROM purge_action_data(  )" },
        { DatabaseCleaner::StepQuery( DatabaseCleaner::QuestionData ), "exec purge_question_data ",
          "SELECT * FROM purge_question_data(  )" },
        { DatabaseCleaner::StepQuery( DatabaseCleaner::TempSensorData ),
          "exec purge_temp_sensors_data ", "SELECT * FROM purge_temp_sensors_data(  )" },
        { DatabaseCleaner::StepQuery( DatabaseCleaner::CleanDatabase ), "exec clean_database ",
          "SELECT * FROM clean_database(  )" },
        { DatabaseCleaner::SelectLastCleanupDateQuery(),
          "select 1 from global_settings where name = :name;", nullptr },
        { DatabaseCleaner::UpdateLastCleanupDateQuery(),
          "update global_settings set text_value = GETUTCDATE() where name = :name;", nullptr },
        { DatabaseCleaner::InsertLastCleanupDateQuery(),
          "insert into global_settings (name, text_value, server_setting_flag) values(:name, "
          "GETUTCDATE(), 1);",
          nullptr },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.sqlServer );
        EXPECT_EQ( c.query.Get( SQLServerEngine ), c.sqlServer );
        EXPECT_EQ( c.query.Get( PostgresEngine ), c.postgres != nullptr ? c.postgres : c.sqlServer );
    }
}

TEST( DatabaseCleanerDurationTest, MillisecondsAsALexicalNumber ) {
    EXPECT_EQ( DurationInMilliseconds( TimeDifference( 0 ) ), "0" );
    EXPECT_EQ( DurationInMilliseconds( TimeDifference( 0.25 ) ), "250" );
}

class DatabaseCleanerTest : public DatabaseTest {
protected:
    DatabaseCleanerTest()
        : DatabaseTest( ServerSchema() ),
          m_pool( m_clock, m_threads, m_stop, m_strings, m_config, 2 ),
          m_cleaner( m_ticking ) {}

    void Run( std::string const& statements ) {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        SACommand( &other, "set search_path to korvel; " + statements ).Execute();
    }

    std::vector<std::string> Names( std::string const& table ) {
        return RowsFromOutside( "select name from korvel." + table + " order by name" );
    }

    // The cleanup date row as "text_value is a recent UTC time, server_setting_flag".
    std::vector<std::string> CleanupDate() {
        return RowsFromOutside(
            "select concat_ws( ', ', abs( extract( epoch from text_value::timestamp - "
            "korvel.getutcdate() ) ) < 600, server_setting_flag ) from korvel.global_settings "
            "where name = 'last_clean_database_date'" );
    }

    ServerDiagnosticData Diagnostics() const {
        ServerDiagnosticData data;
        m_cleaner.GetDiagnostics( data );
        return data;
    }

    TickingClock m_ticking;
    DatabaseConnectionPool m_pool;
    DatabaseCleaner m_cleaner;
};

TEST_F( DatabaseCleanerTest, ThePurgeJobRemovesAgedDataKeepsTheRestAndRecordsItsDate ) {
    Run( "insert into actions ( name, expiration ) values "
         "( 'expired-40-days', getutcdate() - interval '40 days' ), "
         "( 'expired-20-days', getutcdate() - interval '20 days' ), "
         "( 'active', getutcdate() + interval '1 day' ); "
         // A setting shortens the action retention to 10 days for the second row.
         "insert into global_settings ( name, numeric_value ) values "
         "( 'action_data_retention_days', 10 ); "
         "insert into questions ( id, expiration ) values "
         "( 1, getutcdate() - interval '10 days' ), ( 2, getutcdate() - interval '10 days' ), "
         "( 3, getutcdate() - interval '2 days' ); "
         "insert into saved_questions ( name, question_id ) values ( 'keeps-2', 2 ); "
         "insert into sensors ( id, name ) values ( 1, 'Source' ); "
         "insert into temp_sensors ( display_name, source_id, created ) values "
         "( 'old-unused', 1, getutcdate() - interval '2 days' ), "
         "( 'old-used', 1, getutcdate() - interval '2 days' ), ( 'new-unused', 1, getutcdate() ); "
         "insert into questions_temp_sensors ( question_id, temp_sensor_id ) "
         "select 3, id from temp_sensors where display_name = 'old-used'" );

    CapturedLog log;
    m_cleaner.RunDatabaseCleanerWorker( m_pool, m_stop );

    EXPECT_EQ( Names( "actions" ), ( std::vector<std::string>{ "active" } ) );
    EXPECT_EQ( RowsFromOutside( "select id from korvel.questions order by id" ),
               ( std::vector<std::string>{ "2", "3" } ) );
    EXPECT_EQ( RowsFromOutside( "select display_name from korvel.temp_sensors order by 1" ),
               ( std::vector<std::string>{ "new-unused", "old-used" } ) );
    EXPECT_EQ( CleanupDate(), ( std::vector<std::string>{ "t, 1" } ) );
    EXPECT_EQ( ProgressLines( log ),
               "Database cleaning - purging action data.\n"
               "Done with purging action data - duration: 250ms\n"
               "Database cleaning - purging question data.\n"
               "Done with purging question data - duration: 250ms\n"
               "Database cleaning - purging temp sensor data.\n"
               "Done with purging temp sensor data - duration: 250ms\n" );
    EXPECT_FALSE( log.Contains( "Error" ) ) << log.AllText();
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );

    // A later run changes only the date's text; the flag an administrator set stays.
    Run( "update global_settings set text_value = 'earlier', server_setting_flag = 0 "
         "where name = 'last_clean_database_date'" );
    m_cleaner.RunDatabaseCleanerWorker( m_pool, m_stop );
    EXPECT_EQ( CleanupDate(), ( std::vector<std::string>{ "t, 0" } ) );
}

TEST_F( DatabaseCleanerTest, AFailingStepIsLoggedTheOthersRunAndTheNextRunWorks ) {
    Run( "insert into questions ( id, expiration ) values ( 1, getutcdate() - interval '10 days' ); "
         "insert into sensors ( id, name ) values ( 1, 'Source' ); "
         "insert into temp_sensors ( display_name, source_id, created ) values "
         "( 'old-unused', 1, getutcdate() - interval '2 days' ); "
         "alter function purge_question_data() rename to purge_question_data_away" );

    {
        CapturedLog log;
        m_cleaner.RunDatabaseCleanerWorker( m_pool, m_stop );
        EXPECT_TRUE( log.Contains( "Error occurred purging question data: SQLException: SQL "
                                   "Exception " ) )
            << log.AllText();
        EXPECT_FALSE( log.Contains( "Done with purging question data" ) );
        EXPECT_TRUE( log.Contains( "Done with purging temp sensor data - duration: 250ms\n" ) );
        EXPECT_FALSE( log.Contains( "Error updating" ) );
    }
    EXPECT_EQ( RowsFromOutside( "select id from korvel.questions" ),
               ( std::vector<std::string>{ "1" } ) );
    EXPECT_TRUE( RowsFromOutside( "select id from korvel.temp_sensors" ).empty() );
    EXPECT_EQ( CleanupDate(), ( std::vector<std::string>{ "t, 1" } ) );
    // The failed step's start time is kept, its duration is not.
    ServerDiagnosticData const failed = Diagnostics();
    EXPECT_EQ( Value( failed, "Question Data Purge Start Time" ),
               TypeToString( m_ticking.now, std::string() ) );
    EXPECT_EQ( Value( failed, "Question Data Purge Duration" ), "0 ms" );

    Run( "alter function purge_question_data_away() rename to purge_question_data" );
    CapturedLog log;
    m_cleaner.RunDatabaseCleanerWorker( m_pool, m_stop );
    EXPECT_FALSE( log.Contains( "Error" ) ) << log.AllText();
    EXPECT_TRUE( RowsFromOutside( "select id from korvel.questions" ).empty() );
    EXPECT_EQ( Value( Diagnostics(), "Question Data Purge Duration" ), "250 ms" );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}

TEST_F( DatabaseCleanerTest, AFailedDateUpdateIsLoggedAfterThePurges ) {
    Run( "create function refuse() returns trigger language plpgsql as "
         "$$ begin raise exception 'refused'; end $$; "
         "create trigger refuse before insert or update on global_settings "
         "for each row execute function refuse()" );
    CapturedLog log;
    m_cleaner.RunDatabaseCleanerWorker( m_pool, m_stop );
    EXPECT_TRUE( log.Contains( "Done with purging temp sensor data - duration: 250ms\n" ) );
    EXPECT_TRUE(
        log.Contains( "Error updating last database clean update time.SQLException: SQL Exception " ) )
        << log.AllText();
    EXPECT_TRUE( CleanupDate().empty() );
}

TEST_F( DatabaseCleanerTest, AStopDuringAStepSkipsTheStepsLeftAndTheDateUpdate ) {
    Run( "insert into questions ( id, expiration ) values ( 1, getutcdate() - interval '10 days' )" );
    ManualStopInterface stop;
    m_ticking.onTick = [&stop] { stop.RequestStop(); };
    CapturedLog log;
    m_cleaner.RunDatabaseCleanerWorker( m_pool, stop );
    EXPECT_EQ( ProgressLines( log ),
               "Database cleaning - purging action data.\n"
               "Done with purging action data - duration: 250ms\n" );
    EXPECT_EQ( RowsFromOutside( "select id from korvel.questions" ),
               ( std::vector<std::string>{ "1" } ) );
    EXPECT_TRUE( CleanupDate().empty() );

    // A stop before the clean job starts leaves the procedure unrun.
    log.Clear();
    m_cleaner.RunCleanDatabaseProcedureWorker( m_pool, stop );
    EXPECT_EQ( ProgressLines( log ), "" );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}

TEST_F( DatabaseCleanerTest, TheCleanJobRemovesLongSilentServersAndLogsAFailure ) {
    Run( "insert into servers ( name, heart_beat ) values "
         "( 'silent', getutcdate() - interval '8 days' ), "
         "( 'quiet', getutcdate() - interval '6 days' ), ( 'alive', getutcdate() )" );
    {
        CapturedLog log;
        m_cleaner.RunCleanDatabaseProcedureWorker( m_pool, m_stop );
        EXPECT_EQ( ProgressLines( log ),
                   "Executing \"clean_database\" stored procedure.\n"
                   "Done with executing \"clean_database\" stored procedure - duration: 250ms\n" );
    }
    EXPECT_EQ( Names( "servers" ), ( std::vector<std::string>{ "alive", "quiet" } ) );

    Run( "alter function clean_database() rename to clean_database_away" );
    CapturedLog log;
    m_cleaner.RunCleanDatabaseProcedureWorker( m_pool, m_stop );
    EXPECT_TRUE(
        log.Contains( "Error occurred when running \"clean_database\" procedure.SQLException: " ) )
        << log.AllText();
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}

TEST_F( DatabaseCleanerTest, AnExhaustedPoolFailsTheJobBeforeAnyStep ) {
    DatabaseConnectionPool single( m_clock, m_threads, m_stop, m_strings, m_config, 1 );
    DatabaseConnectionPool::Connection held = single.GetConection();
    CapturedLog log;
    EXPECT_THROW( m_cleaner.RunDatabaseCleanerWorker( single, m_stop ),
                  MaxDatabaseConnectionsReached );
    EXPECT_THROW( m_cleaner.RunCleanDatabaseProcedureWorker( single, m_stop ),
                  MaxDatabaseConnectionsReached );
    EXPECT_EQ( ProgressLines( log ), "" );
}

TEST_F( DatabaseCleanerTest, DiagnosticsShowEachStepsStartTimeAndDuration ) {
    std::string const zero = TypeToString( AbsoluteTime(), std::string() );
    ServerDiagnosticData const before = Diagnostics();
    EXPECT_EQ( before.GetValues().size(), 8u );
    for ( unsigned step = 0; step < DatabaseCleaner::StepCount; ++step ) {
        SCOPED_TRACE( START_KEYS[step] );
        EXPECT_EQ( Value( before, START_KEYS[step] ), zero );
        EXPECT_EQ( Value( before, DURATION_KEYS[step] ), "0 ms" );
    }

    m_ticking.now = AbsoluteTime( 900000000 );
    m_cleaner.RunDatabaseCleanerWorker( m_pool, m_stop );
    m_ticking.now = AbsoluteTime( 900000060 );
    m_cleaner.RunCleanDatabaseProcedureWorker( m_pool, m_stop );
    ServerDiagnosticData const after = Diagnostics();
    for ( unsigned step = 0; step < DatabaseCleaner::StepCount; ++step ) {
        SCOPED_TRACE( START_KEYS[step] );
        AbsoluteTime const started( step == DatabaseCleaner::CleanDatabase ? 900000060 : 900000000 );
        EXPECT_EQ( Value( after, START_KEYS[step] ), TypeToString( started, std::string() ) );
        EXPECT_NE( Value( after, START_KEYS[step] ), zero );
        EXPECT_EQ( Value( after, DURATION_KEYS[step] ), "250 ms" );
        EXPECT_EQ( after.GetValues().at( DURATION_KEYS[step] ).second, ServerDiagnosticData::FormatText );
    }
}
