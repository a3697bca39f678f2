// QuestionResultsArchiverTest.cpp - the archive job against a real main database and a real
// archive database: schedules, reissue and adoption, archived questions, columns, results and
// texts, error flags, failures that keep their work, and the bookkeeping that goes with its
// archive or question.

#include "Server/Archive/QuestionResultsArchiver.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Network/StreamMessageEndpoint.h"
#include "SOAP/Commands/EstimatedTotal.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "Server/Tests/ServerTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Row = QueryMessage::SelectResult;

constexpr std::uint32_t kStatusWhat = 0x6ad683ff;
constexpr std::uint32_t kNameWhat = 0x1234;
constexpr std::uint32_t kActionKey = 0x80000004u;

Row StatusRow( std::uint32_t computer, std::uint32_t name, std::uint32_t status ) {
    Row row;
    row.pluralFlags = { 0 };
    std::vector<std::uint32_t> const values = { name, status };
    row.singularResults.assign( values.begin(), values.end() );
    row.computerID = computer;
    row.answerTime = AbsoluteTime( 1e8 );
    return row;
}

QueryMessage Report( std::uint32_t question,
                     std::uint32_t reportID,
                     std::uint32_t mrTested,
                     std::vector<std::uint32_t> whatHashes = { kNameWhat },
                     std::vector<Row> rows = {} ) {
    std::vector<TimeDifference> ages( whatHashes.size(), TimeDifference( 0 ) );
    QueryMessage report( 3, 4, question, reportID, 1, AbsoluteTime( 1e9 ), {}, {}, false, 4, 2, 10, 0, 0, 0,
                         0, 64000, TimeDifference( 10 ), TimeDifference( 10 ), TimeDifference( 5 ), {},
                         std::move( whatHashes ), {}, std::move( ages ), false, false );
    report.MutableSelectResults() = std::move( rows );
    report.tested = mrTested;
    report.mrTested = mrTested;
    return report;
}

std::uint32_t TextHash( std::string const& text ) {
    return HashedString::HashWithCaseFlag( text, true );
}

// Restores the process-wide estimate of agents.
class ScopedEstimatedTotal {
public:
    explicit ScopedEstimatedTotal( unsigned total ) : m_before( GetEstimatedTotal() ) {
        SetEstimatedTotal( total );
    }

    ~ScopedEstimatedTotal() { SetEstimatedTotal( m_before ); }

private:
    unsigned m_before;
};

}  // namespace

class QuestionResultsArchiverTest : public ServerFacadeTest {
protected:
    QuestionResultsArchiverTest()
        : m_archiveStrings( FreshPostgresStrings( ServerSchema() ) ),
          m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_factory( m_network, m_clock, m_threads, m_stop ),
          m_results( m_clock, m_threads, m_network, m_pool, "/nonexistent", m_stop, m_factory, m_sensorStats ),
          m_texts( m_threads, m_clock ),
          m_pusher( m_clock, m_threads, m_networkConfig, *m_signingKey, *m_contentKey, m_pool, m_stop ) {
        // A saved question whose question reckons with 200 agents, asked for user 7 (effective
        // group 3) on computer group 9; schedules start on the Unix epoch's grid, which the
        // simulated clock's start (2001-01-01) lies on.
        Run( "INSERT INTO users ( id, name, effective_group_id ) VALUES ( 7, 'ann', 3 );"
             "INSERT INTO questions ( id, estimated_total ) VALUES ( 100, 200 );"
             "INSERT INTO saved_questions ( id, name, question_id, expire_seconds ) "
             "VALUES ( 5, 'sq', 100, 600 );" );
        SetServerNumber( "archive_random_start_time_interval", 0 );
    }

    void SetServerNumber( std::string const& name, double value ) {
        SystemSetting setting = SystemSetting::NumericSetting( name, value, Potential<double>() );
        setting.server_setting_flag = true;
        m_settings.SetSetting( setting, 0, false );
        m_pusher.PushControlMessages( true, m_stop );
    }

