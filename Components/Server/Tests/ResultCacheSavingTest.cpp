// ResultCacheSavingTest.cpp - result caches saved and loaded across a restart, damaged files,
// cleaning on the simulated clock against the database, and merging for re-issued questions.

#include <fstream>
#include <iterator>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/TempFiles.h"
#include "Network/ConnectionFactory.h"
#include "Network/StreamMessageEndpoint.h"
#include "Server/Results/MergeMap.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

using Row = QueryMessage::SelectResult;
using Chain = Triple<std::uint32_t, std::uint32_t, std::uint32_t>;

Row SelectRow( std::uint32_t computer, AbsoluteTime answerTime, std::uint32_t value ) {
    Row row;
    row.pluralFlags = { 0 };
    row.singularResults = { value };
    row.computerID = computer;
    row.answerTime = answerTime;
    return row;
}

Row CountRow( std::uint32_t count, std::uint32_t hash ) {
    Row row;
    row.pluralFlags = { 0 };
    row.singularResults = { count, hash };
    return row;
}

QueryMessage Report( std::uint32_t question,
                     std::uint32_t reportID,
                     std::vector<std::uint32_t> whatHashes,
                     std::vector<Row> rows ) {
    std::vector<TimeDifference> ages( whatHashes.size(), TimeDifference( 0 ) );
    QueryMessage report( 3, 4, question, reportID, 1, AbsoluteTime( 1e9 ), {}, {}, false, 4, 2, 10,
                         0, 0, 0, 0, 64000, 10, 10, 5, {}, std::move( whatHashes ), {},
                         std::move( ages ), false, false );
    report.MutableSelectResults() = std::move( rows );
    return report;
}

QuestionData Saved( std::uint32_t savedQuestionID, std::vector<std::uint32_t> whatHashes = { 11 } ) {
    QuestionData data;
    data.savedQuestionID = savedQuestionID;
    data.selectWhatHashes = std::move( whatHashes );
    return data;
}

std::string ReadAll( fs::path const& path ) {
    std::ifstream in( path.string(), std::ios::binary );
    return std::string( std::istreambuf_iterator<char>( in ), std::istreambuf_iterator<char>() );
}

// Reaches the maps, to set up and check what a test needs.
class Intake : public SQLQueryMessage {
public:
    using SQLQueryMessage::SQLQueryMessage;

    std::map<std::uint32_t, ResultCache>& Caches() { return m_resultCaches; }

    RecentSQIDMap& Recent() { return m_recentSQIDs; }

    std::map<std::uint32_t, Chain>& Handled() { return m_questionData; }
};

class AlwaysStopped : public StopInterface {
public:
    bool IsStopped() const override { return true; }
};

}  // namespace

class ResultCacheSavingTest : public ServerFacadeTest {
protected:
    ResultCacheSavingTest()
        : m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_factory( m_network, m_clock, m_threads, m_stop ) {
        m_clock.SleepFor( StartOfGregorianYear( 2026 ) - m_clock.Now() );
    }

    std::unique_ptr<Intake> Start() {
        return std::make_unique<Intake>( m_clock, m_threads, m_network, m_pool, m_folder.GetPath().string(),
                                         m_stop, m_factory, m_sensorStats );
    }

    void Fold( SQLQueryMessage& intake, std::vector<QueryMessage> const& reports ) {
        for ( QueryMessage const& report : reports ) {
            intake.AddToCacheBatch( report );
        }
        intake.DoProcessCacheBatch( m_stop );
    }

    void SetText( std::string const& name, std::string const& value ) {
        m_settings.SetSetting( SystemSetting::TextSetting( name, value, Potential<std::string>() ), 0, false );
    }

    fs::path File() const { return m_folder.GetPath() / "ResultCache3.txt"; }

    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    ScopedTempDir m_folder;
};

