// ResultCacheInfoTest.cpp - the result summary: its element, counts by layout, exclusions,
// errors and empty answers, action statuses and the verification cache; and the per-age counts.

#include <gtest/gtest.h>

#include "Foundation/Fnv1a.h"
#include "Runtime/Posix/ThreadModel.h"
#include "SOAP/Requests/KorvelSOAPTagData.h"
#include "SOAP/Results/ResultCache.h"
#include "Server/Results/ResultCacheHelper.h"
#include "Server/Results/ResultCacheInfo.h"
#include "Server/Strings/SQLStringHashes.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr std::uint32_t QID = 40;
AbsoluteTime const NOW( 8e8 );

QueryMessage::SelectResult Row( std::vector<std::uint8_t> flags,
                                std::vector<std::uint32_t> singular,
                                std::vector<std::vector<std::uint32_t>> plural = {},
                                double age = 10 ) {
    QueryMessage::SelectResult row;
    row.pluralFlags.assign( flags.begin(), flags.end() );
    row.singularResults.assign( singular.begin(), singular.end() );
    row.pluralResults = std::move( plural );
    row.answerTime = NOW - TimeDifference( age );
    return row;
}

class ResultCacheInfoTest : public testing::Test {
protected:
    ResultCacheInfoTest() : m_hashes( m_threads ) {}

    // Adds a computer's row answered for the question.
    void Answer( ResultCache& cache,
                 std::uint32_t computerID,
                 QueryMessage::SelectResult row,
                 std::uint32_t questionID = QID ) {
        row.computerID = computerID;
        cache.mostRecentQIDAndTimeMap[computerID] = { questionID, row.answerTime };
        cache.computerToResultMap[computerID] = std::move( row );
    }

    struct CountCase {
        bool excludeErrors;
        bool excludeNoResults;
        std::uint32_t rows, machines, errors, noResults;
    };

    // Summarises the cache under each case's exclusions and checks the four counts.
    template <std::size_t N>
    void ExpectCounts( ResultCache const& cache, CountCase const ( &cases )[N] ) {
        for ( CountCase const& c : cases ) {
            SCOPED_TRACE( testing::Message() << c.excludeErrors << c.excludeNoResults );
            ResultCacheInfo::Options options;
            options.excludeErrorRows = c.excludeErrors;
            options.excludeNoResultRows = c.excludeNoResults;
            ResultCacheInfo const info = Summarise( cache, options );
            EXPECT_EQ( c.rows, info.row_count );
            EXPECT_EQ( c.machines, info.row_count_machines );
            EXPECT_EQ( c.errors, info.error_count );
            EXPECT_EQ( c.noResults, info.no_results_count );
        }
    }

    ResultCacheInfo Summarise( ResultCache const& cache,
                               ResultCacheInfo::Options const& options = {},
                               std::uint32_t questionID = QID ) {
        m_rows.clear();
        m_questionIDs.clear();
        return MakeResultCacheInfo( m_hashes, questionID, 0, options, cache, cache, NOW, {},
                                    m_questionIDs, m_rows );
    }

    Posix::ThreadModel m_threads;
    SQLStringHashes m_hashes;
    std::set<std::uint32_t> m_questionIDs;
    DistinctResultRows m_rows;
};

}  // namespace

