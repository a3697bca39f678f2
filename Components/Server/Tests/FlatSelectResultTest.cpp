// FlatSelectResultTest.cpp - select results unpacked per column, merged by column time and
// packed into another question's layout.

#include <gtest/gtest.h>

#include "Server/Results/FlatSelectResult.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

QueryMessage::SelectResult MakeRow( std::vector<std::uint8_t> flags,
                                    std::vector<std::uint32_t> singular,
                                    std::vector<std::vector<std::uint32_t>> plural,
                                    double answerTime,
                                    std::uint32_t computerID = 7 ) {
    QueryMessage::SelectResult row;
    row.pluralFlags.assign( flags.begin(), flags.end() );
    row.singularResults.assign( singular.begin(), singular.end() );
    row.pluralResults = std::move( plural );
    row.answerTime = AbsoluteTime( answerTime );
    row.computerID = computerID;
    return row;
}

std::vector<std::uint8_t> Bytes( InlineVector<std::uint8_t, 8> const& v ) {
    return std::vector<std::uint8_t>( v.begin(), v.end() );
}

std::vector<std::uint32_t> Values( InlineVector<std::uint32_t, 8> const& v ) {
    return std::vector<std::uint32_t>( v.begin(), v.end() );
}

}  // namespace

TEST( FlatSelectResultTest, PacksFlagsMostSignificantBitFirst ) {
    std::vector<bool> flags( 11, false );
    flags[0] = true;
    flags[9] = true;
    std::vector<std::uint8_t> packed{ 0xAA };
    FlatSelectResult::ToPluralFlags( flags, packed );
    // Appended, not replaced; columns 8 to 10 in the high bits of the second byte.
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0xAA, 0x80, 0x40 } ), packed );

    InlineVector<std::uint8_t, 8> bytes{ 0x80, 0x40 };
    EXPECT_EQ( flags, FlatSelectResult::ToSimpleFlags( std::vector<std::uint32_t>( 11 ), bytes ) );
    EXPECT_TRUE( FlatSelectResult::ToSimpleFlags( {}, bytes ).empty() );
    // Eight columns fill one byte exactly.
    std::vector<std::uint8_t> eight;
    FlatSelectResult::ToPluralFlags( std::vector<bool>( 8, true ), eight );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0xFF } ), eight );
}

TEST( FlatSelectResultTest, UnpackingAndPackingGivesTheSameRow ) {
    struct Case {
        std::vector<std::uint8_t> flags;
        std::vector<std::uint32_t> singular;
        std::vector<std::vector<std::uint32_t>> plural;
        std::size_t columns;
    } const cases[] = {
        { { 0x00 }, { 5 }, {}, 1 },
        { { 0x80 }, {}, { { 1, 2, 3 } }, 1 },
        { { 0xA0 }, { 9 }, { { 1 }, {} }, 3 },
        // Eleven columns over two flag bytes.
        { { 0x80, 0x40 }, { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, { { 10 }, { 11, 12 } }, 11 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.columns );
        QueryMessage::SelectResult const row = MakeRow( c.flags, c.singular, c.plural, 100 );
        FlatSelectResult const flat( std::vector<std::uint32_t>( c.columns, 1 ), row );
        QueryMessage::SelectResult packed;
        packed.evaluationTimes = { AbsoluteTime( 3 ) };
        flat.ToSelectResult( packed );
        EXPECT_EQ( c.flags, Bytes( packed.pluralFlags ) );
        EXPECT_EQ( c.singular, Values( packed.singularResults ) );
        EXPECT_EQ( c.plural, packed.pluralResults );
        EXPECT_EQ( 7u, packed.computerID );
        EXPECT_EQ( AbsoluteTime( 100 ), packed.answerTime );
        EXPECT_EQ( std::vector<AbsoluteTime>( c.columns, AbsoluteTime( 100 ) ),
                   packed.perColumnAnswerTimes );
        EXPECT_EQ( std::vector<AbsoluteTime>{ AbsoluteTime( 3 ) }, packed.evaluationTimes );
    }
}

TEST( FlatSelectResultTest, MergesIntoTheDestinationLayout ) {
    // Source columns (what-hashes): 10 plural, 20 singular. Destination: 20, 30, 10.
    std::vector<std::uint32_t> const source{ 10, 20 };
    std::vector<std::uint32_t> const destination{ 20, 30, 10 };
    FlatSelectResult::ComputerToResultMap from;
    from[1] = MakeRow( { 0x80 }, { 21 }, { { 11, 12 } }, 500, 1 );
    from[2] = MakeRow( { 0x80 }, { 22 }, { { 13 } }, 500, 2 );
    from[3] = MakeRow( { 0x80 }, { 23 }, { { 14 } }, 500, 3 );
    FlatSelectResult::ComputerToResultMap to;
    // Computer 2: all columns answered at the source's time: nothing is taken.
    to[2] = MakeRow( { 0x00 }, { 90, 91, 92 }, {}, 500, 2 );
    to[2].evaluationTimes = { AbsoluteTime( 1 ) };
    // Computer 3: column 10 answered earlier, the others later.
    to[3] = MakeRow( { 0x00 }, { 93, 94, 95 }, {}, 600, 3 );
    to[3].perColumnAnswerTimes = { AbsoluteTime( 600 ), AbsoluteTime( 600 ), AbsoluteTime( 400 ) };
    to[3].evaluationTimes = { AbsoluteTime( 1 ) };
    // Computer 4 exists only in the destination.
    to[4] = MakeRow( { 0x00 }, { 1, 2, 3 }, {}, 100, 4 );
    FlatSelectResult::ComputerToResultMap const untouched = to;

    EXPECT_EQ( 0u, FlatSelectResult::MergeComputerToResultMap( source, destination, from, to ) );

    ASSERT_EQ( 4u, to.size() );
    // New computer: in the destination's order, the missing column 30 as 0 with time 0, which
    // does not lower the row's time.
    QueryMessage::SelectResult const& added = to[1];
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0x20 } ), Bytes( added.pluralFlags ) );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 21, 0 } ), Values( added.singularResults ) );
    EXPECT_EQ( ( std::vector<std::vector<std::uint32_t>>{ { 11, 12 } } ), added.pluralResults );
    EXPECT_EQ( ( std::vector<AbsoluteTime>{ AbsoluteTime( 500 ), AbsoluteTime( 0 ),
                                            AbsoluteTime( 500 ) } ),
               added.perColumnAnswerTimes );
    EXPECT_EQ( AbsoluteTime( 500 ), added.answerTime );
    EXPECT_EQ( 1u, added.computerID );

    EXPECT_EQ( untouched.at( 2 ), to[2] );
    EXPECT_EQ( untouched.at( 4 ), to[4] );

    // Computer 3 takes the later column 10 with its plural flag, loses its evaluation times, and
    // its row time becomes the earliest column time.
    QueryMessage::SelectResult const& merged = to[3];
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0x20 } ), Bytes( merged.pluralFlags ) );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 93, 94 } ), Values( merged.singularResults ) );
    EXPECT_EQ( ( std::vector<std::vector<std::uint32_t>>{ { 14 } } ), merged.pluralResults );
    EXPECT_TRUE( merged.evaluationTimes.empty() );
    EXPECT_EQ( AbsoluteTime( 500 ), merged.answerTime );
}