TEST_F( ResultCacheSavingTest, ChainsNewestQuestionsSurviveARestartAndStillMergeIntoTheNextQuestion ) {
    std::unique_ptr<Intake> first = Start();
    AbsoluteTime const t = m_clock.Now();
    Fold( *first, { Report( 10, 1, { 11 }, { SelectRow( 1, t, 100 ), SelectRow( 2, t, 200 ) } ),
                    Report( 12, 1, { 11 }, { SelectRow( 3, t, 300 ) } ) } );
    // 10 and 11 are one chain; 12 belongs to no saved question.
    first->UpdateQuestionData( { { 10, Saved( 5 ) }, { 11, Saved( 5 ) }, { 12, Saved( 0 ) } }, {} );
    Fold( *first, { Report( 11, 1, { 11 }, { SelectRow( 2, t + TimeDifference( 5 ), 201 ) } ) } );
    {
        CapturedLog log( 51 );
        first->SaveResultCache( m_stop );
        EXPECT_TRUE( log.Contains( "Begin save result cache to " + File().string() ) );
        EXPECT_TRUE( log.Contains( "End save result cache to " + File().string() ) );
    }
    first.reset();

    std::unique_ptr<Intake> second = Start();
    // Only the chain's newest question was written, with the map of chains.
    ASSERT_EQ( 1u, second->Caches().size() );
    EXPECT_EQ( ( SQLQueryMessage::RecentSQIDMap{ { { 5, 0, 0 }, 11 } } ), second->Recent() );
    ResultCache const eleven = second->GetCopyOfResultCache( 11 );
    EXPECT_EQ( 1u, eleven.reportCount );
    EXPECT_EQ( 100u, eleven.computerToResultMap.at( 1 ).singularResults[0] );
    EXPECT_EQ( 201u, eleven.computerToResultMap.at( 2 ).singularResults[0] );
    EXPECT_TRUE( second->Handled().empty() );

    // After the restart the question loaded again merges nothing, and the next one merges from it.
    second->UpdateQuestionData( { { 11, Saved( 5 ) }, { 13, Saved( 5 ) } }, {} );
    ResultCache const thirteen = second->GetCopyOfResultCache( 13 );
    EXPECT_EQ( 0u, thirteen.reportCount );
    EXPECT_EQ( eleven.computerToResultMap, thirteen.computerToResultMap );
    EXPECT_EQ( 2u, second->GetCopyOfResultCache( 11 ).computerToResultMap.size() );
    EXPECT_EQ( 13u, second->Recent().at( { 5, 0, 0 } ) );
}