TEST_F( ResultCacheInfoTest, WritesAndReadsTheResultInfoElement ) {
    EXPECT_EQ(
        "<result_info><age>0</age><id>0</id><report_count>0</report_count>"
        "<saved_question_id>0</saved_question_id><question_id>0</question_id>"
        "<archived_question_id>0</archived_question_id><seconds_since_issued>0</seconds_since_issued>"
        "<issue_seconds>0</issue_seconds><expire_seconds>0</expire_seconds><tested>0</tested>"
        "<passed>0</passed><mr_tested>0</mr_tested><mr_passed>0</mr_passed>"
        "<estimated_total>0</estimated_total><select_count>0</select_count><row_count>0</row_count>"
        "<row_count_machines>0</row_count_machines><error_count>0</error_count>"
        "<no_results_count>0</no_results_count><row_count_flag>0</row_count_flag></result_info>",
        ResultCacheInfo().ToXML() );

    ResultCacheInfo info( 4000000000u, 2, 3, 4, 5, 6, 7 );
    info.row_count = 8;
    std::string const xml = info.ToXML();
    EXPECT_NE( std::string::npos, xml.find( "<age>0</age><id>4000000000</id>" ) );
    EXPECT_NE( std::string::npos, xml.find( "<question_id>4000000000</question_id>" ) );
    EXPECT_NE( std::string::npos,
               xml.find( "<seconds_since_issued>3</seconds_since_issued><issue_seconds>4</issue_seconds>"
                         "<expire_seconds>5</expire_seconds>" ) );
    EXPECT_NE( std::string::npos, xml.find( "<select_count>7</select_count><row_count>8</row_count>" ) );

    // Read back from a request: issue_seconds is not read, the flag is.
    KorvelSOAPTagData element( nullptr, "result_info", "" );
    char const* const names[] = { "age", "id", "report_count", "saved_question_id", "question_id",
                                  "archived_question_id", "seconds_since_issued", "issue_seconds",
                                  "expire_seconds", "tested", "passed", "mr_tested", "mr_passed",
                                  "estimated_total", "select_count", "row_count",
                                  "row_count_machines", "error_count", "no_results_count" };
    unsigned value = 1;
    for ( char const* name : names ) {
        element.AddChild( name )->SetText( std::to_string( value++ ) );
    }
    element.AddChild( "row_count_flag" )->SetText( "1" );
    ResultCacheInfo const read( element );
    EXPECT_EQ( 1u, read.age );
    EXPECT_EQ( 2u, read.id );
    EXPECT_EQ( 6u, read.archived_question_id );
    EXPECT_EQ( 0u, read.issue_seconds );
    EXPECT_EQ( 19u, read.no_results_count );
    EXPECT_TRUE( read.options.rowCountFlag );
    EXPECT_EQ( 0u, ResultCacheInfo( KorvelSOAPTagData( nullptr, "result_info", "" ) ).id );
}

TEST_F( ResultCacheInfoTest, CountLayoutCountsValuesErrorsAndEmptyAnswers ) {
    std::uint32_t const what = 0x1234;
    std::uint32_t const h1 = 1000;
    std::uint32_t const flagged = 1001;
    std::uint32_t const unknown = 1002;
    m_hashes.SetErrorFlagForTesting( EventID{ what, h1 }, false );
    m_hashes.SetErrorFlagForTesting( EventID{ what, flagged }, true );
    ResultCache cache;
    cache.whatHashVector = { 0, what };
    cache.reportCount = 9;
    for ( auto [hash, count] : std::map<std::uint32_t, std::uint32_t>{ { h1, 5 }, { 0, 2 }, { 2, 1 } } ) {
        cache.howHashToCountMap[hash] = count;
        cache.mostRecentQIDAndTimeMap[hash] = { QID, NOW };
    }
    // Not counted: another question's value, a value without a recent entry, a negative count.
    cache.howHashToCountMap[77] = 4;
    cache.mostRecentQIDAndTimeMap[77] = { QID + 1, NOW };
    cache.howHashToCountMap[78] = 4;
    cache.howHashToCountMap[79] = 0x80000000u;
    cache.mostRecentQIDAndTimeMap[79] = { QID, NOW };

    CountCase const cases[] = {
        { false, false, 3, 8, 1, 1 },
        { true, true, 1, 5, 1, 1 },
        { true, false, 2, 7, 1, 1 },
    };
    ExpectCounts( cache, cases );
    EXPECT_EQ( 9u, Summarise( cache ).report_count );
    EXPECT_EQ( std::set<std::uint32_t>{ QID }, m_questionIDs );
    EXPECT_TRUE( m_rows.empty() );
    // Flagged and unknown strings are errors; every question ID counts with question ID 0.
    cache.howHashToCountMap = { { flagged, 3 }, { unknown, 4 }, { 77, 4 } };
    cache.mostRecentQIDAndTimeMap[flagged] = { QID, NOW };
    cache.mostRecentQIDAndTimeMap[unknown] = { QID, NOW };
    ResultCacheInfo const any = Summarise( cache, {}, 0 );
    EXPECT_EQ( 3u, any.row_count );
    EXPECT_EQ( 3u, any.error_count );
    EXPECT_EQ( 11u, any.row_count_machines );
    EXPECT_EQ( ( std::set<std::uint32_t>{ QID, QID + 1 } ), m_questionIDs );
}

