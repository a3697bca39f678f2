// QueryMessage314Test.cpp - wire forms of the question extensions and combining sensor statistics.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Protobuf/QueryMessage314.pb.h"
#include "Protobuf/SensorStatsMerge.h"
#include "Protobuf/Tests/WireBytes.h"

namespace {

using QueryMessage314::MergeSensorStats;
using QueryMessage314::SensorStats;

SensorStats EveryFieldSet() {
    SensorStats stats;
    auto const* descriptor = SensorStats::descriptor();
    auto const* reflection = stats.GetReflection();
    for ( int i = 0; i < descriptor->field_count(); ++i ) {
        auto const* field = descriptor->field( i );
        if ( field->type() == google::protobuf::FieldDescriptor::TYPE_UINT32 ) {
            reflection->SetUInt32( &stats, field, 77 );
        } else {
            reflection->SetDouble( &stats, field, field->number() + 0.5 );
        }
    }
    return stats;
}

// The field numbers of a serialised message, in the order they stand.
std::vector<int> FieldOrder( std::string const& bytes ) {
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream input(
        reinterpret_cast<std::uint8_t const*>( bytes.data() ), static_cast<int>( bytes.size() ) );
    std::vector<int> numbers;
    while ( std::uint32_t const tag = input.ReadTag() ) {
        numbers.push_back( WireFormatLite::GetTagFieldNumber( tag ) );
        if ( !WireFormatLite::SkipField( &input, tag ) ) {
            ADD_FAILURE() << "malformed field";
            break;
        }
    }
    return numbers;
}

TEST( SensorStatsTest, FieldsAreWrittenInNumberOrder ) {
    std::string const bytes = EveryFieldSet().SerializeAsString();
    EXPECT_EQ( FieldOrder( bytes ),
               ( std::vector<int>{ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 } ) );
    // what_hash takes 2 bytes and fields 2 to 14 nine each; then the one-byte tag of 15 and the
    // two-byte tag of 16.
    ASSERT_EQ( bytes.size(), 2u + 13 * 9 + 9 + 10 );
    EXPECT_EQ( Hex( bytes.substr( 2 + 13 * 9, 1 ) ), "79" );
    EXPECT_EQ( Hex( bytes.substr( 2 + 14 * 9, 2 ) ), "81 01" );
}

TEST( SensorStatsTest, AnyFieldOrderParsesToTheSameRecord ) {
    SensorStats const stats = EveryFieldSet();
    std::string reversed;
    auto const* descriptor = SensorStats::descriptor();
    // Each field alone, highest number first.
    for ( int number = 16; number >= 1; --number ) {
        SensorStats single = stats;
        for ( int i = 0; i < descriptor->field_count(); ++i ) {
            if ( descriptor->field( i )->number() != number ) {
                single.GetReflection()->ClearField( &single, descriptor->field( i ) );
            }
        }
        reversed += single.SerializeAsString();
    }
    SensorStats parsed;
    ASSERT_TRUE( parsed.ParseFromString( reversed ) );
    EXPECT_EQ( Hex( parsed.SerializeAsString() ), Hex( stats.SerializeAsString() ) );
}

TEST( SensorStatsRequestTest, WhatHashesAreWrittenUnpackedAndReadPacked ) {
    QueryMessage314::SensorStatsRequest request;
    request.set_message_id( 1 );
    request.set_batch_id( 2 );
    request.add_what_hashes( 10 );
    request.add_what_hashes( 300 );
    EXPECT_EQ( Hex( request.SerializeAsString() ), "08 01 10 02 18 0a 18 ac 02" );

    QueryMessage314::SensorStatsRequest packed;
    ASSERT_TRUE( packed.ParseFromString( Bytes( "08 01 10 02 1a 03 0a ac 02" ) ) );
    EXPECT_EQ( Hex( packed.SerializeAsString() ), "08 01 10 02 18 0a 18 ac 02" );
}

TEST( QueryExtensionTest, PayloadCase ) {
    QueryMessage314::Request request;
    EXPECT_EQ( request.SerializeAsString(), "" );
    EXPECT_EQ( request.payload_case(), QueryMessage314::Request::PAYLOAD_NOT_SET );
    request.mutable_sensor_stats();
    EXPECT_EQ( request.payload_case(), 1 );
    EXPECT_EQ( Hex( request.SerializeAsString() ), "0a 00" );

    QueryMessage314::Response response;
    ASSERT_TRUE( response.ParseFromString( Bytes( "0a 04 0a 02 08 05" ) ) );
    ASSERT_EQ( response.payload_case(), QueryMessage314::Response::kSensorStats );
    ASSERT_EQ( response.sensor_stats().stats_size(), 1 );
    EXPECT_EQ( response.sensor_stats().stats( 0 ).what_hash(), 5u );
}

// A record of one execution, as an agent makes it after a run.
SensorStats OneExecution( double realMs ) {
    SensorStats stats;
    stats.set_count( 1 );
    stats.set_real_ms_min( realMs );
    stats.set_real_ms_max( realMs );
    stats.set_real_ms_avg( realMs );
    stats.set_real_ms_var( 0 );
    stats.set_user_ms_avg( realMs / 10 );
    stats.set_user_ms_var( 0 );
    return stats;
}

TEST( MergeSensorStatsTest, MeansAndPopulationVariances ) {
    SensorStats combined = OneExecution( 10 );
    combined.set_what_hash( 42 );
    MergeSensorStats( OneExecution( 20 ), combined );
    EXPECT_EQ( combined.count(), 2 );
    EXPECT_DOUBLE_EQ( combined.real_ms_avg(), 15 );
    EXPECT_DOUBLE_EQ( combined.real_ms_var(), 25 );
    EXPECT_DOUBLE_EQ( combined.user_ms_avg(), 1.5 );
    EXPECT_DOUBLE_EQ( combined.user_ms_var(), 0.25 );

    // A third run, combined into the running record, gives the figures of all three.
    MergeSensorStats( OneExecution( 60 ), combined );
    EXPECT_EQ( combined.count(), 3 );
    EXPECT_DOUBLE_EQ( combined.real_ms_avg(), 30 );
    EXPECT_DOUBLE_EQ( combined.real_ms_var(), ( 400.0 + 100 + 900 ) / 3 );
    EXPECT_EQ( combined.real_ms_min(), 10 );
    EXPECT_EQ( combined.real_ms_max(), 60 );
    EXPECT_EQ( combined.what_hash(), 42u );

    // Every field but what_hash is set afterwards, also those neither record had.
    SensorStats fresh;
    MergeSensorStats( OneExecution( 5 ), fresh );
    auto const* descriptor = SensorStats::descriptor();
    for ( int i = 0; i < descriptor->field_count(); ++i ) {
        auto const* field = descriptor->field( i );
        EXPECT_EQ( fresh.GetReflection()->HasField( fresh, field ), field->name() != "what_hash" )
            << field->name();
    }
    EXPECT_EQ( fresh.real_ms_avg(), 5 );
}

TEST( MergeSensorStatsTest, ZeroMinimumMeansUnknown ) {
    struct {
        double from;
        double into;
        double result;
    } const cases[] = {
        { 0, 12.5, 12.5 }, { 7, 12.5, 7 }, { 7, 0, 7 }, { 20, 12.5, 12.5 }, { 0, 0, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.from ) + " into " + std::to_string( c.into ) );
        SensorStats from = OneExecution( 1 );
        from.set_real_ms_min( c.from );
        SensorStats into = OneExecution( 1 );
        into.set_real_ms_min( c.into );
        MergeSensorStats( from, into );
        EXPECT_EQ( into.real_ms_min(), c.result );
    }
}