    QuestionResultsArchiver& Archiver() {
        if ( !m_archiver ) {
            m_archiver = std::make_unique<QuestionResultsArchiver>( m_clock, m_threads, m_stop, m_config, m_strings,
                                                                    m_archiveStrings, m_pusher, m_results,
                                                                    m_texts, 17 );
        }
        return *m_archiver;
    }

    void AddArchive( unsigned id, unsigned keep, unsigned issue, unsigned includeErrors = 0 ) {
        Run( "INSERT INTO archives ( id, saved_question_id, user_id, group_id, keep_seconds, issue_seconds, "
             "include_errors_flag ) VALUES ( " +
             std::to_string( id ) + ", 5, 7, 9, " + std::to_string( keep ) + ", " + std::to_string( issue ) +
             ", " + std::to_string( includeErrors ) + " );" );
    }

    void Fold( std::vector<QueryMessage> const& reports ) {
        for ( QueryMessage const& report : reports ) {
            m_results.QueryMessageHandler( report, m_agent, nullptr );
        }
        m_results.DoProcessCacheBatch( m_stop );
    }

    void Advance( double seconds ) { m_clock.SleepFor( TimeDifference( seconds ) ); }

    void RunArchive( std::string const& statements ) {
        SAConnection other;
        other.Connect( m_archiveStrings.dataSource, m_archiveStrings.userName, m_archiveStrings.password );
        SACommand( &other, "set search_path to korvel; " + statements ).Execute();
    }

    std::vector<std::string> ArchiveRows( std::string const& query ) {
        SAConnection other;
        other.Connect( m_archiveStrings.dataSource, m_archiveStrings.userName, m_archiveStrings.password );
        SACommand( &other, "set search_path to korvel" ).Execute();
        SACommand select( &other, query );
        select.Execute();
        std::vector<std::string> rows;
        while ( select.FetchNext() ) {
            std::string row;
            for ( int i = 1; i <= select.FieldCount(); ++i ) {
                row += ( i > 1 ? "|" : "" ) + select.Field( i ).asString();
            }
            rows.push_back( row );
        }
        return rows;
    }

    // An open connection to the archive database, for the steps called directly.
    std::unique_ptr<SAConnection> ArchiveConnection() {
        auto connection = std::make_unique<SAConnection>();
        connection->Connect( m_archiveStrings.dataSource, m_archiveStrings.userName, m_archiveStrings.password );
        SACommand( connection.get(), "set search_path to korvel" ).Execute();
        return connection;
    }

    SQLConnectionStrings m_archiveStrings;
    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    SQLQueryMessage m_results;
    SQLStringHashes m_texts;
    SQLControlMessagePusher m_pusher;
    EmptyMessageEndpoint m_agent{ Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 40000 ) };
    std::unique_ptr<QuestionResultsArchiver> m_archiver;
};

TEST_F( QuestionResultsArchiverTest, DueTestsCountWholeIntervalsFromTheirBaseAndAnIntervalOfZeroIsNever ) {
    QuestionResultsArchiver& archiver = Archiver();
    struct {
        char const* name;
        double base;
        std::uint32_t interval;
        bool expired;
        double t;
        bool archive;
        bool reissue;
    } const cases[] = {
        { "before one interval", 1000, 30, false, 1029.9, false, false },
        { "at one interval", 1000, 30, false, 1030, true, true },
        { "many intervals later", 1000, 30, false, 5000, true, true },
        { "before the base", 1000, 30, false, 999, false, false },
        { "interval zero at the base", 1000, 0, false, 1000, false, false },
        { "interval zero later", 1000, 0, false, 9000, false, false },
        // A run-out action is never reissued, but still looked at.
        { "expired action", 1000, 30, true, 1030, true, false },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        ArchiveQuestion q;
        q.last_archive_time = AbsoluteTime( c.base );
        q.last_reissue_time = AbsoluteTime( c.base );
        q.archive_interval = c.interval;
        q.reissue_interval = c.interval;
        q.expired_flag = c.expired;
        EXPECT_EQ( archiver.IsTimeToArchive( q, AbsoluteTime( c.t ) ), c.archive );
        EXPECT_EQ( archiver.IsTimeToReissue( q, AbsoluteTime( c.t ) ), c.reissue );
    }
}