TEST_F( ResultCacheInfoTest, RowLayoutCountsDistinctRowsPerAgeBucket ) {
    ResultCache cache;
    cache.whatHashVector = { 11, 12 };
    cache.tested = 4;
    cache.passed = 3;
    EXPECT_EQ( ( std::pair<std::uint32_t, std::uint32_t>( 0, 0 ) ),
               std::make_pair( Summarise( cache ).row_count, Summarise( cache ).row_count_machines ) );
    EXPECT_EQ( 4u, Summarise( cache ).tested );

    Answer( cache, 1, Row( { 0x00 }, { 5, 6 }, {}, 10 ) );
    Answer( cache, 2, Row( { 0x00 }, { 5, 6 }, {}, 500 ) );    // same bucket (600 s)
    Answer( cache, 3, Row( { 0x00 }, { 5, 6 }, {}, 4000 ) );   // next bucket
    Answer( cache, 4, Row( { 0x00 }, { 5, 6 } ), QID + 1 );    // another question's answer
    Answer( cache, 5, Row( { 0x40 }, { 5 }, { { 6, 7 } } ) );
    ResultCacheInfo const info = Summarise( cache );
    EXPECT_EQ( 3u, info.row_count );
    EXPECT_EQ( 4u, info.row_count_machines );
    ASSERT_EQ( 3u, m_rows.size() );
    // Equal values order by the bucketed answer time, the older bucket first.
    auto const older = m_rows.begin();
    EXPECT_EQ( ( std::set<std::uint32_t>{ 3 } ), older->second );
    EXPECT_EQ( NOW - TimeDifference( 86400 ), older->first.answerTime );
    auto const recent = std::next( older );
    EXPECT_EQ( ( std::set<std::uint32_t>{ 1, 2 } ), recent->second );
    EXPECT_EQ( NOW - TimeDifference( 600 ), recent->first.answerTime );

    ResultCacheInfo::Options all;
    all.allQuestionIDs = true;
    EXPECT_EQ( 5u, Summarise( cache, all ).row_count_machines );
    EXPECT_EQ( 5u, Summarise( cache, {}, 0 ).row_count_machines );
    EXPECT_EQ( ( std::set<std::uint32_t>{ QID, QID + 1 } ), m_questionIDs );
}

TEST_F( ResultCacheInfoTest, ExclusionsCountEmptyAnswersAndErrorsPerComputerOrPerRow ) {
    std::uint32_t const bad = 900;
    m_hashes.SetErrorFlagForTesting( EventID{ 12, bad }, true );
    m_hashes.SetErrorFlagForTesting( EventID{ 12, 901 }, false );
    m_hashes.SetErrorFlagForTesting( EventID{ 11, 5 }, false );
    ResultCache cache;
    cache.whatHashVector = { 11, 12 };
    Answer( cache, 1, Row( { 0x00 }, { 5, 0 } ) );
    Answer( cache, 2, Row( { 0x00 }, { 5, 0 } ) );
    Answer( cache, 3, Row( { 0x00 }, { 5, QueryMessage::NoResultsStringHash } ) );
    Answer( cache, 4, Row( { 0x40 }, { 5 }, { { 901, bad } } ) );   // plural error: always seen
    Answer( cache, 5, Row( { 0x00 }, { 5, bad } ) );   // singular error: only when excluding
    Answer( cache, 6, Row( { 0x00 }, { 5, 777 } ) );   // unknown string
    Answer( cache, 7, Row( { 0x00 }, { 5, 901 } ) );

    CountCase const cases[] = {
        // Marks count once per distinct row: {5,0} twice is one row.
        { false, false, 6, 7, 1, 2 },
        // Dropped rows count once per computer.
        { false, true, 4, 4, 1, 3 },
        { true, false, 3, 4, 3, 2 },
        { true, true, 1, 1, 3, 3 },
    };
    ExpectCounts( cache, cases );
}