TEST_F( ResultCacheSavingTest, AFileIsAdoptedOnlyUnderItsOwnEpochExceptTheOldestFormat ) {
    struct Case {
        char const* name;
        char const* savedUnder;  // nullptr: the oldest format, copied from the test data
        char const* loadedUnder;
        std::size_t caches;
    } const cases[] = {
        { "same epoch", "Epoch A", "Epoch A", 1 },
        { "changed epoch", "Epoch A", "Epoch B", 0 },
        // Differs in one space only.
        { "nearly the same epoch", "Jan  1 2000 12:00AM", "Jan 1 2000 12:00AM", 0 },
        { "oldest format", nullptr, "Epoch B", 2 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        fs::remove_all( m_folder.GetPath() );
        fs::create_directories( m_folder.GetPath() );
        if ( c.savedUnder != nullptr ) {
            SetText( "DatabaseEpoch", c.savedUnder );
            std::unique_ptr<Intake> writer = Start();
            Fold( *writer, { Report( 10, 1, { 11 }, { SelectRow( 1, m_clock.Now(), 100 ) } ) } );
            writer->UpdateQuestionData( { { 10, Saved( 5 ) } }, {} );
            writer->SaveResultCache( m_stop );
        } else {
            fs::copy_file( fs::path( KORVEL_SERVER_TEST_DATA ) / "ResultCache.txt",
                           m_folder.GetPath() / "ResultCache.txt" );
        }
        SetText( "DatabaseEpoch", c.loadedUnder );
        CapturedLog log( 1 );
        std::unique_ptr<Intake> reader = Start();
        EXPECT_EQ( c.caches, reader->Caches().size() );
        EXPECT_EQ( c.caches == 0, reader->Recent().empty() );
        EXPECT_EQ( "", log.AllText() );
    }
}

TEST_F( ResultCacheSavingTest, ADamagedFileLeavesTheCachesEmptyOrPartAndIsKeptAside ) {
    // A good file of two chains, to damage.
    {
        std::unique_ptr<Intake> writer = Start();
        Fold( *writer, { Report( 10, 1, { 11 }, { SelectRow( 1, m_clock.Now(), 100 ) } ),
                         Report( 20, 1, { 11 }, { SelectRow( 1, m_clock.Now(), 100 ),
                                                   SelectRow( 2, m_clock.Now(), 100 ) } ) } );
        writer->UpdateQuestionData( { { 10, Saved( 5 ) }, { 20, Saved( 6 ) } }, {} );
        writer->SaveResultCache( m_stop );
    }
    std::string const good = ReadAll( File() );

    struct Case {
        char const* name;
        std::string bytes;
        std::size_t caches;
        std::size_t rowsOfLast;
        bool keptAside;
    } const cases[] = {
        // The last record (question 20's rows) is cut: the whole records before it stay.
        { "truncated", good.substr( 0, good.size() - 3 ), 2, 0, false },
        { "garbage", std::string( "\xff\xff\xff\xff\x0f garbage", 14 ), 0, 0, true },
        { "empty", "", 0, 0, false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        fs::remove( File().string() + ".unreadable" );
        std::ofstream( File().string(), std::ios::binary | std::ios::trunc ) << c.bytes;
        std::unique_ptr<Intake> reader;
        EXPECT_NO_THROW( reader = Start() );
        EXPECT_EQ( c.caches, reader->Caches().size() );
        if ( c.caches == 2 ) {
            EXPECT_EQ( 1u, reader->Caches().at( 10 ).computerToResultMap.size() );
            EXPECT_EQ( c.rowsOfLast, reader->Caches().at( 20 ).computerToResultMap.size() );
        }
        // The unreadable bytes are kept for whoever looks into it; the next save writes anew.
        EXPECT_EQ( c.keptAside, fs::exists( File().string() + ".unreadable" ) );
        if ( c.keptAside ) {
            EXPECT_EQ( c.bytes, ReadAll( File().string() + ".unreadable" ) );
            reader->SaveResultCache( m_stop );
            EXPECT_EQ( c.bytes, ReadAll( File().string() + ".unreadable" ) );
            EXPECT_NE( "", ReadAll( File() ) );
        }
    }

    // A file that makes the reader fail: logged, kept aside, the server starts with no caches.
    fs::remove( File() );
    std::ofstream( ( m_folder.GetPath() / "ResultCache2.txt" ).string() ) << "not a cache";
    CapturedLog log( 1 );
    std::unique_ptr<Intake> reader = Start();
    EXPECT_TRUE( reader->Caches().empty() );
    EXPECT_TRUE( log.Contains( "Failed to load result cache, " ) );
    EXPECT_EQ( "not a cache", ReadAll( m_folder.GetPath() / "ResultCache2.txt.unreadable" ) );
}

TEST_F( ResultCacheSavingTest, CleaningKeepsActiveAndChainQuestionsThinnedAndDropsUnreadExpiredOnes ) {
    // Expirations are in the database's own time; the caches' times on the simulated clock.
    Run( "insert into questions ( id, expiration ) values "
         "( 1, getutcdate() + interval '1 hour' ), ( 2, getutcdate() + interval '1 hour' ), "
         "( 3, getutcdate() - interval '2 hours' ), ( 4, getutcdate() - interval '2 hours' ), "
         "( 5, getutcdate() - interval '2 hours' ), ( 6, getutcdate() - interval '2 hours' ), "
         "( 7, getutcdate() - interval '30 minutes' );"
         "insert into saved_questions ( id, deleted_flag ) values ( 50, 0 ), ( 60, 1 );" );
    std::unique_ptr<Intake> intake = Start();
    AbsoluteTime const old = m_clock.Now();
    TimeDifference const day( 86400 );
    std::vector<QueryMessage> reports{
        Report( 1, 1, { 11 }, { SelectRow( 1, old, 100 ), SelectRow( 2, old + day, 200 ) } ),
        Report( 2, 1, { 0, 11 }, { CountRow( 3, 100 ) } ),
    };
    for ( std::uint32_t question = 3; question <= 7; ++question ) {
        reports.push_back( Report( question, 1, { 11 }, { SelectRow( 1, old, 100 ) } ) );
    }
    Fold( *intake, reports );
    intake->Caches().at( 1 ).howHashToCountMap[9] = 1;
    // 5 is the newest question of a live saved question, 6 of a deleted one.
    intake->UpdateQuestionData( { { 5, Saved( 50 ) }, { 6, Saved( 60 ) } }, {} );
    // Half an hour before the run: 4 is read (3 never is), and value 200 counted.
    m_clock.SleepFor( TimeDifference( 7 * 86400 - 1800 ) );
    intake->GetCopyOfResultCache( 4 );
    Fold( *intake, { Report( 2, 2, { 0, 11 }, { CountRow( 4, 200 ) } ) } );
    m_clock.SleepFor( TimeDifference( 1800 ) );

    SetNumber( "reports_use_fine_grained_locks", 1 );
    EXPECT_FALSE( intake->GetFineGrainedLocks() );
    {
        CapturedLog log( 21 );
        intake->DoCleanResultCache( m_stop );
        EXPECT_TRUE( log.Contains( "CleanResultCache: After Lock For Writing for CleanResultCache" ) );
        EXPECT_TRUE( log.Contains( "CleanResultCache: Released Lock For Writing for CleanResultCache" ) );
    }
    EXPECT_TRUE( intake->GetFineGrainedLocks() );

    std::vector<std::uint32_t> left;
    for ( auto const& entry : intake->Caches() ) {
        left.push_back( entry.first );
    }
    // 7 expired within the last hour; 4 was read within it; 5 heads a live chain.
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1, 2, 4, 5, 7 } ), left );
    ResultCache const& select = intake->Caches().at( 1 );
    EXPECT_EQ( 1u, select.computerToResultMap.size() );
    EXPECT_EQ( 1u, select.computerToResultMap.count( 2 ) );
    EXPECT_EQ( 1u, select.mostRecentQIDAndTimeMap.count( 2 ) );
    EXPECT_EQ( 0u, select.mostRecentQIDAndTimeMap.count( 1 ) );
    EXPECT_TRUE( select.howHashToCountMap.empty() );
    EXPECT_EQ( 1u, select.reportCount );
    ResultCache const& count = intake->Caches().at( 2 );
    EXPECT_EQ( ( std::map<std::uint32_t, std::uint32_t>{ { 200, 4 } } ), count.howHashToCountMap );
    EXPECT_EQ( 2u, count.reportCount );
    // The deleted saved question's chain went, and with its cache the handled entry of 6.
    EXPECT_EQ( ( SQLQueryMessage::RecentSQIDMap{ { { 50, 0, 0 }, 5 } } ), intake->Recent() );
    EXPECT_EQ( 1u, intake->Handled().count( 5 ) );
    EXPECT_EQ( 0u, intake->Handled().count( 6 ) );
    // Two hours on, the read of 4 is too old.
    m_clock.SleepFor( TimeDifference( 7200 ) );
    intake->DoCleanResultCache( m_stop );
    EXPECT_EQ( 0u, intake->Caches().count( 4 ) );
}