TEST_F( QuestionResultsArchiverTest, TheStringBatchIsWrittenWhenItOutgrowsItsSizeOrItsIntervalHasPassed ) {
    SetServerNumber( "archive_string_write_batch_size", 1 );
    SetServerNumber( "archive_string_write_interval", 100 );
    QuestionResultsArchiver& archiver = Archiver();
    // The first run finds the last write at the epoch and writes the empty batch.
    archiver.ArchiveNow( m_stop );
    struct {
        char const* name;
        double seconds;
        int texts;
        std::size_t left;
    } const cases[] = {
        { "one text, within the interval", 50, 1, 1 },
        { "more texts than the batch size", 10, 1, 0 },
        { "one text, within the interval again", 50, 1, 1 },
        { "the interval passed since the last write", 51, 0, 0 },
    };
    int next = 0;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        for ( int i = 0; i < c.texts; ++i ) {
            std::string const text = "text " + std::to_string( next++ );
            m_texts.AddString( kNameWhat, text, true );
            archiver.AddStringToBatch( EventID{ kNameWhat, TextHash( text ) }, 0 );
        }
        Advance( c.seconds );
        archiver.ArchiveNow( m_stop );
        EXPECT_EQ( archiver.GetStringBatchForTesting().size(), c.left );
    }
    EXPECT_EQ( ArchiveRows( "select count(*) from archived_strings" ), std::vector<std::string>{ "3" } );
}

TEST_F( QuestionResultsArchiverTest, TheArchiveQueryGivesArchivesAndRunningActionsTheirIntervalsAndGrids ) {
    AddArchive( 1, 3600, 600 );
    AddArchive( 4, 0, 0 );
    Run( "INSERT INTO archives ( id, saved_question_id, user_id, disabled_flag ) VALUES ( 2, 5, 7, 1 );"
         "INSERT INTO saved_questions ( id, question_id, deleted_flag ) VALUES ( 6, 100, 1 );"
         "INSERT INTO archives ( id, saved_question_id, user_id ) VALUES ( 3, 6, 7 );"
         // Action 4 runs; action 5 has run out; action 6 has no history saved question.
         "INSERT INTO actions ( id, history_sq_id, start_time, expire_seconds ) VALUES "
         "( 4, 5, getutcdate() - interval '10 seconds', 3600 ),"
         "( 5, 5, getutcdate() - interval '2 hours', 3600 ),"
         "( 6, 0, getutcdate(), 3600 );" );
    Advance( 1000 );
    QuestionResultsArchiver& archiver = Archiver();
    archiver.ArchiveNow( m_stop );

    auto const& questions = archiver.GetArchiveQuestionsForTesting();
    ASSERT_EQ( questions.size(), 3u );
    ArchiveQuestion const& archive = questions.at( 1 );
    EXPECT_EQ( archive.reissue_interval, 3600u );
    EXPECT_EQ( archive.archive_interval, 30u );
    EXPECT_EQ( archive.mr_group_id, 3u );
    EXPECT_EQ( archive.group_id, 9u );
    // On the epoch's grid: the last reissue point is the clock's start, the last look 990 s on;
    // neither is due yet.
    EXPECT_EQ( archive.last_reissue_time.Seconds(), 0 );
    EXPECT_EQ( archive.last_archive_time.Seconds(), 990 );
    EXPECT_EQ( questions.at( 4 ).reissue_interval, 0u );
    // The action under its own key, with both intervals its saved question's lifetime; new, so it
    // was reissued in this same run.
    ArchiveQuestion const& action = questions.at( kActionKey );
    EXPECT_EQ( action.saved_question_id, 5u );
    EXPECT_EQ( action.archive_interval, 600u );
    EXPECT_EQ( action.reissue_interval, 600u );
    EXPECT_FALSE( action.expired_flag );
    EXPECT_EQ( action.last_reissue_time.Seconds(), 1000 );
    EXPECT_EQ( archiver.GetArchiveQuestionQIDsForTesting().at( kActionKey ).size(), 1u );

    // The schedule survives the next query; a random start offset stays below its bound.
    SetServerNumber( "archive_random_start_time_interval", 3600 );
    Advance( 61 );
    AddArchive( 7, 3600, 0 );
    archiver.ArchiveNow( m_stop );
    EXPECT_EQ( archiver.GetArchiveQuestionsForTesting().at( 1 ).last_reissue_time.Seconds(), 0 );
    double const start = archiver.GetArchiveQuestionsForTesting().at( 7 ).last_reissue_time.Seconds();
    EXPECT_GT( start, 1061 - 3600 );
    EXPECT_LE( start, 1061 );
}

