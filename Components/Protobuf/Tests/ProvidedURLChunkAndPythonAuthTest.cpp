// ProvidedURLChunkAndPythonAuthTest.cpp - wire forms of URL chunk statements and plug-in answers.

#include <google/protobuf/stubs/logging.h>

#include <string>

#include <gtest/gtest.h>

#include "Protobuf/Proto3Parse.h"
#include "Protobuf/ProvidedURLChunk314.pb.h"
#include "Protobuf/PythonAuth.pb.h"
#include "Protobuf/Tests/WireBytes.h"

namespace {

TEST( ProvidedURLChunkTest, FieldsArePresentWhenSetEvenIfEmpty ) {
    ProvidedURLChunk314::Chunk chunk;
    EXPECT_EQ( chunk.SerializeAsString(), "" );
    chunk.set_url( "" );
    EXPECT_EQ( Hex( chunk.SerializeAsString() ), "0a 00" );

    chunk.set_url( "u" );
    chunk.set_download_identifier( "d" );
    chunk.mutable_expiration()->set_epoch_millis( 1500 );
    chunk.set_chunk_id( "c" );
    std::string const bytes = "0a 01 75 12 01 64 1a 09 09 00 00 00 00 00 70 97 40 22 01 63";
    EXPECT_EQ( Hex( chunk.SerializeAsString() ), bytes );

    ProvidedURLChunk314::Chunk version1;
    ASSERT_TRUE( version1.ParseFromString( Bytes( "0a 01 75 1a 00" ) ) );
    EXPECT_FALSE( version1.has_chunk_id() );
    EXPECT_FALSE( version1.has_download_identifier() );
    EXPECT_TRUE( version1.has_expiration() );
}

TEST( ProvidedURLChunkTest, StringsAreNotCheckedForUtf8 ) {
    // Debug builds of the runtime complain in its log; the parse still succeeds.
    google::protobuf::LogSilencer silencer;
    ProvidedURLChunk314::Chunk chunk;
    ASSERT_TRUE( chunk.ParseFromString( Bytes( "0a 02 c3 28" ) ) );
    EXPECT_EQ( chunk.url(), "\xc3\x28" );
}

TEST( PythonAuthResponseTest, WireForms ) {
    struct {
        bool authorized;
        char const* pythonException;
        char const* unexpectedException;
        char const* bytes;
    } const cases[] = {
        // A refusal without text: also what a child that never started Python leaves.
        { false, "", "", "" },
        { true, "", "", "08 01" },
        { false, "E", "", "12 01 45" },
        { false, "", "U", "1a 01 55" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.bytes );
        PythonAuth::Response response;
        response.set_is_authorized( c.authorized );
        response.set_python_exception( c.pythonException );
        response.set_unexpected_exception( c.unexpectedException );
        EXPECT_EQ( Hex( response.SerializeAsString() ), c.bytes );

        PythonAuth::Response parsed;
        ASSERT_TRUE( ParseDiscardingUnknownFields( parsed, Bytes( c.bytes ) ) );
        EXPECT_EQ( parsed.is_authorized(), c.authorized );
        EXPECT_EQ( parsed.python_exception(), c.pythonException );
        EXPECT_EQ( parsed.unexpected_exception(), c.unexpectedException );
    }
}

}  // namespace
