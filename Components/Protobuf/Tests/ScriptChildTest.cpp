// ScriptChildTest.cpp - wire forms of the script-child exchange and proto3 parsing.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Protobuf/Proto3Parse.h"
#include "Protobuf/ScriptChild.pb.h"
#include "Protobuf/Tests/WireBytes.h"

namespace {

using ScriptChildProto::Request;
using ScriptChildProto::Response;

TEST( ScriptChildTest, RequestWritesOnlyFieldsOffTheirDefaults ) {
    Request request;
    request.set_sequence( 0 );
    request.set_script( "" );
    request.set_engine( "Python" );
    request.set_timeout_ms( 0 );
    request.set_sensor_super_hash( 0 );
    request.set_transcode_flag( false );
    EXPECT_EQ( Hex( request.SerializeAsString() ), "1a 06 50 79 74 68 6f 6e" );

    request.set_sequence( 1 );
    request.set_script( "x" );
    request.set_timeout_ms( 4294967295u );
    request.set_sensor_super_hash( 2 );
    request.set_transcode_flag( true );
    EXPECT_EQ( Hex( request.SerializeAsString() ),
               "08 01 12 01 78 1a 06 50 79 74 68 6f 6e 20 ff ff ff ff 0f 28 02 30 01" );
}

TEST( ScriptChildTest, AcknowledgementOfRunZeroIsEmpty ) {
    Response acknowledgement;
    acknowledgement.set_sequence( 0 );
    acknowledgement.set_type( Response::STARTING );
    EXPECT_EQ( acknowledgement.SerializeAsString(), "" );

    Response parsed;
    parsed.set_sequence( 5 );
    ASSERT_TRUE( ParseDiscardingUnknownFields( parsed, "" ) );
    EXPECT_EQ( parsed.sequence(), 0u );
    EXPECT_EQ( parsed.type(), Response::STARTING );
}

TEST( ScriptChildTest, FinalResponse ) {
    Response response;
    response.set_sequence( 3 );
    response.set_type( Response::DONE_SUCCESS );
    response.set_text( "a\nb\nc" );
    response.set_user_time_microseconds( 1000 );
    EXPECT_EQ( Hex( response.SerializeAsString() ), "08 03 10 01 1a 05 61 0a 62 0a 63 20 e8 07" );
}

TEST( ScriptChildTest, TypeKeepsNumbersOutsideTheEnumeration ) {
    Response response;
    ASSERT_TRUE( ParseDiscardingUnknownFields( response, Bytes( "10 09 1a 01 65" ) ) );
    EXPECT_EQ( static_cast<int>( response.type() ), 9 );
    EXPECT_EQ( Hex( response.SerializeAsString() ), "10 09 1a 01 65" );

    for ( int type = -1; type <= 5; ++type ) {
        EXPECT_EQ( ScriptChildProto::Response_Type_IsValid( type ), type >= 0 && type <= 4 )
            << type;
    }
}

std::string g_protobufLog;

void CaptureProtobufLog( google::protobuf::LogLevel, char const*, int, std::string const& text ) {
    g_protobufLog += text;
}

TEST( ScriptChildTest, EngineMustBeValidUtf8ScriptNeedNot ) {
    g_protobufLog.clear();
    auto const previous = google::protobuf::SetLogHandler( CaptureProtobufLog );
    Request request;
    bool const parsed = ParseDiscardingUnknownFields( request, Bytes( "1a 02 c3 28" ) );
    google::protobuf::SetLogHandler( previous );
    EXPECT_FALSE( parsed );
    EXPECT_NE( g_protobufLog.find( "ScriptChildProto.Request.engine" ), std::string::npos )
        << g_protobufLog;

    ASSERT_TRUE( ParseDiscardingUnknownFields( request, Bytes( "12 02 c3 28" ) ) );
    EXPECT_EQ( request.script(), "\xc3\x28" );
}

TEST( ScriptChildTest, UnknownFieldsAreDroppedOnEveryParsePath ) {
    std::string const bytes = Bytes( "08 02 38 01 42 01 7a 1a 01 61" );  // fields 7 and 8 unknown

    Response parsed;
    ASSERT_TRUE( ParseDiscardingUnknownFields( parsed, bytes ) );
    EXPECT_EQ( Hex( parsed.SerializeAsString() ), "08 02 1a 01 61" );

    // A framed read: the merge keeps what the message held and stops at the limit.
    Response merged;
    merged.set_user_time_microseconds( 4 );
    std::string const framed = bytes + Bytes( "08 09" );
    google::protobuf::io::CodedInputStream input(
        reinterpret_cast<std::uint8_t const*>( framed.data() ), static_cast<int>( framed.size() ) );
    auto const limit = input.PushLimit( static_cast<int>( bytes.size() ) );
    ASSERT_TRUE( MergeDiscardingUnknownFields( merged, input ) );
    input.PopLimit( limit );
    EXPECT_EQ( Hex( merged.SerializeAsString() ), "08 02 1a 01 61 20 04" );
}

}  // namespace
