// QueryMessageSizeTest.cpp - sizes, shrinking, text forms, extensions and the plain row record.

#include "Messages/QueryMessageSize.h"

#include <sstream>

#include <gtest/gtest.h>

#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamVersion.h"
#include "MessageTestSupport.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "QueryTestSupport.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

std::size_t EncodedSize( QueryMessage const& message ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, QueryMessage>::Write(
        AllAsArray( buffer ), HypothesisProtocol_1(), message );
    return out.Fore().size();
}

QueryMessage WithPluralLengths( std::vector<unsigned> const& lengths ) {
    QuestionParts parts;
    parts.Columns( 1 );
    for ( unsigned length : lengths ) {
        parts.selectResults.push_back(
            MakeRow( 1, { 0 }, { std::vector<std::uint32_t>( length, 9 ) } ) );
    }
    return parts.Build();
}

std::vector<std::size_t> PluralLengths( QueryMessage const& message ) {
    std::vector<std::size_t> lengths;
    for ( auto const& row : message.SelectResults() ) {
        for ( auto const& plural : row.pluralResults ) {
            lengths.push_back( plural.size() );
        }
    }
    return lengths;
}

}  // namespace

TEST( QueryMessageSizeTest, SizesByCount ) {
    EXPECT_EQ( SizeOfSelectData( {}, {}, {}, false ), 1u );
    QueryMessage::FilterGroup group(
        { QueryMessage::FilterOperation( 1, 2, "abcde", 0, AbsoluteTime(), AbsoluteTime(),
                                         TimeDifference() ) },
        {}, true, false, false );
    EXPECT_EQ( SizeOfSelectData( {}, { 1, 2, 3 }, { group }, false ),
               8u * 3 + 2 + ( 3 + 24 + 7 ) + 2 );

    // The count is the encoded size plus 3.
    QuestionParts parts;
    parts.Columns( 3 );
    parts.includeEvaluationTimes = true;
    QueryMessage::SelectResult row = MakeRow( 3, { 1 }, { { 1, 2, 3 } } );
    row.evaluationTimes.assign( 3, QueryMessage::Epoch() );
    parts.selectResults = { row };
    parts.filterGroup = group;
    QueryMessage const question = parts.Build();
    EXPECT_EQ( question.SizeOfMessage(), EncodedSize( question ) + 3 );
}

TEST( QueryMessageSizeTest, MakeSmallerCutsTheLongestListsInOnePass ) {
    QueryMessage question = WithPluralLengths( { 10, 20, 300 } );
    unsigned count, longest;
    double mean, deviation;
    GetPluralLengthStats( question.SelectResults(), count, longest, mean, deviation );
    EXPECT_EQ( count, 3u );
    EXPECT_EQ( longest, 300u );
    EXPECT_DOUBLE_EQ( mean, 110.0 );
    EXPECT_NEAR( deviation, 126.67, 0.01 );

    EXPECT_TRUE( question.MakeSmaller( 1000 ) );
    EXPECT_EQ( PluralLengths( question ), ( std::vector<std::size_t>{ 10, 20, 217 } ) );

    QueryMessage emptied = WithPluralLengths( { 10, 20, 300 } );
    EXPECT_TRUE( emptied.MakeSmaller( 100000 ) );
    EXPECT_EQ( PluralLengths( emptied ), ( std::vector<std::size_t>{ 0, 0, 0 } ) );

    QuestionParts singular;
    singular.Columns( 1 );
    singular.selectResults = { MakeRow( 1, {}, {} ) };
    QueryMessage unchanged = singular.Build();
    EXPECT_FALSE( unchanged.MakeSmaller( 100 ) );
    EXPECT_EQ( unchanged, singular.Build() );
    EXPECT_FALSE( QueryMessage().MakeSmaller( 100 ) );
}

TEST( QueryMessageTextTest, RoundTripAndBlockBounds ) {
    QuestionParts parts;
    parts.ttl = 3;
    parts.initialTTL = 8;
    parts.skipLockFlag = true;
    parts.questionID = 77;
    parts.expiration = StartOfGregorianYear( 2030 );
    parts.Columns( 2 );
    parts.selectResults = { MakeRow( 2, { 1 }, { { 4, 5 } } ) };
    parts.filterGroup.ops.push_back(
        QueryMessage::FilterOperation( 1, 2, "line\nbreak", 3, QueryMessage::Epoch(),
                                       QueryMessage::Epoch(), TimeDifference( 4 ) ) );
    QueryMessage const question = parts.Build();
    std::stringstream text;
    WriteToStream( text, question );
    EXPECT_EQ( text.str().substr( 0, 11 ), "3\n9\n77\n0\n0\n" );
    QueryMessage read;
    text >> std::skipws;
    ReadFromStream( text, read );
    EXPECT_EQ( read, question );
    EXPECT_TRUE( text.flags() & std::ios_base::skipws );

    std::string const form = text.str();
    std::string const firstCount =
        "\n" + std::to_string( SizeOfFilterGroup( question.GetFilterGroup() ) ) + "\n";
    std::string firstBlockTooBig = form;
    std::size_t const at = firstBlockTooBig.find( firstCount );
    ASSERT_NE( at, std::string::npos );
    firstBlockTooBig.replace( at + 1, firstCount.size() - 2, "65530" );
    QueryMessage target = question;
    target.reportID = 5;
    std::istringstream bad( firstBlockTooBig );
    EXPECT_ASSERTION_FAILURE( ReadFromStream( bad, target ),
                              "bufSize < MAX_DATAGRAM_ON_STREAM_SIZE" );
    std::istringstream truncated( form.substr( 0, form.size() - 4 ) );
    EXPECT_THROW( ReadFromStream( truncated, target ), std::ios_base::failure );
    EXPECT_EQ( target.reportID, 5u );
}

