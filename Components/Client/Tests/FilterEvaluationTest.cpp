// Tests of filter evaluation against texts, values and a node's observations.

#include "Client/Questions/FilterEvaluation.h"

#include <gtest/gtest.h>

#include "Client/Questions/QuestionServices.h"
#include "Client/Tests/QuestionFixtures.h"
#include "Foundation/StringHelpers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Op = QueryMessage::FilterOperation;
namespace F = FilterFlags;

constexpr std::uint32_t kSensor = 0x1234;

std::uint32_t Delimiter( unsigned code, unsigned index = 0 ) {
    return ( code << 8 ) | ( index << 16 );
}

TEST( FilterEvaluationTest, SubStringSelectors ) {
    struct {
        std::uint32_t selector;
        char const* expected;
    } const cases[] = {
        { ( 3u << 14 ) | 0x3FFF, "def" },
        { 0x80000000u | ( ( 0x40000u - 2 ) << 14 ) | 0x3FFF, "ef" },
        // Further back than the text is long: from the start.
        { 0x80000000u | ( ( 0x40000u - 16 ) << 14 ) | 0x3FFF, "abcdef" },
        { ( 9u << 14 ) | 0x3FFF, "" },
        { ( 1u << 14 ) | 2, "bc" },
        { ( 4u << 14 ) | 10, "ef" },
        { ( 1u << 14 ) | 0, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.selector );
        EXPECT_EQ( c.expected, GetFilterSubString( "abcdef", c.selector ) );
    }
}

