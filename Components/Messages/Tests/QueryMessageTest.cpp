// QueryMessageTest.cpp - questions: exact bytes, bounds, invariants and the signed octets.

#include "Messages/QueryMessage.h"

#include <string>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "Foundation/Hex.h"
#include "MessageTestSupport.h"
#include "Messages/CompiledRegex.h"
#include "Messages/PortableTypeNames.h"
#include "QueryTestSupport.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

using Codec = FieldOperator<HypothesisProtocol_1, QueryMessage>;

QueryMessage::FilterOperation Op( std::string how = "x", std::uint32_t flags = 1 ) {
    return QueryMessage::FilterOperation( 5, 6, how, flags, QueryMessage::Epoch(),
                                          QueryMessage::Epoch(), TimeDifference( 0 ) );
}

}  // namespace

TEST( QueryMessageTest, DefaultQuestionExactBytes ) {
    Bytes const expected = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // ttl .. serial
        0x41, 0xCD, 0x27, 0xE4, 0x40, 0, 0, 0,           // expiration: 2001 as seconds since 1970
        0,                                               // includeEvaluationTimes
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // hops, min hops,
                                                         // unique, tested
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFA, 0,  // passed, mr counters,
                                                            // size limit
        0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0, 5,               // the three intervals
        1, 0, 0, 1, 0, 0,                                   // two empty groups, andFlag set
        0 };                                                // no select columns
    QueryMessage const question;
    EXPECT_EQ( Write( question ), expected );
    EXPECT_EQ( Read<QueryMessage>( expected ), question );
    EXPECT_EQ( NameOf<QueryMessage>().Number(), 0x1B0000u );
}

TEST( QueryMessageTest, TTLSkipLockAndTimes ) {
    QuestionParts parts;
    parts.initialTTL = 1001;
    parts.skipLockFlag = true;
    parts.resetTTL = true;
    parts.filterGroup.ops.push_back( QueryMessage::FilterOperation(
        1, 2, "", 0, QueryMessage::Epoch(), QueryMessage::Epoch() + TimeDifference( 30 ),
        TimeDifference( 10.9 ) ) );
    QueryMessage const question = parts.Build();
    EXPECT_EQ( question.InitialTTL(), 1000u );
    EXPECT_EQ( question.ttl, 1001u );
    Bytes const bytes = Write( question );
    EXPECT_EQ( Bytes( bytes.begin() + 4, bytes.begin() + 8 ), ( Bytes{ 0, 0, 0x03, 0xE9 } ) );
    // The operation follows the group's flags and count octets: end time 30, maximum age 10.
    std::size_t const op = 73 + 2;
    EXPECT_EQ( Bytes( bytes.begin() + op + 16, bytes.begin() + op + 24 ),
               ( Bytes{ 0, 0, 0, 30, 0, 0, 0, 10 } ) );
    QueryMessage const read = Read<QueryMessage>( bytes );
    EXPECT_TRUE( read.SkipLockFlag() );
    EXPECT_EQ( read.InitialTTL(), 1000u );
    EXPECT_EQ( read.ttl, 1001u );
    EXPECT_EQ( read.GetFilterGroup().ops[0].maxAge.Seconds(), 10.0 );
}