TEST_F( QuestionResultsArchiverTest, AReissuedQuestionIsArchivedOnceItsResultIsCompleteAndNotBefore ) {
    ScopedEstimatedTotal const estimate( 200 );
    AddArchive( 1, 3600, 600 );
    QuestionResultsArchiver& archiver = Archiver();
    archiver.ArchiveNow( m_stop );
    EXPECT_TRUE( archiver.GetKnownQIDsForTesting().empty() );

    CapturedLog log;
    Advance( 3600 );
    archiver.ArchiveNow( m_stop );
    EXPECT_TRUE( log.Contains( "Time to reissue AQID=1" ) );
    std::set<std::uint32_t> const issued = archiver.GetArchiveQuestionQIDsForTesting().at( 1 );
    ASSERT_EQ( issued.size(), 1u );
    std::uint32_t const qid = *issued.begin();
    EXPECT_TRUE( log.Contains( "Archive: Issued QID=" + std::to_string( qid ) ) );
    EXPECT_EQ( RowsFromOutside( "select concat_ws( '|', user_id, group_id, mr_group_id ) from korvel.questions "
                                "where id = " +
                                std::to_string( qid ) ),
               std::vector<std::string>{ "7|9|3" } );
    EXPECT_EQ( RowsFromOutside( "select question_id from korvel.saved_questions where id = 5" ),
               std::vector<std::string>{ std::to_string( qid ) } );

    // 198 of 200 agents is not above 99 percent; 199 is.
    Fold( { Report( qid, 1, 198 ) } );
    Advance( 30 );
    archiver.ArchiveNow( m_stop );
    EXPECT_TRUE( ArchiveRows( "select id from archived_questions" ).empty() );
    Fold( { Report( qid, 2, 1 ) } );
    Advance( 30 );
    log.Clear();
    archiver.ArchiveNow( m_stop );
    EXPECT_TRUE( log.Contains( "ArchiveResults: result complete." ) );
    EXPECT_EQ( ArchiveRows( "select question_id, saved_question_id, group_id, user_id, report_count, mr_tested, "
                            "seconds_since_issued, seconds_until_expires, row_count_flag, issue_seconds, "
                            "mr_group_id from archived_questions" ),
               std::vector<std::string>{ std::to_string( qid ) + "|5|9|7|2|199|60|540|1|3600|3" } );
    EXPECT_TRUE( ArchiveRows( "select 1 from archived_columns union all select 1 from archived_results" ).empty() );
    // Archived once: it leaves its archive question, and stays known as the most recent.
    EXPECT_TRUE( archiver.GetArchiveQuestionQIDsForTesting().at( 1 ).empty() );
    EXPECT_EQ( archiver.GetKnownQIDsForTesting(), std::set<std::uint32_t>{ qid } );
    Fold( { Report( qid, 3, 1 ) } );
    Advance( 30 );
    archiver.ArchiveNow( m_stop );
    EXPECT_EQ( ArchiveRows( "select id from archived_questions" ).size(), 1u );

    // A deleted user's archive is neither reissued nor archived.
    Run( "UPDATE users SET deleted_flag = 1 WHERE id = 7" );
    log.Clear();
    Advance( 3600 );
    archiver.ArchiveNow( m_stop );
    EXPECT_TRUE( log.Contains( "ArchiveNow: AQID=1 not reissued due to deleted user: 7" ) );
    EXPECT_TRUE( log.Contains( "ArchiveNow(2): AQID=1 not archived due to deleted user: 7" ) );
    EXPECT_EQ( archiver.GetKnownQIDsForTesting(), std::set<std::uint32_t>{ qid } );
}