TEST( FilterEvaluationTest, Columns ) {
    SetTheDelimiterMap( "<;;>" );

    struct {
        std::uint32_t flags;
        char const* text;
        std::vector<std::string> expected;
    } const cases[] = {
        { Delimiter( ',' ), "a,,b,", { "a", "", "b", "" } },
        { Delimiter( ',' ), "", { "" } },
        { Delimiter( 'x' ) | F::IgnoreCase, "1X2x3", { "1", "2", "3" } },
        { Delimiter( 'x' ), "1X2x3", { "1X2", "3" } },
        { Delimiter( 127 ), "  a b", { "", "a", "b" } },
        { Delimiter( 127 ), "a b  ", { "a", "b" } },
        { Delimiter( 127 ), "", {} },
        { Delimiter( 127 ), "ab", { "ab" } },
        // Entry 0 of the delimiter table is a two-character expression.
        { Delimiter( 128 ), "a;;b;;", { "a", "b" } },
        // No entry 5: a comma.
        { Delimiter( 133 ), "a,b", { "a", "b" } },
        { 0, "a,b", { "a,b" } },
        { Delimiter( ',' ) | F::Substring, "xx,yy,zz", { "yy", "zz" } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::uint32_t const how = ( c.flags & F::Substring ) ? ( ( 3u << 14 ) | 0x3FFF ) : 0;
        EXPECT_EQ( c.expected, GetFilterSubStrings( MakeOp( kSensor, how, "", c.flags ), c.text ) );
    }
    SetTheDelimiterMap( "" );
}

TEST( FilterEvaluationTest, OperatorsOnTexts ) {
    std::uint32_t const abcHash = HashedString::Hash( "abc" );

    struct {
        Op op;
        char const* text;
        bool expected;
    } const cases[] = {
        { MakeOp( kSensor, 10, "", Op::NumericInteger | F::Greater ), "12abc", true },
        // Read as 4294967295 unsigned.
        { MakeOp( kSensor, 10, "", Op::NumericInteger | F::Greater ), "-1", true },
        { MakeOp( kSensor, 10, "", Op::NumericInteger | F::Greater ), "abc", false },
        { MakeOp( kSensor, 10, "", Op::NumericInteger | F::Equal ), "  10 apples", true },
        { MakeOp( kSensor, 0, "ab", Op::RegexMatch ), "xaby", false },
        { MakeOp( kSensor, 0, "ab", Op::RegexMatch | F::Not ), "xaby", true },
        { MakeOp( kSensor, 0, "a.C", Op::RegexMatch | F::IgnoreCase ), "ABc", true },
        { MakeOp( kSensor, 0, "a.C", Op::RegexMatch ), "ABc", false },
        { MakeOp( kSensor, 0, "abc", Op::String | F::Equal | F::IgnoreCase ), "ABC", true },
        { MakeOp( kSensor, 0, "abc", Op::String | F::Equal ), "ABC", false },
        { MakeOp( kSensor, 0, "abc", Op::String ), "abb", true },
        { MakeOp( kSensor, 0, "abc", Op::String | F::Greater ), "abd", true },
        // Greater or equal is the negation of less.
        { MakeOp( kSensor, 0, "abc", Op::String | F::Not ), "abc", true },
        { MakeOp( kSensor, 0, "10", Op::NumericDecimal | F::Greater ), "9.5", false },
        { MakeOp( kSensor, 0, "10", Op::NumericDecimal ), "9.5", true },
        { MakeOp( kSensor, 0, "1.10", Op::Version | F::Greater ), "1.9", false },
        { MakeOp( kSensor, abcHash, "", Op::Hash | F::Equal ), "abc", true },
        { MakeOp( kSensor, abcHash, "", Op::Hash | F::Equal | F::IgnoreCase ), "ABC", true },
        { MakeOp( kSensor, abcHash, "", Op::Hash | F::Equal ), "ABC", false },
        // Codes of 12 and above compare as strings.
        { MakeOp( kSensor, 0, "abc", 200 | F::Equal ), "abc", true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.op.howString + " / " + c.text );
        EXPECT_EQ( c.expected, Passes( c.op, std::string( c.text ) ) );
    }
}

TEST( FilterEvaluationTest, ColumnsOfValues ) {
    CapturedLog log;

    struct {
        Op op;
        char const* text;
        bool expected;
    } const cases[] = {
        // Any column suffices, or all must pass.
        { MakeOp( kSensor, 0, "b", Op::String | F::Equal | Delimiter( ',' ) ), "a,b", true },
        { MakeOp( kSensor, 0, "b", Op::String | F::Equal | F::AllValues | Delimiter( ',' ) ), "a,b",
          false },
        { MakeOp( kSensor, 0, "b", Op::String | F::Equal | F::AllValues | Delimiter( ',' ) ), "b,b",
          true },
        { MakeOp( kSensor, 0, "b", Op::String | F::Equal | Delimiter( ',', 2 ) ), "a,b", true },
        { MakeOp( kSensor, 0, "b", Op::String | F::Equal | Delimiter( ',', 1 ) ), "a,b", false },
        // A missing column fails whatever the not flag says.
        { MakeOp( kSensor, 0, "b", Op::String | F::Equal | F::Not | Delimiter( ',', 3 ) ), "a,b",
          false },
        // No columns at all: false, even negated.
        { MakeOp( kSensor, 0, "b", Op::String | F::Equal | F::Not | Delimiter( 127 ) ), "", false },
        // The hash short path looks at the stored hash only.
        { MakeOp( kSensor, HashedString::Hash( "v" ), "", Op::Hash | F::Greater ), "v", true },
        { MakeOp( kSensor, HashedString::Hash( "v" ), "", Op::Hash | F::Not ), "v", false },
        // An invalid expression does not pass, negated or not.
        { MakeOp( kSensor, 0, "(", Op::RegexMatch | F::Not ), "x", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.expected, Passes( c.op, Value( c.text ) ) );
    }
}

TEST( FilterEvaluationTest, ExpressionBeyondTheComplexityBoundDoesNotPass ) {
    CapturedLog log;
    Op const op = MakeOp( kSensor, 0, "(x+x+)+y", Op::RegexMatch | F::Not );
    EXPECT_FALSE( Passes( op, Value( std::string( 40, 'x' ) ) ) );
    EXPECT_TRUE(
        log.Contains( "Caught Exception while checking filter against value... does not "
                      "pass: what=4660 how=0,(x+x+)+y - " ) );
    // The same expression still answers ordinary texts.
    EXPECT_FALSE( Passes( op, Value( "xxy" ) ) );
}

TEST( FilterEvaluationTest, Groups ) {
    Op const yes = MakeOp( kSensor, 0, "v", Op::String | F::Equal );
    Op const no = MakeOp( kSensor, 0, "w", Op::String | F::Equal );

    struct {
        QueryMessage::FilterGroup group;
        bool expected;
    } const cases[] = {
        { MakeGroup( {} ), true },
        { MakeGroup( {}, {}, true, true ), false },
        { MakeGroup( {}, {}, false ), true },
        { MakeGroup( { yes, no } ), false },
        { MakeGroup( { yes, no }, {}, false ), true },
        { MakeGroup( { no }, { MakeGroup( { yes } ) }, false ), true },
        { MakeGroup( { yes }, { MakeGroup( { yes }, {}, true, true ) } ), false },
    };

    for ( std::size_t i = 0; i < std::size( cases ); ++i ) {
        SCOPED_TRACE( i );
        EXPECT_EQ( cases[i].expected, Passes( cases[i].group, Value( "v" ) ) );
    }
}

// A signature group neither passes nor fails: flipping its flags changes no answer.
TEST( FilterEvaluationTest, SignatureAndDefinitionGroupsAreNeutral ) {
    Op const sig = MakeOp( BuiltInSensor::ComputerID, 0, "<sig>00</sig>", 0x24400000, 3.2e9 );
    Op const def = MakeOp( 0x777, 0, "<sensor>x</sensor>", 0, 3.2e9 );
    Op const yes = MakeOp( kSensor, 0, "v", Op::String | F::Equal );
    Op const no = MakeOp( kSensor, 0, "w", Op::String | F::Equal );
    for ( bool andFlag : { false, true } ) {
        for ( bool notFlag : { false, true } ) {
            SCOPED_TRACE( andFlag * 2 + notFlag );
            QueryMessage::FilterGroup const sigGroup = MakeGroup( { sig }, {}, true, notFlag );
            ASSERT_TRUE( IsNeutralGroup( sigGroup ) );
            QueryMessage::FilterGroup const defGroup = MakeGroup( { def }, {}, true, notFlag );
            EXPECT_TRUE( Passes( MakeGroup( {}, { sigGroup, defGroup }, andFlag ), Value( "v" ) ) );
            EXPECT_TRUE( Passes( MakeGroup( { yes }, { sigGroup }, andFlag ), Value( "v" ) ) );
            EXPECT_FALSE( Passes( MakeGroup( { no }, { sigGroup }, andFlag ), Value( "v" ) ) );
        }
    }
    // Not in the exact form: an ordinary filter, which fails here.
    QueryMessage::FilterGroup forged = MakeGroup( { sig, yes } );
    EXPECT_FALSE( IsNeutralGroup( forged ) );
    EXPECT_FALSE( Passes( MakeGroup( {}, { forged } ), Value( "v" ) ) );
}

TEST( FilterEvaluationTest, NewestObservationOfTheNode ) {
    CapturedLog log;
    Node node( 1 );
    Observe( node, kSensor, 100, { { "old", 1 } } );
    Observe( node, kSensor, 1000, { { "a", 1 }, { "b", 0 }, { "c", 2 } } );
    Op const isA = MakeOp( kSensor, 0, "a", Op::String | F::Equal, 100 );
    Op const isB = MakeOp( kSensor, 0, "b", Op::String | F::Equal, 100 );
    Op const notOld =
        MakeOp( kSensor, 0, "old", Op::String | F::Equal | F::Not | F::AllValues, 100 );

    struct {
        Op op;
        double now;
        std::uint32_t multiplier;
        bool expected;
    } const cases[] = {
        { isA, 1000, 1, true },
        { isA, 1100, 1, true },
        { isA, 1100.5, 1, false },
        { isA, 1150, 2, true },
        // In the future: stale.
        { isA, 999, 1, false },
        // A multiplicity of 0 is no value.
        { isB, 1000, 1, false },
        { notOld, 1000, 1, true },
        { MakeOp( 0x999, 0, "a", Op::String | F::Equal, 100 ), 1000, 1, false },
    };

    for ( std::size_t i = 0; i < std::size( cases ); ++i ) {
        SCOPED_TRACE( i );
        EXPECT_EQ( cases[i].expected,
                   Passes( cases[i].op, node.histories, At( cases[i].now ), cases[i].multiplier ) );
    }
    EXPECT_TRUE( Passes( MakeGroup( { isA, notOld } ), node.histories, At( 1000 ), 1 ) );

    Op const halfSecond = MakeOp( kSensor, 0, "a", Op::String | F::Equal, 0.5 );
    EXPECT_FALSE( Passes( halfSecond, node.histories, At( 1000 ), 1 ) );
    EXPECT_TRUE(
        log.Contains( "MaxAge undefined, this filter will never be passed (always stale) "
                      "what=4660 how=0,a" ) );

    EXPECT_FALSE( IsObservationStale( node, kSensor, At( 1100 ), TimeDifference( 100 ) ) );
    EXPECT_TRUE( IsObservationStale( node, kSensor, At( 1101 ), TimeDifference( 100 ) ) );
    EXPECT_TRUE( IsObservationStale( node, kSensor, At( 999 ), TimeDifference( 100 ) ) );
    EXPECT_TRUE( IsObservationStale( node, 0x999, At( 1000 ), TimeDifference( 100 ) ) );
}

TEST( FilterEvaluationTest, PassingValues ) {
    CapturedLog log;
    Node node( 1 );
    Observe( node, kSensor, 1000, { { "a", 1 }, { "b", 0 }, { "c", 2 }, { "d", 1 } } );
    QueryMessage::FilterGroup const notD =
        MakeGroup( { MakeOp( kSensor, 0, "d", Op::String | F::Equal | F::Not ) } );
    using V = std::vector<ValueWithMultiplicity>;
    EXPECT_EQ(
        ( V{ { HashedString::Hash( "a" ), 1 }, { HashedString::Hash( "c" ), 2 } } ),
        GetPassingValues( kSensor, notD, node.histories, At( 1000 ), TimeDifference( 10 ) ) );
    V const none{ { QueryMessage::NoResultsHash, 1.0 } };
    QueryMessage::FilterGroup const nothing =
        MakeGroup( { MakeOp( kSensor, 0, "z", Op::String | F::Equal ) } );
    EXPECT_EQ( none, GetPassingValues( kSensor, nothing, node.histories, At( 1000 ),
                                       TimeDifference( 10 ) ) );
    EXPECT_EQ(
        none, GetPassingValues( kSensor, notD, node.histories, At( 1020 ), TimeDifference( 10 ) ) );
    EXPECT_EQ( none, GetPassingValues( kSensor, notD, node.histories, At( 1000 ),
                                       TimeDifference( 0.5 ) ) );
    EXPECT_TRUE( log.Contains( "MaxAge undefined, return no results vector what=4660" ) );
}

TEST( FilterEvaluationTest, PassingValuesStopAtThePluralLimit ) {
    Node node( 1 );
    Observe( node, kSensor, 1000, { { "a", 31999 }, { "b", 1 }, { "c", 5 } } );
    auto const values = GetPassingValues( kSensor, MakeGroup( {} ), node.histories, At( 1000 ),
                                          TimeDifference( 10 ) );
    EXPECT_EQ( 2u, values.size() );
}

}  // namespace