TEST_F( ResultCacheInfoTest, ActionStatusesTheVerificationCacheAndTheStatusColumn ) {
    std::uint32_t const action = 77;
    std::uint32_t const completed = Fnv1aLow32( "77:completed." );
    std::uint32_t const running = Fnv1aLow32( "77:running." );
    std::uint32_t const otherAction = Fnv1aLow32( "78:completed." );
    ResultCache cache;
    cache.whatHashVector = { 11, ACTION_STATUS_WHAT_HASH };
    Answer( cache, 1, Row( { 0x00 }, { 5, completed } ) );
    Answer( cache, 2, Row( { 0x40 }, { 5 }, { { 1, running, completed } } ) );
    Answer( cache, 3, Row( { 0x00 }, { 5, otherAction } ) );
    Answer( cache, 4, Row( { 0xC0 }, {}, { { 6, 7 }, { completed } } ) );
    ResultCache verification;
    verification.whatHashVector = { 11 };
    verification.computerToResultMap[1] = Row( { 0x00 }, { 1 } );
    // A deleted verification row does not verify.
    verification.computerToResultMap[2] = Row( { 0x80 }, {}, { { 3 } } );

    ResultCacheInfo::Options options;
    options.actionID = action;
    ResultCacheInfo const info = MakeResultCacheInfo( m_hashes, QID, QID + 1, options, cache,
                                                      verification, NOW, {}, m_questionIDs, m_rows );
    EXPECT_EQ( 3u, info.row_count );
    EXPECT_EQ( 3u, info.row_count_machines );
    EXPECT_EQ( 0u, info.malformed_row_count );
    std::map<std::uint32_t, QueryMessage::SelectResult> byComputer;
    for ( auto const& [row, computers] : m_rows ) {
        byComputer[*computers.begin()] = row;
    }
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 5, QueryMessage::ActionStatusVerifiedHash } ),
               std::vector<std::uint32_t>( byComputer[1].singularResults.begin(),
                                           byComputer[1].singularResults.end() ) );
    // The first status of the plural list, as a singular column.
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 5, running } ),
               std::vector<std::uint32_t>( byComputer[2].singularResults.begin(),
                                           byComputer[2].singularResults.end() ) );
    EXPECT_EQ( 0x80, byComputer[4].pluralFlags[0] );
    EXPECT_EQ( completed, byComputer[4].singularResults[0] );

    ResultCacheInfo::Options statusOnly;
    statusOnly.statusColumnOnly = true;
    Summarise( cache, statusOnly );
    ASSERT_EQ( 4u, m_rows.size() );
    for ( auto const& [row, computers] : m_rows ) {
        EXPECT_EQ( 1u, row.pluralFlags.size() );
        EXPECT_EQ( 1u, row.singularResults.size() + row.pluralResults.size() );
    }
}

TEST_F( ResultCacheInfoTest, RowsThatDoNotMatchTheirColumnsAreSkippedAndCounted ) {
    CapturedLog log( 30 );
    ResultCache cache;
    cache.whatHashVector = { 11, ACTION_STATUS_WHAT_HASH };
    Answer( cache, 1, Row( { 0x00 }, { 5, Fnv1aLow32( "9:failed." ) } ) );
    Answer( cache, 2, Row( {}, { 5, 6 } ) );                      // no flag byte
    Answer( cache, 3, Row( { 0xC0 }, {}, { { 6 } } ) );           // a plural list missing
    Answer( cache, 4, Row( { 0x00 }, { 5 } ) );                   // a singular value missing
    Answer( cache, 5, Row( { 0x40 }, {}, { { 1 } } ) );           // an action status without a first value
    Answer( cache, 6, Row( { 0x00 }, { 5, 6, 7 } ) );             // a value too many
    ResultCacheInfo::Options options;
    options.actionID = 9;
    ResultCacheInfo const info = Summarise( cache, options );
    EXPECT_EQ( 1u, info.row_count );
    EXPECT_EQ( 5u, info.malformed_row_count );
    EXPECT_TRUE( log.Contains( "skipped 5 rows" ) );
    EXPECT_TRUE( log.Contains( "MakeResultCacheInfo: qid=40 Done. reportCount=0 rowCount=1 "
                               "errorCount=0 noResultsCount=0 rowCountMachines=1" ) );
}