TEST_F( ResultCacheSavingTest, ACleaningRunStoppedOrFailingInTheDatabaseTouchesNoCache ) {
    std::unique_ptr<Intake> intake = Start();
    Fold( *intake, { Report( 3, 1, { 11 }, { SelectRow( 1, m_clock.Now(), 100 ) } ) } );
    AlwaysStopped stopped;
    intake->DoCleanResultCache( stopped );
    EXPECT_EQ( 1u, intake->Caches().size() );

    {
        // No connection to be had: logged too, and nothing touched.
        std::vector<DatabaseConnectionPool::Connection> held;
        for ( unsigned i = 0; i < m_pool.GetMaxActiveConnectionCount(); ++i ) {
            held.push_back( m_pool.GetConection() );
        }
        CapturedLog log( 1 );
        EXPECT_ANY_THROW( intake->DoCleanResultCache( m_stop ) );
        EXPECT_TRUE( log.Contains( "Exception from Clean in SQLQueryMessage, " ) ) << log.AllText();
        EXPECT_EQ( 1u, intake->Caches().size() );
    }

    Run( "alter table questions rename to questions_gone" );
    CapturedLog log( 1 );
    EXPECT_ANY_THROW( intake->DoCleanResultCache( m_stop ) );
    EXPECT_TRUE( log.Contains( "SQL Exception: " ) ) << log.AllText();
    EXPECT_EQ( 1u, intake->Caches().size() );
    // The save-and-clean mutex was let go.
    intake->SaveResultCache( m_stop );
}