TEST( QueryMessageTextTest, RowTextForm ) {
    QueryMessage::SelectResult row = MakeRow( 3, { 0, 2 }, { { 1 }, {} } );
    row.evaluationTimes = { StartOfGregorianYear( 2020 ) };
    std::stringstream stream;
    {
        OutStreamToOStream out( stream, MakeStreamVersion( 2017, 5, 25 ) );
        out << row;
    }
    InStreamFromIStream in( stream );
    QueryMessage::SelectResult read;
    in >> read;
    EXPECT_EQ( read, row );
}

TEST( QueryMessageExtensionTest, RequestAndResponse ) {
    std::vector<unsigned> words;
    QueryMessage::EncodeToHashes( {}, words );
    EXPECT_EQ( words, std::vector<unsigned>{ 0 } );
    QueryMessage::EncodeToHashes( { 'a', 'b', 'c' }, words );
    EXPECT_EQ( words, ( std::vector<unsigned>{ 3, 0x00636261 } ) );
    std::vector<unsigned char> bytes;
    QueryMessage::DecodeFromHashes( words, bytes );
    EXPECT_EQ( bytes, ( std::vector<unsigned char>{ 'a', 'b', 'c' } ) );
    EXPECT_THROW( QueryMessage::DecodeFromHashes( {}, bytes ),
                  InvalidQueryMessageExtensionResponse );

    QueryMessage314::Request request;
    request.mutable_sensor_stats()->set_message_id( 7 );
    request.mutable_sensor_stats()->add_what_hashes( 99 );
    QueryMessage question;
    EXPECT_THROW( question.GetExtensionRequest(), MissingQueryMessageExtensionRequest );
    question.SetExtensionRequest( request );
    EXPECT_EQ( question.QuestionID(), 0xFFFFFFFEu );
    EXPECT_EQ( question.SelectWhatHashes(), std::vector<std::uint32_t>{ 0 } );
    EXPECT_EQ( question.GetExtensionRequest().SerializeAsString(), request.SerializeAsString() );

    QueryMessage314::Response response;
    response.mutable_sensor_stats()->add_stats()->set_what_hash( 5 );
    EXPECT_FALSE( question.HasExtensionResponse() );
    question.SetExtensionResponse( response );
    EXPECT_TRUE( question.HasExtensionResponse() );
    // It travels: the request and the response survive the binary form.
    Bytes buffer( 1024 );
    FieldOperator<HypothesisProtocol_1, QueryMessage>::Write( AllAsArray( buffer ),
                                                              HypothesisProtocol_1(), question );
    QueryMessage read;
    FieldOperator<HypothesisProtocol_1, QueryMessage>::Read( AllAsArray( std::as_const( buffer ) ),
                                                             HypothesisProtocol_1(), read );
    QueryMessage314::Response got;
    read.GetExtensionResponse( got );
    EXPECT_EQ( got.sensor_stats().stats( 0 ).what_hash(), 5u );
    EXPECT_EQ( read.GetExtensionRequest().sensor_stats().what_hashes( 0 ), 99u );

    QuestionParts garbage;
    garbage.managementRightsGroup.ops.push_back( QueryMessage::FilterOperation(
        0, 0, "////", 0, AbsoluteTime(), AbsoluteTime(), TimeDifference() ) );
    EXPECT_THROW( garbage.Build().GetExtensionRequest(), InvalidQueryMessageExtensionRequest );
    EXPECT_THROW( QueryMessage().GetExtensionResponse( got ),
                  MissingQueryMessageExtensionResponse );
}

TEST( PlainCSelectResultTest, PointsIntoTheRowAndOwnsItsArrays ) {
    QueryMessage::SelectResult row = MakeRow( 3, { 0, 1 }, { { 4, 5 }, {} } );
    row.evaluationTimes = { Time_t_to_AbsoluteTime( 1000 ) };
    row.answerTime = Time_t_to_AbsoluteTime( 2000 );
    _PlainCSelectResult* record = MakePlainCSelectResult( row );
    EXPECT_EQ( record->pluralFlagCount, 1u );
    EXPECT_EQ( record->pluralFlags, row.pluralFlags.data() );
    EXPECT_EQ( record->singularCount, 1u );
    EXPECT_EQ( record->pluralCount, 2u );
    EXPECT_EQ( record->pluralSizes[0], 2u );
    EXPECT_EQ( record->pluralResults[0], row.pluralResults[0].data() );
    EXPECT_EQ( record->pluralSizes[1], 0u );
    EXPECT_EQ( record->pluralResults[1], nullptr );
    EXPECT_EQ( record->evaluationTimes[0], 1000 );
    EXPECT_EQ( record->answerTime, 2000 );
    DestroyPlainCSelectResult( record );
}