TEST( FlatSelectResultTest, OneColumnTakesTheSourceRowTime ) {
    FlatSelectResult::ComputerToResultMap from{ { 5, MakeRow( { 0x00 }, { 8 }, {}, 900, 5 ) } };
    FlatSelectResult::ComputerToResultMap to{ { 5, MakeRow( { 0x00 }, { 6 }, {}, 800, 5 ) } };
    FlatSelectResult::MergeComputerToResultMap( { 40 }, { 40 }, from, to );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 8 } ), Values( to[5].singularResults ) );
    EXPECT_EQ( AbsoluteTime( 900 ), to[5].answerTime );
}

TEST( FlatSelectResultTest, RowsThatDoNotHoldWhatTheirFlagsAnnounceAreReadWithinTheirSizes ) {
    // Agents' rows: three columns announced, fewer values present.
    std::vector<std::uint32_t> const columns{ 10, 20, 30 };
    FlatSelectResult::ComputerToResultMap from;
    from[1] = MakeRow( {}, { 1 }, {}, 500, 1 );            // no flag byte at all
    from[2] = MakeRow( { 0xE0 }, {}, { { 1 } }, 500, 2 );  // two plural lists missing
    from[3] = MakeRow( { 0x00 }, { 1, 2, 3 }, {}, 500, 3 );
    FlatSelectResult::ComputerToResultMap to;
    // A short destination row is unpacked with empty and no-result columns.
    to[3] = MakeRow( { 0xC0 }, {}, { { 4 } }, 100, 3 );
    to[3].perColumnAnswerTimes = { AbsoluteTime( 50 ) };

    EXPECT_EQ( 2u, FlatSelectResult::MergeComputerToResultMap( columns, columns, from, to ) );
    ASSERT_EQ( 1u, to.size() );
    // Every column of computer 3 was older than the source's.
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1, 2, 3 } ), Values( to[3].singularResults ) );
    EXPECT_EQ( 3u, to[3].perColumnAnswerTimes.size() );

    FlatSelectResult const flat( columns, from[2] );
    EXPECT_EQ( ( std::vector<std::vector<std::uint32_t>>{ { 1 }, {}, {} } ), flat.ColumnResults() );
    FlatSelectResult const bare( columns, from[1] );
    EXPECT_EQ( ( std::vector<std::vector<std::uint32_t>>{ { 1 }, { 0 }, { 0 } } ),
               bare.ColumnResults() );
}
