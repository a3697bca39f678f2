// ExtensionBufferTest.cpp - the protocol error's texts and the boundary's carriers and sender.

#include "ExtensionSdk/ExtensionBuffer.h"

#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Protobuf/KorvelClientExtensionsController.pb.h"

namespace controller = korvel::client_extensions::controller;
using namespace korvel::client_extensions::api;

namespace {

TEST( ExtensionErrorTest, Texts ) {
    struct Case {
        int code;
        std::string detail;
        std::string text;
    };

    Case const cases[] = {
        { 3, "mailbox", "KCExt API error: unrecognized provider : mailbox" },
        { 0, "", "KCExt API error: success" },
        { 9, "", "KCExt API error:  code=9" },
        { static_cast<int>( 0x80000005u ), "", "KCExt API error:  custom code=5" },
        { -1, "", "KCExt API error:  custom code=2147483647" },
        { std::numeric_limits<int>::min(), "", "KCExt API error:  custom code=0" },
    };
    for ( Case const& c : cases ) {
        Error const error( c.code, c.detail );
        EXPECT_EQ( c.text, error.what() );
        EXPECT_EQ( c.code, error.GetCode() );
        EXPECT_EQ( c.detail, error.GetMessageString() );
    }
    EXPECT_EQ( "", Error( 6 ).GetMessageString() );
}

int g_releases = 0;

void CountRelease( void* data ) {
    ++g_releases;
    std::free( data );
}

TEST( ExtensionBufferTest, OwnershipAndSending ) {
    // A lent buffer is not released; an owned one exactly once.
    g_releases = 0;
    {
        std::uint8_t bytes[1] = {};
        AutoProtobufMsg lent( korvel_ext_buffer{ bytes, 1, nullptr } );
    }
    {
        AutoProtobufMsg owned(
            korvel_ext_buffer{ static_cast<std::uint8_t*>( std::malloc( 4 ) ), 4, &CountRelease } );
    }
    EXPECT_EQ( 1, g_releases );

    // An empty message still travels as non-null bytes of size 0.
    korvel_ext_buffer buffer{ nullptr, 0, nullptr };
    ProtobufMsg::CopyFrom( controller::CommandOut(), buffer );
    EXPECT_NE( nullptr, buffer.data );
    EXPECT_EQ( 0u, buffer.size );
    AutoProtobufMsg( buffer ).ParseInto( *std::make_unique<controller::CommandOut>() );

    EXPECT_THROW(
        {
            try {
                ProtobufSender( nullptr, nullptr );
            } catch ( std::runtime_error const& e ) {
                EXPECT_STREQ( "Cannot create ProtobufSender with null sendFn", e.what() );
                throw;
            }
        },
        std::runtime_error );

    // A peer that fills its reply and fails: the reply is released once and the code thrown.
    g_releases = 0;
    auto failing = []( void*, korvel_ext_buffer const* in, korvel_ext_buffer* out ) -> int {
        EXPECT_EQ( nullptr, in->release );
        out->data = static_cast<std::uint8_t*>( std::malloc( 2 ) );
        out->size = 2;
        out->release = &CountRelease;
        return 7;
    };
    ProtobufSender sender( nullptr, failing );
    controller::CommandIn request;
    request.mutable_start();
    controller::CommandOut reply;
    try {
        sender.Send( request, reply );
        FAIL();
    } catch ( Error const& e ) {
        EXPECT_EQ( 7, e.GetCode() );
    }
    EXPECT_EQ( 1, g_releases );

    // The request bytes reach the peer; the reply is parsed.
    auto echo = []( void*, korvel_ext_buffer const* in, korvel_ext_buffer* out ) -> int {
        controller::CommandIn got;
        EXPECT_TRUE( got.ParseFromArray( in->data, static_cast<int>( in->size ) ) );
        EXPECT_TRUE( got.has_stop() );
        controller::CommandOut answer;
        answer.mutable_stop();
        ProtobufMsg::CopyFrom( answer, *out );
        return 0;
    };
    controller::CommandIn stop;
    stop.mutable_stop();
    ProtobufSender( nullptr, echo ).Send( stop, reply );
    EXPECT_TRUE( reply.has_stop() );
}

TEST( ExtensionBufferTest, ParsingReportsItsResult ) {
    controller::CommandOut reply;
    reply.mutable_stop();
    // A null buffer carries nothing: the message keeps its contents.
    EXPECT_TRUE( ProtobufMsg().ParseInto( reply ) );
    EXPECT_TRUE( reply.has_stop() );

    // A field 100 whose length runs past the end.
    std::uint8_t truncated[] = { 0xA2, 0x06, 0x05, 0x00 };
    EXPECT_FALSE( ProtobufMsg( korvel_ext_buffer{ truncated, 4, nullptr } ).ParseInto( reply ) );

    // A size the parser cannot take is refused before any byte is read (ASan sees a read).
    std::uint8_t one[] = { 0x00 };
    for ( std::uint32_t size : { 0x80000000u, 0xFFFFFFFFu } ) {
        reply.mutable_stop();
        EXPECT_FALSE( ProtobufMsg( korvel_ext_buffer{ one, size, nullptr } ).ParseInto( reply ) );
        EXPECT_FALSE( reply.has_stop() );
    }

    // A sender whose peer answers with bytes that do not parse reports it.
    auto garbled = []( void*, korvel_ext_buffer const*, korvel_ext_buffer* out ) -> int {
        out->data = static_cast<std::uint8_t*>( std::malloc( 2 ) );
        out->data[0] = 0xA2;
        out->data[1] = 0x06;
        out->size = 2;
        out->release = &CountRelease;
        return 0;
    };
    g_releases = 0;
    controller::CommandIn start;
    start.mutable_start();
    try {
        ProtobufSender( nullptr, garbled ).Send( start, reply );
        FAIL();
    } catch ( Error const& e ) {
        EXPECT_EQ( 5, e.GetCode() );
        EXPECT_STREQ( "KCExt API error: invalid argument : reply does not parse", e.what() );
    }
    EXPECT_EQ( 1, g_releases );
}

}  // namespace