TEST_F( QuestionResultsArchiverTest, AQuestionIsLookedAtAgainOnlyForNewReportsOrALowerEstimate ) {
    ScopedEstimatedTotal estimate( 200 );
    QuestionResultsArchiver& archiver = Archiver();
    ArchiveQuestion q;
    q.id = 1;
    q.saved_question_id = 5;
    q.expire_seconds = 600;
    archiver.AttachQuestionForTesting( q, 40, m_clock.Now(), 200 );
    std::unique_ptr<SAConnection> connection = ArchiveConnection();
    CapturedLog log;
    auto look = [&]( double seconds ) {
        log.Clear();
        Advance( seconds );
        archiver.ArchiveResults( q, *connection, m_clock.Now() );
        return log.Contains( "GetCopyOfResultCache" );
    };
    Fold( { Report( 40, 1, 150 ) } );
    EXPECT_TRUE( look( 10 ) );
    EXPECT_FALSE( look( 10 ) );
    // Fewer agents than at the issue: 150 of 150 is complete without a new report.
    SetEstimatedTotal( 150 );
    EXPECT_TRUE( look( 10 ) );
    EXPECT_EQ( ArchiveRows( "select question_id, mr_tested from archived_questions" ),
               std::vector<std::string>{ "40|150" } );

    // An estimate of 0 makes a single tested agent complete.
    SetEstimatedTotal( 0 );
    archiver.AttachQuestionForTesting( q, 41, m_clock.Now(), 0 );
    Fold( { Report( 41, 2, 1 ) } );
    look( 10 );
    EXPECT_EQ( ArchiveRows( "select question_id from archived_questions order by id" ),
               ( std::vector<std::string>{ "40", "41" } ) );
}