TEST( QueryMessageTest, SelectFormRoundTrips ) {
    struct Case {
        char const* name;
        unsigned columns;
        bool counting;
        bool evaluationTimes;
        std::size_t flagBytes;
    };

    Case const cases[] = {
        { "nine columns", 9, false, false, 2 },
        // More singular values than a row keeps in place.
        { "twenty columns", 20, false, false, 3 },
        { "eight columns with times", 8, false, true, 1 },
        // Two columns, the first what hash 0: rows without computer id and answer time.
        { "counting", 2, true, false, 1 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        QuestionParts parts;
        parts.Columns( c.columns );
        parts.includeEvaluationTimes = c.evaluationTimes;
        if ( c.counting ) {
            parts.selectWhatHashes[0] = 0;
        }
        parts.selectFilterGroups.push_back(
            QueryMessage::FilterGroup( { Op() }, {}, false, true, false ) );
        QueryMessage::SelectResult row =
            c.counting ? MakeRow( 2, {}, {} )
                       : MakeRow( c.columns, { 0, 2, 4 }, { { 1 }, {}, { 2, 3 } } );
        if ( c.counting ) {
            row.computerID = 0;
            row.answerTime = AbsoluteTime();
        }
        if ( c.evaluationTimes ) {
            row.evaluationTimes.assign( c.columns, QueryMessage::Epoch() + TimeDifference( 5 ) );
        }
        parts.selectResults = { row, row };
        QueryMessage const question = parts.Build();
        Bytes const bytes = Write( question );
        QueryMessage const read = Read<QueryMessage>( bytes );
        EXPECT_EQ( read, question );
        EXPECT_EQ( read.SelectResults()[0].pluralFlags.size(), c.flagBytes );
        std::size_t const rowSize = c.counting ? 1 + 8
                                               : c.flagBytes + 4 * ( c.columns - 3 ) + ( 2 + 4 ) +
                                                     2 + ( 2 + 8 ) +
                                                     ( c.evaluationTimes ? 4 * c.columns : 0 ) + 8;
        std::size_t const selectHead = 1 + 8 * c.columns + 1 + ( 3 + 26 + 1 ) + 2;
        EXPECT_EQ( bytes.size(), 73 + 6 + selectHead + 2 * rowSize );
    }
}

// A report with every kind of field, fractions and an instant before the epoch: its octets are
// pinned, and a buffer too short at any point fails without a write past its end.
TEST( QueryMessageTest, ReportExactBytesAndShortBuffers ) {
    QuestionParts parts;
    parts.ttl = 0x01020304;
    parts.initialTTL = 0x10;
    parts.questionID = 0xA1B2C3D4;
    parts.reportID = 0x00FF00FF;
    parts.serial = 0x7F;
    parts.expiration = QueryMessage::Epoch() + TimeDifference( 1e9 + 0.25 );
    parts.includeEvaluationTimes = true;
    parts.hopsPerReport = 3;
    parts.minHopsPerReport = 2;
    parts.maxUniqueValues = 300;
    parts.tested = 65536;
    parts.passed = 1;
    parts.mrTested = 2;
    parts.mrPassed = 3;
    parts.suppressStaleTime = TimeDifference( 10.9 );
    parts.checkDiffsTime = TimeDifference( 0 );
    parts.filterGroup = QueryMessage::FilterGroup(
        { QueryMessage::FilterOperation( 5, 6, "ab", 0x80000001, QueryMessage::Epoch() - TimeDifference( 1 ),
                                         QueryMessage::Epoch() + TimeDifference( 30 ),
                                         TimeDifference( 10.9 ) ) },
        {}, false, true, false );
    parts.selectWhatHashes = { 0x11, 0x2222, 0x333333 };
    parts.selectMaxAges = { TimeDifference( 60 ), TimeDifference( 0.5 ), TimeDifference( 3600 ) };
    parts.selectFilterGroups.push_back( QueryMessage::FilterGroup( { Op() }, {}, false, true, false ) );
    QueryMessage::SelectResult row = MakeRow( 3, { 1 }, { { 7, 0xFFFFFFFF } }, 0xDEADBEEF );
    row.answerTime = QueryMessage::Epoch() + TimeDifference( 1e9 );
    row.evaluationTimes = { QueryMessage::Epoch() + TimeDifference( 1 ), QueryMessage::Epoch(),
                            QueryMessage::Epoch() + TimeDifference( 4e9 ) };
    parts.selectResults = { row };
    QueryMessage const report = parts.Build();

    Bytes const bytes = Write( report );
    EXPECT_EQ( HexEncode( AllAsArray( bytes ) ),
               "0102030400000010a1b2c3d400ff00ff0000007f41e0db00a00800000100000003000000020000012c"
               "000100000000000100000002000000030000fa000000000a0000000000000005020100000005000000"
               "0680000001ffffffff0000001e0000000a0002616200010000030000001100002222003333330000003c"
               "0000000000000e1001020100000005000000060000000100000000000000000000000000017800000140"
               "1111111111111111000200000007ffffffff0000000100000000ee6b2800deadbeef3b9aca00" );
    // Durations and row times travel as whole seconds: read back, the report writes the same.
    EXPECT_EQ( Write( Read<QueryMessage>( bytes ) ), bytes );

    for ( std::size_t size = 0; size < bytes.size(); ++size ) {
        SCOPED_TRACE( size );
        Bytes buffer( size + 8, 0xEE );
        SplitRange<std::uint8_t*> const out( Range<std::uint8_t*>( buffer.data(), buffer.data() + size ) );
        bool failed = false;
        try {
            FieldOperator<HypothesisProtocol_1, QueryMessage>::Write( out, HypothesisProtocol_1(), report );
        } catch ( Assertions::AssertionFailure const& failure ) {
            EXPECT_TRUE( IsAssertionText( failure.what(), "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" ) )
                << failure.what();
            failed = true;
        } catch ( OutputRangeTooSmall const& ) {
            failed = true;
        }
        EXPECT_TRUE( failed );
        EXPECT_EQ( Bytes( buffer.begin() + long( size ), buffer.end() ), Bytes( 8, 0xEE ) );
    }
}

TEST( QueryMessageTest, WriterAndReaderBounds ) {
    QuestionParts parts;
    parts.filterGroup.ops.push_back( Op( std::string( 32000, 'a' ) ) );
    EXPECT_NO_THROW( Write( parts.Build() ) );
    parts.filterGroup.ops[0].howString += 'a';
    EXPECT_ASSERTION_FAILURE( Write( parts.Build() ),
                              "s.size() <= QueryMessage::MaxHowStringSize" );

    parts.filterGroup.ops.assign( 255, Op() );
    Bytes const bytes = Write( parts.Build() );
    EXPECT_EQ( bytes[74], 0xFF );
    parts.filterGroup.ops.push_back( Op() );
    EXPECT_ASSERTION_FAILURE( Write( parts.Build() ),
                              "filterGroup.GetFilterOps().size() <= QueryMessage::MaxOpsPerGroup" );

    // An incoming how string of 32,001 octets.
    QuestionParts one;
    one.filterGroup.ops.push_back( Op( "" ) );
    Bytes incoming = Write( one.Build() );
    std::size_t const lengthAt = 73 + 2 + 24;
    incoming[lengthAt] = 0x7D;
    incoming[lengthAt + 1] = 0x01;
    EXPECT_ASSERTION_FAILURE( Read<QueryMessage>( incoming ),
                              "size <= QueryMessage::MaxHowStringSize" );
}

TEST( QueryMessageTest, ConstructorInvariants ) {
    QuestionParts parts;
    parts.Columns( 2 );
    parts.selectMaxAges.pop_back();
    EXPECT_ASSERTION_FAILURE( parts.Build(), "selectMaxAges.size() == selectWhatHashes.size()" );
    parts.Columns( 5 );
    parts.selectResults = { MakeRow( 5, { 0 }, { { 1 } } ) };
    parts.selectResults[0].singularResults.pop_back();
    EXPECT_ASSERTION_FAILURE( parts.Build(),
                              "( result.singularResults.size() + result.pluralResults.size() ) == "
                              "selectWhatHashes.size()" );
    parts.selectResults = { MakeRow( 5, { 0 }, { std::vector<std::uint32_t>( 32001 ) } ) };
    EXPECT_ASSERTION_FAILURE( parts.Build(), "it2->size() <= MaxPluralResultSize" );
    parts.selectResults = { MakeRow( 5, {}, {} ) };
    parts.includeEvaluationTimes = true;
    EXPECT_ASSERTION_FAILURE( parts.Build(),
                              "result.evaluationTimes.size() == ( m_includeEvaluationTimes ? "
                              "selectWhatHashes.size() : 0 )" );
}

TEST( QueryMessageTest, MalformedInputFailsCleanlyAndLeavesTheTargetUnchanged ) {
    QuestionParts parts;
    parts.Columns( 5 );
    parts.selectResults = { MakeRow( 5, { 0, 1, 2 }, { { 1 }, { 2 }, { 3 } } ) };
    Bytes const good = Write( parts.Build() );
    QueryMessage target = parts.Build();
    target.reportID = 99;

    struct Case {
        char const* name;
        std::size_t at;
        Bytes patch;
        bool shorten;
    };

    std::size_t const select = 73 + 6;
    std::size_t const rows = select + 1 + 40 + 1;
    Case const cases[] = {
        // Row count 0xFFFF, far more rows than the octets left can hold.
        { "rows", rows, { 0xFF, 0xFF }, false },
        // A plural list that announces 0xFFFF values.
        { "plural", rows + 2 + 1 + 8, { 0xFF, 0xFF }, false },
        { "groups", 73 + 2, { 0xFF }, false },
        { "truncated", 0, {}, true },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        Bytes bytes = good;
        std::copy( c.patch.begin(), c.patch.end(), bytes.begin() + c.at );
        if ( c.shorten ) {
            bytes.pop_back();
        }
        QueryMessage before = target;
        try {
            Codec::Read( AllAsArray( std::as_const( bytes ) ), HypothesisProtocol_1(), target );
            ADD_FAILURE() << "read succeeded";
        } catch ( InputRangeTooSmall const& ) {
        } catch ( Assertions::AssertionFailure const& ) {
        }
        EXPECT_EQ( target, before );
    }
    // More set flag bits than columns.
    QuestionParts two;
    two.Columns( 2 );
    two.selectResults = { MakeRow( 2, {}, {} ) };
    Bytes bytes = Write( two.Build() );
    bytes[select + 1 + 16 + 1 + 2] = 0xE0;
    EXPECT_ASSERTION_FAILURE( Read<QueryMessage>( bytes ), "pluralCount <= whatHashCount" );
}

TEST( QueryMessageTest, DeeplyNestedGroupsAreRefused ) {
    QueryMessage::FilterGroup nested;
    for ( unsigned i = 0; i < 300; ++i ) {
        nested = QueryMessage::FilterGroup( {}, { nested }, true, false, false );
    }
    QuestionParts parts;
    parts.filterGroup = nested;
    Bytes const bytes = Write( parts.Build() );
    EXPECT_ASSERTION_FAILURE( Read<QueryMessage>( bytes ), "depth <= QueryMessage::MaxGroupDepth" );
}

TEST( QueryMessageTest, QueriesAndClearing ) {
    QuestionParts parts;
    parts.Columns( 2 );
    QueryMessage::SelectResult deleted = MakeRow( 2, { 0, 1 }, { { 3 }, { 3 } } );
    EXPECT_TRUE( QueryMessage::IsDeletedResult( deleted, 2 ) );
    EXPECT_FALSE( QueryMessage::IsDeletedResult( deleted, 0 ) );
    EXPECT_FALSE( QueryMessage::IsDeletedResult( MakeRow( 2, { 0, 1 }, { { 3 }, { 3, 2 } } ), 2 ) );
    EXPECT_FALSE( QueryMessage::IsDeletedResult( MakeRow( 2, { 1 }, { { 3 } } ), 2 ) );

    parts.selectResults = { deleted };
    parts.tested = 4;
    parts.reportID = 8;
    parts.selectFilterGroups = { QueryMessage::FilterGroup() };
    QueryMessage question = parts.Build();
    EXPECT_FALSE( question.Empty() );
    EXPECT_TRUE( question.HasFilters() );
    question.ClearResults();
    EXPECT_TRUE( question.Empty() );
    EXPECT_EQ( question.reportID, 0u );
    question.ClearFilters();
    EXPECT_FALSE( question.HasFilters() );
    EXPECT_EQ( question.SelectWhatHashes().size(), 2u );

    EXPECT_EQ( Op( "", 40 ).GetOperator(), 1u );
    EXPECT_EQ( Op( "", 0x700000 ).GetAggregation(), 4u );
    EXPECT_STREQ( QueryMessage::OperatorTypeAsString( 11 ), "11" );
    QueryMessage::FilterOperation regex = Op( "^AB", 1u << 28 );
    EXPECT_TRUE( boost::regex_search( "abc", regex.GetRegex().expression ) );
    EXPECT_THROW( Op( "(" ).GetRegex(), boost::regex_error );
}

TEST( QuestionSignatureTest, SignedOctetsIgnoreWhatAgentsChange ) {
    QuestionParts parts;
    parts.questionID = 42;
    parts.Columns( 3 );
    parts.managementRightsGroup.ops.push_back( Op() );
    QueryMessage question = parts.Build();
    Bytes const signedOctets = SignatureData( question );
    EXPECT_EQ( Bytes( signedOctets.begin(), signedOctets.begin() + 4 ), ( Bytes{ 0, 0, 0, 42 } ) );

    question.ttl = 5;
    question.reportID = 6;
    question.tested = question.passed = question.mrTested = question.mrPassed = 9;
    parts.ttl = 5;
    parts.initialTTL = 10;
    parts.skipLockFlag = true;
    parts.selectResults = { MakeRow( 3, { 1 }, { { 1, 2 } } ) };
    EXPECT_EQ( SignatureData( question ), signedOctets );
    EXPECT_EQ( SignatureData( parts.Build() ), signedOctets );

    Bytes const token = { 0xAB, 0x01 };
    question.AddSignatureGroup( AllAsArray( token ) );
    EXPECT_EQ( SignatureData( question ), signedOctets );
    QueryMessage::FilterGroup const& group = question.GetManagementRightsGroup().groups.back();
    EXPECT_TRUE( IsSigGroup( group ) );
    EXPECT_EQ( group.ops[0].howString, "<sig>AB01</sig>" );
    EXPECT_EQ( group.ops[0].flags, 0x24400000u );
    EXPECT_EQ( group.notFlag, question.GetManagementRightsGroup().andFlag );
    EXPECT_EQ( question.GetSignatureToken(), token );

    // The signature group travels, and after a round trip it is still left out of the signed
    // octets.
    QueryMessage const read = Read<QueryMessage>( Write( question ) );
    EXPECT_EQ( SignatureData( read ), signedOctets );
    EXPECT_EQ( read.GetSignatureToken(), token );
}

TEST( QuestionSignatureTest, OnlyTheSingleExactSignatureGroupIsLeftUnsigned ) {
    QuestionParts parts;
    parts.managementRightsGroup.ops.push_back( Op() );
    QueryMessage signedQuestion = parts.Build();
    Bytes const token = { 0x01 };
    signedQuestion.AddSignatureGroup( AllAsArray( token ) );
    Bytes const signedOctets = SignatureData( signedQuestion );
    QueryMessage::FilterGroup const signature =
        signedQuestion.GetManagementRightsGroup().groups.back();

    // Any change to the signature group's flags, or a second signature group, must reach the
    // signed octets, since evaluation reads every group as a filter.
    struct Case {
        char const* name;
        void ( *change )( QueryMessage::FilterGroup& mr,
                          QueryMessage::FilterGroup const& signature );
    };

    Case const cases[] = {
        { "notFlag",
          []( auto& mr, auto const& ) { mr.groups.back().notFlag = !mr.groups.back().notFlag; } },
        { "andFlag", []( auto& mr, auto const& ) { mr.groups.back().andFlag = false; } },
        { "operation flags",
          []( auto& mr, auto const& ) { mr.groups.back().ops[0].flags ^= 1u << 31; } },
        { "equal bit", []( auto& mr, auto const& ) { mr.groups.back().ops[0].flags ^= 1u << 29; } },
        { "aggregation",
          []( auto& mr, auto const& ) { mr.groups.back().ops[0].flags ^= 1u << 20; } },
        { "second group", []( auto& mr, auto const& s ) { mr.groups.push_back( s ); } },
        { "second group first",
          []( auto& mr, auto const& s ) { mr.groups.insert( mr.groups.begin(), s ); } },
        { "parent andFlag", []( auto& mr, auto const& ) { mr.andFlag = !mr.andFlag; } },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        QuestionParts changed = parts;
        changed.managementRightsGroup = signedQuestion.GetManagementRightsGroup();
        c.change( changed.managementRightsGroup, signature );
        QueryMessage const tampered = changed.Build();
        EXPECT_NE( SignatureData( tampered ), signedOctets );
        EXPECT_TRUE( tampered.GetSignatureToken().empty() );
    }
}