TEST_F( ResultCacheSavingTest, ReissuedQuestionsStartFromTheirChainsPreviousQuestion ) {
    std::unique_ptr<Intake> intake = Start();
    AbsoluteTime const t = m_clock.Now();
    Fold( *intake, { Report( 10, 1, { 11 }, { SelectRow( 1, t, 100 ), SelectRow( 2, t, 200 ) } ),
                     Report( 30, 1, { 0, 11 }, { CountRow( 3, 100 ) } ) } );
    intake->UpdateQuestionData( { { 10, Saved( 5 ) }, { 30, Saved( 6, { 0, 11 } ) } }, {} );
    // 12 has its own row for computer 1 before it is handled: the merge keeps it.
    Fold( *intake, { Report( 12, 1, { 11 }, { SelectRow( 1, t, 111 ) } ) } );
    // 11 is of the same saved question with another group: a chain of its own.
    QuestionData otherGroup = Saved( 5 );
    otherGroup.groupID = 1;
    std::map<std::uint32_t, QuestionData> const questions{
        { 11, otherGroup }, { 12, Saved( 5 ) }, { 31, Saved( 6, { 0, 11 } ) }, { 40, Saved( 0 ) } };
    intake->UpdateQuestionData( questions, {} );

    ResultCache const twelve = intake->GetCopyOfResultCache( 12 );
    EXPECT_EQ( 111u, twelve.computerToResultMap.at( 1 ).singularResults[0] );
    EXPECT_EQ( 200u, twelve.computerToResultMap.at( 2 ).singularResults[0] );
    EXPECT_EQ( 1u, twelve.reportCount );
    ResultCache const thirtyOne = intake->GetCopyOfResultCache( 31 );
    EXPECT_EQ( ( std::map<std::uint32_t, std::uint32_t>{ { 100, 3 } } ), thirtyOne.howHashToCountMap );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 0, 11 } ), thirtyOne.whatHashVector );
    EXPECT_EQ( 0u, thirtyOne.reportCount );
    EXPECT_EQ( 0u, thirtyOne.tested );
    EXPECT_EQ( 0u, intake->Caches().count( 11 ) );
    EXPECT_EQ( 0u, intake->Caches().count( 40 ) );

    // The merged rows came from question 10: a report of 31 restarts the count, and one of 12
    // replaces a merged row whatever its time.
    Fold( *intake, { Report( 31, 1, { 0, 11 }, { CountRow( 1, 100 ) } ),
                     Report( 12, 2, { 11 }, { SelectRow( 2, t - TimeDifference( 60 ), 222 ) } ) } );
    EXPECT_EQ( 1u, intake->GetCopyOfResultCache( 31 ).howHashToCountMap.at( 100 ) );
    EXPECT_EQ( 222u, intake->GetCopyOfResultCache( 12 ).computerToResultMap.at( 2 ).singularResults[0] );

    // Handling the same questions again changes nothing.
    std::map<std::uint32_t, ResultCache> const before = intake->Caches();
    SQLQueryMessage::RecentSQIDMap const recent = intake->Recent();
    intake->UpdateQuestionData( questions, {} );
    EXPECT_EQ( recent, intake->Recent() );
    EXPECT_EQ( before.at( 12 ).computerToResultMap, intake->Caches().at( 12 ).computerToResultMap );
    EXPECT_EQ( ( SQLQueryMessage::RecentSQIDMap{
                   { { 5, 0, 0 }, 12 }, { { 5, 1, 0 }, 11 }, { { 6, 0, 0 }, 31 } } ),
               recent );
}

TEST_F( ResultCacheSavingTest, AnOlderQuestionMergesNothingAndMovesTheChainBackOnlyWhenNotHandledHere ) {
    std::unique_ptr<Intake> intake = Start();
    Fold( *intake, { Report( 20, 1, { 11 }, { SelectRow( 1, m_clock.Now(), 100 ) } ) } );
    // As loaded from the file: the chain's newest is 20, which this run has not handled.
    std::map<std::uint32_t, ResultCache> caches;
    SQLQueryMessage::RecentSQIDMap loaded{ { { 5, 0, 0 }, 20 } };
    caches[20] = intake->Caches().at( 20 );
    intake->SwapSerializationData( intake->GetDatabaseEpoch(), caches, loaded );
    intake->UpdateQuestionData( { { 15, Saved( 5 ) } }, {} );
    EXPECT_EQ( 0u, intake->Caches().count( 15 ) );
    EXPECT_EQ( 15u, intake->Recent().at( { 5, 0, 0 } ) );

    // Once this run handled 20, an older question seen later leaves the chain at 20.
    intake->UpdateQuestionData( { { 20, Saved( 5 ) } }, {} );
    EXPECT_EQ( 20u, intake->Recent().at( { 5, 0, 0 } ) );
    EXPECT_EQ( 1u, intake->GetCopyOfResultCache( 20 ).computerToResultMap.size() );
    intake->UpdateQuestionData( { { 17, Saved( 5 ) } }, {} );
    EXPECT_EQ( 20u, intake->Recent().at( { 5, 0, 0 } ) );
    EXPECT_EQ( 0u, intake->Handled().count( 17 ) );
}