TEST_F( QuestionResultsArchiverTest, ArchivesOfTheSameQuestionShareOneIssueAndScriptedReissuesAreChecked ) {
    AddArchive( 1, 3600, 0 );
    AddArchive( 2, 3600, 0 );
    QuestionResultsArchiver& archiver = Archiver();
    archiver.ArchiveNow( m_stop );
    CapturedLog log;
    Advance( 3600 );
    archiver.ArchiveNow( m_stop );
    auto const& attached = archiver.GetArchiveQuestionQIDsForTesting();
    ASSERT_EQ( attached.at( 1 ).size(), 1u );
    std::uint32_t const qid = *attached.at( 1 ).begin();
    EXPECT_EQ( attached.at( 2 ), std::set<std::uint32_t>{ qid } );
    EXPECT_TRUE( log.Contains( "Using MostRecent QID=" + std::to_string( qid ) ) );
    EXPECT_EQ( archiver.GetQIDArchiveQuestionsForTesting().at( qid ), ( std::set<std::uint32_t>{ 1, 2 } ) );
    EXPECT_EQ( RowsFromOutside( "select count(*) from korvel.saved_questions_questions" ),
               std::vector<std::string>{ "1" } );

    // The procedure's answers, scripted: a changed user group, no question, no row.
    Run( "CREATE TABLE reissue_script ( qid integer, mr_group_id integer, estimated_total integer );"
         "DROP FUNCTION reissue_saved_question;"
         "CREATE FUNCTION reissue_saved_question( bigint, bigint, bigint ) "
         "RETURNS TABLE ( qid integer, mr_group_id integer, estimated_total integer ) "
         "LANGUAGE sql AS 'SELECT * FROM korvel.reissue_script';" );
    struct {
        char const* name;
        char const* rows;
    } const cases[] = {
        { "another user group", "INSERT INTO reissue_script VALUES ( 50, 4, 10 );" },
        { "question id 0", "INSERT INTO reissue_script VALUES ( 0, 3, 10 );" },
        { "no row", "" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        Run( std::string( "DELETE FROM reissue_script;" ) + c.rows );
        Advance( 3600 );
        archiver.ArchiveNow( m_stop );
        EXPECT_EQ( archiver.GetArchiveQuestionQIDsForTesting().at( 1 ), std::set<std::uint32_t>{ qid } );
        EXPECT_EQ( archiver.GetKnownQIDsForTesting(), std::set<std::uint32_t>{ qid } );
        EXPECT_EQ( archiver.GetArchiveQuestionsForTesting().at( 1 ).last_reissue_time.Seconds(),
                   m_clock.Now().Seconds() );
    }

    // Two questions later the first, long run out and replaced, is no longer waited for; a
    // vanished archive takes its bookkeeping with it.
    Run( "DELETE FROM reissue_script; INSERT INTO reissue_script VALUES ( 60, 3, 10 );" );
    Advance( 3600 );
    archiver.ArchiveNow( m_stop );
    EXPECT_EQ( archiver.GetArchiveQuestionQIDsForTesting().at( 1 ), std::set<std::uint32_t>{ 60 } );
    EXPECT_EQ( archiver.GetKnownQIDsForTesting(), std::set<std::uint32_t>{ 60 } );
    Run( "DELETE FROM archives" );
    archiver.ArchiveNow( m_stop );
    EXPECT_TRUE( archiver.GetArchiveQuestionsForTesting().empty() );
    EXPECT_TRUE( archiver.GetArchiveQuestionQIDsForTesting().empty() );
    EXPECT_TRUE( archiver.GetQIDArchiveQuestionsForTesting().empty() );
    EXPECT_TRUE( archiver.GetMostRecentQIDsForTesting().empty() );
    EXPECT_TRUE( archiver.GetKnownQIDsForTesting().empty() );
}

TEST_F( QuestionResultsArchiverTest, AnActionStatusQuestionIsArchivedWithItsColumnsRowsAndTexts ) {
    ScopedEstimatedTotal const estimate( 3 );
    SQLStringHashes::LoadedStrings loaded;
    SensorNameData status( kStatusWhat, "Action Statuses", QueryMessage::FilterOperation::String, true, "|", "", 0 );
    status.AddSubColumn( "Status", 0, QueryMessage::FilterOperation::String, true, false, false );
    status.AddSubColumn( "Count", 1, QueryMessage::FilterOperation::NumericInteger, false, false, false );
    loaded.sensors.push_back( status );
    loaded.sensorIndex[kStatusWhat] = 0;
    m_texts.UpdateStrings( loaded );
    for ( char const* text : { "Completed", "KRV-Error: no disk" } ) {
        m_texts.AddString( kStatusWhat, text, true );
    }
    for ( char const* text : { "pc1", "pc2", "pc3" } ) {
        m_texts.AddString( kNameWhat, text, true );
    }
    // Each issue tells the archiver the estimate of agents too.
    Run( "INSERT INTO actions ( id, history_sq_id, start_time, expire_seconds ) VALUES "
         "( 4, 5, getutcdate() - interval '10 seconds', 3600 );"
         "UPDATE questions SET estimated_total = 3;" );
    QuestionResultsArchiver& archiver = Archiver();
    archiver.ArchiveNow( m_stop );
    std::uint32_t const qid = *archiver.GetArchiveQuestionQIDsForTesting().at( kActionKey ).begin();
    std::uint32_t const done = TextHash( "Completed" );
    std::uint32_t const failed = TextHash( "KRV-Error: no disk" );
    // Two computers completed, one failed.
    Fold( { Report( qid, 1, 3, { kNameWhat, kStatusWhat },
                    { StatusRow( 11, TextHash( "pc1" ), done ), StatusRow( 12, TextHash( "pc2" ), done ),
                      StatusRow( 13, TextHash( "pc3" ), failed ) } ) } );
    Advance( 600 );
    archiver.ArchiveNow( m_stop );

    std::vector<std::string> const summary =
        ArchiveRows( "select question_id, row_count_flag, row_count, row_count_machines from archived_questions" );
    ASSERT_EQ( summary, std::vector<std::string>{ std::to_string( qid ) + "|0|2|3" } );
    EXPECT_EQ( ArchiveRows( "select column_id, what_hash, what_name, result_type from archived_columns "
                            "order by column_id" ),
               ( std::vector<std::string>{
                   "0|" + std::to_string( static_cast<std::int32_t>( kStatusWhat ) ) + "|Action Statuses|3",
                   "1|0|Count|6",
                   "65536|" + std::to_string( static_cast<std::int32_t>( kStatusWhat ) ) + "|||0",
                   "65537|" + std::to_string( static_cast<std::int32_t>( kStatusWhat ) ) + "|Status|3",
                   "65538|" + std::to_string( static_cast<std::int32_t>( kStatusWhat ) ) + "|Count|18",
               } ) );
    EXPECT_EQ( ArchiveRows( "select a.column_id, a.value, b.value from archived_results a "
                            "join archived_results b on a.row_id = b.row_id and b.column_id = 1 "
                            "where a.column_id = 0 order by b.value" ),
               ( std::vector<std::string>{
                   "0|" + std::to_string( static_cast<std::int32_t>( failed ) ) + "|1",
                   "0|" + std::to_string( static_cast<std::int32_t>( done ) ) + "|2",
               } ) );
    // The header row carries the delimiter; the texts went out in this run's batch.
    EXPECT_EQ( ArchiveRows( "select what_name from archived_columns where column_id = 65536" ),
               std::vector<std::string>{ "|" } );
    EXPECT_EQ( ArchiveRows( "select value, error_flag from archived_strings order by value" ),
               ( std::vector<std::string>{ "Completed|0", "KRV-Error: no disk|1" } ) );
    EXPECT_TRUE( archiver.GetStringBatchForTesting().empty() );
}

TEST_F( QuestionResultsArchiverTest, ErrorTextsAreKnownByTheirPrefixesExactly ) {
    struct {
        char const* text;
        bool error;
    } const cases[] = {
        { "KRV-Error: file not found", true },
        { "Input Error:", true },
        { "Script execution time was exceeded", true },
        { "Script execution was terminated by the user", true },
        { "CScript Error: line 4", true },
        { "KRV-Error", false },
        { "krv-error: lower case", false },
        { "Input Error", false },
        { " KRV-Error: leading space", false },
        { "", false },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( QuestionResultsArchiver::IsErrorText( c.text ), c.error );
    }
}

TEST_F( QuestionResultsArchiverTest, AFailedStringWriteKeepsItsBatchAndARefusedTextDoesNotStopIt ) {
    QuestionResultsArchiver& archiver = Archiver();
    std::vector<std::string> const texts = { "alpha", "bad \xff\xfe bytes", "gamma" };
    for ( std::string const& text : texts ) {
        m_texts.AddString( kNameWhat, text, true );
    }
    // The same answer seen again is one entry; an unknown answer none.
    for ( std::string const& text : texts ) {
        archiver.AddStringToBatch( EventID{ kNameWhat, TextHash( text ) }, 11 );
        archiver.AddStringToBatch( EventID{ kNameWhat, TextHash( text ) }, 12 );
    }
    archiver.AddStringToBatch( EventID{ kNameWhat, 999 }, 11 );
    EXPECT_EQ( archiver.GetStringBatchForTesting().size(), 3u );

    std::unique_ptr<SAConnection> connection = ArchiveConnection();
    RunArchive( "ALTER FUNCTION archive_write_strings RENAME TO archive_write_strings_away" );
    EXPECT_THROW( archiver.WriteStringBatch( *connection ), SAException );
    EXPECT_EQ( archiver.GetStringBatchForTesting().size(), 3u );

    RunArchive( "ALTER FUNCTION archive_write_strings_away RENAME TO archive_write_strings" );
    archiver.WriteStringBatch( *connection );
    EXPECT_TRUE( archiver.GetStringBatchForTesting().empty() );
    EXPECT_EQ( ArchiveRows( "select value from archived_strings order by value" ),
               ( std::vector<std::string>{ "alpha", "gamma" } ) );
    EXPECT_EQ( Diagnostics( archiver )["Archive Rows Refused"], "1" );

    // The batch is capped; what it refuses is counted.
    archiver.SetMaxStringBatchForTesting( 2 );
    for ( std::string const& text : texts ) {
        archiver.AddStringToBatch( EventID{ kNameWhat, TextHash( text ) }, 11 );
    }
    EXPECT_EQ( archiver.GetStringBatchForTesting().size(), 2u );
    EXPECT_EQ( Diagnostics( archiver )["Archive Strings Dropped"], "1" );
}

TEST_F( QuestionResultsArchiverTest, AFailedArchiveKeepsItsQuestionsAndARefusedQuestionDoesNotEndThePass ) {
    ScopedEstimatedTotal const estimate( 1 );
    // Two archives on different computer groups, so each issues its own question.
    AddArchive( 1, 3600, 0, 1 );
    Run( "INSERT INTO archives ( id, saved_question_id, user_id, group_id, keep_seconds ) "
         "VALUES ( 2, 5, 7, 8, 3600 );" );
    QuestionResultsArchiver& archiver = Archiver();
    archiver.ArchiveNow( m_stop );
    Advance( 3600 );
    archiver.ArchiveNow( m_stop );
    std::uint32_t const first = *archiver.GetArchiveQuestionQIDsForTesting().at( 1 ).begin();
    std::uint32_t const second = *archiver.GetArchiveQuestionQIDsForTesting().at( 2 ).begin();
    Fold( { Report( first, 1, 1 ), Report( second, 2, 1 ) } );

    // The archive database cannot take the call at all: the run ends, both stay attached.
    RunArchive( "ALTER FUNCTION insert_archive_question RENAME TO insert_archive_question_away" );
    Advance( 30 );
    EXPECT_ANY_THROW( archiver.ArchiveNow( m_stop ) );
    EXPECT_EQ( archiver.GetArchiveQuestionQIDsForTesting().at( 1 ), std::set<std::uint32_t>{ first } );

    // It refuses the first question's row: the second is archived in the same pass.
    RunArchive( "ALTER FUNCTION insert_archive_question_away RENAME TO insert_archive_question;"
                "ALTER TABLE archived_questions ADD CONSTRAINT refused CHECK ( question_id <> " +
                std::to_string( first ) + " )" );
    Advance( 30 );
    archiver.ArchiveNow( m_stop );
    EXPECT_EQ( ArchiveRows( "select question_id from archived_questions" ),
               std::vector<std::string>{ std::to_string( second ) } );
    EXPECT_EQ( archiver.GetArchiveQuestionQIDsForTesting().at( 1 ), std::set<std::uint32_t>{ first } );
    EXPECT_EQ( Diagnostics( archiver )["Archive Rows Refused"], "1" );

    RunArchive( "ALTER TABLE archived_questions DROP CONSTRAINT refused" );
    Advance( 30 );
    archiver.ArchiveNow( m_stop );
    EXPECT_EQ( ArchiveRows( "select question_id from archived_questions order by id" ),
               ( std::vector<std::string>{ std::to_string( second ), std::to_string( first ) } ) );
}