TEST( MergeSensorStatsTest, RecordsWithoutExecutionsNeverGiveNaN ) {
    // A peer's empty record into a server record that has not counted anything yet.
    SensorStats peer;
    peer.set_what_hash( 9 );
    peer.set_count( 0 );
    peer.set_real_ms_avg( 3 );
    SensorStats server;
    MergeSensorStats( peer, server );
    auto const* descriptor = SensorStats::descriptor();
    for ( int i = 0; i < descriptor->field_count(); ++i ) {
        auto const* field = descriptor->field( i );
        if ( field->type() == google::protobuf::FieldDescriptor::TYPE_DOUBLE ) {
            EXPECT_FALSE( std::isnan( server.GetReflection()->GetDouble( server, field ) ) )
                << field->name();
        }
    }
    EXPECT_EQ( server.count(), 0 );
    EXPECT_EQ( server.real_ms_avg(), 0 );

    // The empty record leaves real figures as they are.
    SensorStats counted = OneExecution( 10 );
    MergeSensorStats( SensorStats(), counted );
    EXPECT_EQ( counted.count(), 1 );
    EXPECT_EQ( counted.real_ms_avg(), 10 );
    EXPECT_EQ( counted.real_ms_var(), 0 );
}

TEST( MergeSensorStatsTest, RecordMergedIntoItselfDoublesTheCount ) {
    SensorStats stats = OneExecution( 10 );
    MergeSensorStats( OneExecution( 20 ), stats );
    MergeSensorStats( stats, stats );
    EXPECT_EQ( stats.count(), 4 );
    EXPECT_DOUBLE_EQ( stats.real_ms_avg(), 15 );
    EXPECT_DOUBLE_EQ( stats.real_ms_var(), 25 );
}

}  // namespace