TEST( ResultCacheHelperTest, CountsValuesPerAgeBucketWithTheirEarliestTimes ) {
    std::uint32_t const x = 100, y = 101, z = 102;
    auto row = [&]( std::vector<std::uint32_t> singular,
                    std::vector<std::vector<std::uint32_t>> plural,
                    double age ) {
        std::vector<std::uint8_t> flags{ plural.empty() ? std::uint8_t( 0 ) : std::uint8_t( 0x40 ) };
        return Row( flags, std::move( singular ), std::move( plural ), age );
    };
    DistinctResultRows rows;
    rows[row( { x, y }, {}, 100 )] = { 1, 2, 3 };
    rows[row( { x, z }, {}, 50 )] = { 4, 5 };
    rows[row( { x }, { { y, z } }, 5000 )] = { 6, 7, 8, 9 };
    rows[row( { z }, {}, 6000 )] = {};

    std::map<std::uint32_t, ResultCache> perAge;
    perAge[86400].whatHashVector = { 9, 9 };
    CapturedLog log( 30 );
    ConvertToCountingQuestionPerAgeResultCacheMap( QID, rows, {}, 0x5555, NOW, perAge );
    EXPECT_TRUE( log.Contains( "Aggregate data by value - begin" ) );
    EXPECT_TRUE( log.Contains( "Aggregate data by value - end" ) );

    ASSERT_EQ( 2u, perAge.size() );
    ResultCache const& recent = perAge.at( 600 );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 0, 0x5555 } ), recent.whatHashVector );
    EXPECT_EQ( ( std::map<std::uint32_t, std::uint32_t>{ { x, 5 }, { y, 3 }, { z, 2 } } ),
               recent.howHashToCountMap );
    // The earliest answer time of x among its rows.
    EXPECT_EQ( NOW - TimeDifference( 100 ), recent.mostRecentQIDAndTimeMap.at( x ).second );
    EXPECT_EQ( QID, recent.mostRecentQIDAndTimeMap.at( x ).first );
    ResultCache const& older = perAge.at( 86400 );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 9, 9 } ), older.whatHashVector );
    EXPECT_EQ( ( std::map<std::uint32_t, std::uint32_t>{ { x, 4 }, { y, 4 }, { z, 4 } } ),
               older.howHashToCountMap );

    std::map<std::uint32_t, std::pair<std::uint32_t, AbsoluteTime>> times;
    ResultCacheHelper::UpdateMostRecentQIDAndTimeMap( 1, 5, AbsoluteTime( 10 ), times );
    ResultCacheHelper::UpdateMostRecentQIDAndTimeMap( 2, 5, AbsoluteTime( 10 ), times );
    ResultCacheHelper::UpdateMostRecentQIDAndTimeMap( 3, 5, AbsoluteTime( std::nan( "" ) ), times );
    EXPECT_EQ( 1u, times.at( 5 ).first );
    ResultCacheHelper::UpdateMostRecentQIDAndTimeMap( 4, 5, AbsoluteTime( 9 ), times );
    EXPECT_EQ( 4u, times.at( 5 ).first );

    std::map<std::uint32_t, ResultCache> untouched;
    ConvertToCountingQuestionPerAgeResultCacheMap( QID, {}, {}, 1, NOW, untouched );
    EXPECT_TRUE( untouched.empty() );
}