TEST_F( ResultCacheSavingTest, AChainsFirstQuestionMergesItsSeedingQuestionsByColumn ) {
    std::unique_ptr<Intake> intake = Start();
    AbsoluteTime const t = m_clock.Now();
    // Seed 1 answers columns (11, 12), seed 2 column 99 only, which the new question lacks.
    Row two = SelectRow( 1, t, 100 );
    two.singularResults = { 100, 101 };
    Fold( *intake, { Report( 1, 1, { 11, 12 }, { two } ),
                     Report( 2, 1, { 99 }, { SelectRow( 2, t, 900 ) } ) } );
    CapturedLog log( 51 );
    // The question is a seed of its own saved question, and is passed over as one.
    std::map<std::uint32_t, std::set<std::uint32_t>> const seeds{ { 5, { 1, 2, 30, 77 } } };
    intake->UpdateQuestionData( { { 30, Saved( 5, { 12, 13 } ) } }, seeds );
    EXPECT_TRUE( log.Contains( "merging data from qids 1,2,30,77 with question 30" ) );
    EXPECT_TRUE( log.Contains( "Skipping: No applicable what_hash found in seeding question 2" ) );
    EXPECT_FALSE( log.Contains( "seeding question 30" ) );
    ResultCache const thirty = intake->GetCopyOfResultCache( 30 );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 12, 13 } ), thirty.whatHashVector );
    ASSERT_EQ( 1u, thirty.computerToResultMap.size() );
    // Column 12 came from the seed; 13, which it lacks, holds no result.
    EXPECT_EQ( ( InlineVector<std::uint32_t, 8>{ 101, QueryMessage::NoResultsHash } ),
               thirty.computerToResultMap.at( 1 ).singularResults );
    EXPECT_EQ( 0u, thirty.reportCount );

    // The seeds serve the chain's first question only; the second merges from the first.
    intake->UpdateQuestionData( { { 31, Saved( 5, { 12, 13 } ) } }, seeds );
    EXPECT_EQ( thirty.computerToResultMap, intake->GetCopyOfResultCache( 31 ).computerToResultMap );
    // A seed without a cache gets none.
    EXPECT_EQ( 0u, intake->Caches().count( 77 ) );
}

TEST_F( ResultCacheSavingTest, HandledQuestionsAreBoundedAndCounted ) {
    SetNumber( "max_saved_question_entries", 1 );
    std::unique_ptr<Intake> intake = Start();
    intake->UpdateQuestionData( { { 10, Saved( 5 ) }, { 11, Saved( 5 ) }, { 12, Saved( 6 ) } }, {} );
    EXPECT_EQ( 1u, intake->Handled().size() );
    // The chains still follow their newest questions.
    EXPECT_EQ( ( SQLQueryMessage::RecentSQIDMap{ { { 5, 0, 0 }, 11 }, { { 6, 0, 0 }, 12 } } ),
               intake->Recent() );
    ServerDiagnosticData data;
    intake->GetDiagnostics( data );
    bool found = false;
    for ( auto const& [key, value] : data.Entries() ) {
        if ( key == "Saved Question Entries Not Kept" ) {
            found = true;
            EXPECT_EQ( "2", value );
        }
    }
    EXPECT_TRUE( found );
}

TEST( MergeMapTest, KeepsTheDestinationsEntriesAndAddsTheOthers ) {
    std::map<std::uint32_t, std::uint32_t> destination{ { 1, 10 }, { 3, 30 } };
    MergeMap( std::map<std::uint32_t, std::uint32_t>{ { 1, 99 }, { 2, 20 }, { 4, 40 } }, destination );
    EXPECT_EQ( ( std::map<std::uint32_t, std::uint32_t>{ { 1, 10 }, { 2, 20 }, { 3, 30 }, { 4, 40 } } ),
               destination );
    std::map<std::uint32_t, std::uint32_t> empty;
    MergeMap( destination, empty );
    EXPECT_EQ( destination, empty );
}
