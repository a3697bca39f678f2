// Tests of the arithmetic of question results.

#include "Client/Questions/ResultMerging.h"

#include <gtest/gtest.h>

namespace {

using Row = QueryMessage::SelectResult;

QueryMessage Counting( ValueCountMap const& map, std::uint32_t maxUnique ) {
    std::vector<Row> rows;
    ConvertResultMapToVector( rows, map );
    return QueryMessage( 5, 10, 1, 0, 0, AbsoluteTime( 1000 ), {}, {}, false, 1, 0, maxUnique, 1, 1,
                         1, 1, 64000, TimeDifference( 10 ), TimeDifference( 10 ),
                         TimeDifference( 5 ), rows, { 0, 77 }, {},
                         { TimeDifference( 60 ), TimeDifference( 60 ) }, false, false );
}

ValueCountMap MapOf( QueryMessage const& q ) {
    ValueCountMap map;
    ConvertResultVectorToMap( q.SelectResults(), map );
    return map;
}

Row Ordinary( std::uint32_t computer, std::uint32_t value, double time ) {
    Row row;
    row.pluralFlags = { 0 };
    row.singularResults = { value };
    row.computerID = computer;
    row.answerTime = AbsoluteTime( time );
    return row;
}

QueryMessage OrdinaryWith( std::vector<Row> rows ) {
    return QueryMessage( 5, 10, 1, 0, 0, AbsoluteTime( 1000 ), {}, {}, false, 1, 0, 10, 0, 0, 0, 0,
                         64000, TimeDifference( 10 ), TimeDifference( 10 ), TimeDifference( 5 ),
                         std::move( rows ), { 77 }, {}, { TimeDifference( 60 ) }, false, false );
}

TEST( ResultMergingTest, UniqueValueLimit ) {
    ValueCountMap map{ { 7, 2 } };
    bool overflow = false;
    UpdateResultMap( map, 9, 1, 1, overflow );
    EXPECT_EQ( ( ValueCountMap{ { 1, 1 }, { 7, 2 } } ), map );
    EXPECT_TRUE( overflow );

    ValueCountMap other{ { 7, 2 } };
    bool noOverflow = false;
    UpdateResultMap( other, 7, 3, 1, noOverflow );
    EXPECT_EQ( ( ValueCountMap{ { 7, 5 } } ), other );
    EXPECT_FALSE( noOverflow );

    // The overflow entry grows beyond the maximum.
    UpdateResultMap( map, 11, 4, 1, overflow );
    EXPECT_EQ( ( ValueCountMap{ { 1, 5 }, { 7, 2 } } ), map );
}

TEST( ResultMergingTest, CountingRowsRoundTrip ) {
    std::vector<Row> rows;
    ConvertResultMapToVector( rows, { { 9, 0 }, { 3, -2 }, { 5, 4 } } );
    ASSERT_EQ( 2u, rows.size() );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ std::uint32_t( -2 ), 3 } ), rows[0].singularResults );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0 } ), rows[0].pluralFlags );
    EXPECT_EQ( QueryMessage::Epoch(), rows[0].answerTime );
    EXPECT_EQ( ( ValueCountMap{ { 3, -2 }, { 5, 4 } } ), [&] {
        ValueCountMap map;
        ConvertResultVectorToMap( rows, map );
        return map;
    }() );
}

TEST( ResultMergingTest, ReplacingAContributionMovesTheCount ) {
    QueryMessage question = Counting( { { 7, 1 } }, 10 );
    QueryMessage const last = Counting( { { 7, 1 } }, 10 );
    QueryMessage const answer = Counting( { { 9, 1 } }, 10 );
    bool overflow = false;
    ASSERT_TRUE( SubtractAndAddResults( AbsoluteTime( 5 ), question, last, answer, overflow ) );
    EXPECT_EQ( ( ValueCountMap{ { 9, 1 } } ), MapOf( question ) );
    EXPECT_EQ( 1u, question.SelectResults().size() );
    EXPECT_EQ( 1u, question.tested );
    EXPECT_FALSE( overflow );

    // Adding goes through the same limit.
    QueryMessage full = Counting( { { 7, 1 } }, 1 );
    ASSERT_TRUE( AddResults( full, Counting( { { 8, 2 } }, 1 ), overflow ) );
    EXPECT_EQ( ( ValueCountMap{ { 1, 2 }, { 7, 1 } } ), MapOf( full ) );
    EXPECT_EQ( 2u, full.tested );
    EXPECT_TRUE( overflow );
}

TEST( ResultMergingTest, EmptyAnswerAddsDeletionRows ) {
    QueryMessage question = OrdinaryWith( {} );
    QueryMessage const last = OrdinaryWith( { Ordinary( 44, 5, 100 ) } );
    bool overflow = false;
    ASSERT_TRUE( SubtractAndAddResults( AbsoluteTime( 300 ), question, last, OrdinaryWith( {} ),
                                        overflow ) );
    ASSERT_EQ( 1u, question.SelectResults().size() );
    Row const& row = question.SelectResults()[0];
    EXPECT_EQ( 44u, row.computerID );
    EXPECT_EQ( AbsoluteTime( 300 ), row.answerTime );
    EXPECT_TRUE( row.singularResults.empty() );
    EXPECT_EQ( ( std::vector<std::vector<std::uint32_t>>{ { 3 } } ), row.pluralResults );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0x80 } ), row.pluralFlags );
    EXPECT_TRUE( QueryMessage::IsDeletedResult( row, 1 ) );

    // Nine columns: two flag bytes, the last filled with zero bits.
    Row const wide = MakeDeletionRow( 1, AbsoluteTime( 0 ), 9 );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0xFF, 0x80 } ), wide.pluralFlags );

    // A new answer with rows is appended instead.
    QueryMessage again = OrdinaryWith( {} );
    ASSERT_TRUE( SubtractAndAddResults( AbsoluteTime( 300 ), again, last,
                                        OrdinaryWith( { Ordinary( 44, 6, 200 ) } ), overflow ) );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 6 } ), again.SelectResults()[0].singularResults );
}

TEST( ResultMergingTest, DifferentSelectsAreNotMerged ) {
    QueryMessage question = OrdinaryWith( {} );
    QueryMessage const other = Counting( {}, 10 );
    bool overflow = false;
    EXPECT_FALSE( AddResults( question, other, overflow ) );
    EXPECT_FALSE( SubtractAndAddResults( AbsoluteTime( 0 ), question, other, other, overflow ) );
    EXPECT_EQ( OrdinaryWith( {} ), question );
}

TEST( ResultMergingTest, AnswersEqualUpToTheirTimes ) {
    QueryMessage const a = OrdinaryWith( { Ordinary( 44, 5, 100 ) } );
    QueryMessage const b = OrdinaryWith( { Ordinary( 45, 5, 900 ) } );
    EXPECT_FALSE( AnswersDiffer( a, b ) );
    EXPECT_TRUE( AnswersDiffer( a, OrdinaryWith( { Ordinary( 44, 6, 100 ) } ) ) );
    EXPECT_TRUE( AnswersDiffer( a, OrdinaryWith( {} ) ) );
    QueryMessage counted = a;
    counted.passed = 1;
    EXPECT_TRUE( AnswersDiffer( a, counted ) );
}

}  // namespace
