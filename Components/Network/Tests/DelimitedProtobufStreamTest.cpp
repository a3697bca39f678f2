// DelimitedProtobufStreamTest.cpp - delimited protocol-buffer streams as exact bytes, checked
// against protoc's raw decoder, and read back.

#include "Network/DelimitedProtobufStream.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Protobuf/Address.pb.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

std::vector<SocketAddressProto> Messages() {
    std::vector<SocketAddressProto> messages( 3 );
    messages[0].set_ipv4( 0x7F000001 );
    messages[0].set_port( 17472 );
    // messages[1] stays empty: a record of length 0.
    for ( unsigned i = 0; i < 70; ++i ) {
        messages[2].add_ipv6( 1000 + i );  // 140 bytes of groups: a two-byte length
    }
    messages[2].set_port( 1 );
    return messages;
}

std::string Written( std::vector<SocketAddressProto> const& messages ) {
    std::ostringstream stream;
    DelimitedProtobufStreamWriter writer( &stream );
    for ( SocketAddressProto const& message : messages ) {
        EXPECT_TRUE( writer.Write( message ) );
    }
    return stream.str();
}

// The stream as one message whose field 1 repeats every record, for a decoder of plain messages:
// a tag byte before each length.
std::string AsRepeatedField( std::string const& stream ) {
    std::string message;
    std::size_t i = 0;
    while ( i < stream.size() ) {
        std::size_t length = 0;
        std::size_t const start = i;
        for ( unsigned shift = 0;; shift += 7 ) {
            unsigned char const b = static_cast<unsigned char>( stream.at( i++ ) );
            length |= std::size_t( b & 0x7F ) << shift;
            if ( ( b & 0x80 ) == 0 ) {
                break;
            }
        }
        message += '\x0A';
        message += stream.substr( start, i - start + length );
        i += length;
    }
    return message;
}

std::string DecodeRaw( std::string const& message ) {
    char path[] = "/tmp/korvel-delimited-XXXXXX";
    int const fd = mkstemp( path );
    EXPECT_NE( fd, -1 );
    EXPECT_EQ( write( fd, message.data(), message.size() ), ssize_t( message.size() ) );
    close( fd );
    std::string const command = std::string( "protoc --decode_raw < " ) + path;
    std::string output;
    if ( FILE* pipe = popen( command.c_str(), "r" ) ) {
        char buffer[4096];
        std::size_t n;
        while ( ( n = fread( buffer, 1, sizeof buffer, pipe ) ) > 0 ) {
            output.append( buffer, n );
        }
        EXPECT_EQ( pclose( pipe ), 0 );
    }
    unlink( path );
    return output;
}

}  // namespace

TEST( DelimitedProtobufStreamTest, WritesAHeaderThenLengthPrefixedRecords ) {
    std::string const bytes = Written( Messages() );
    std::string const expectedStart(
        "\x02\x08\x01"                              // header, version 1
        "\x09\x0D\x01\x00\x00\x7F\x18\xC0\x88\x01"  // 127.0.0.1:17472
        "\x00"                                      // the empty message
        "\x91\x01",                                 // 145 bytes follow
        16 );
    EXPECT_EQ( bytes.substr( 0, 16 ), expectedStart );
    EXPECT_EQ( bytes.size(), 16u + 145u );

    std::string expected = "1 {\n  1: 1\n}\n1 {\n  1: 0x7f000001\n  3: 17472\n}\n1: \"\"\n1 {\n";
    std::string groups;
    for ( unsigned i = 0; i < 70; ++i ) {
        groups += static_cast<char>( 0x80 | ( ( 1000 + i ) & 0x7F ) );
        groups += static_cast<char>( ( 1000 + i ) >> 7 );
    }
    // Without the schema an empty record and a packed field read as bytes.
    std::ostringstream escaped;
    for ( unsigned char c : groups ) {
        char octal[8];
        std::snprintf( octal, sizeof octal, "\\%03o", c );
        escaped << octal;
    }
    expected += "  2: \"" + escaped.str() + "\"\n  3: 1\n}\n";
    EXPECT_EQ( DecodeRaw( AsRepeatedField( bytes ) ), expected );
}

TEST( DelimitedProtobufStreamTest, ReadsBackWhatWasWritten ) {
    std::vector<SocketAddressProto> const messages = Messages();
    std::istringstream stream( Written( messages ) );
    DelimitedProtobufStreamReader reader( &stream );
    for ( SocketAddressProto const& message : messages ) {
        SocketAddressProto read;
        ASSERT_TRUE( reader.Read( &read ) );
        EXPECT_EQ( read.SerializeAsString(), message.SerializeAsString() );
    }
    SocketAddressProto after;
    EXPECT_FALSE( reader.Read( &after ) );
}

TEST( DelimitedProtobufStreamTest, EdgesOfWritingAndReading ) {
    // No message, no header.
    {
        std::ostringstream stream;
        DelimitedProtobufStreamWriter writer( &stream );
        EXPECT_EQ( stream.str(), "" );
    }
    EXPECT_EQ( Written( { SocketAddressProto() } ), std::string( "\x02\x08\x01\x00", 4 ) );

    struct Case {
        char const* name;
        std::string bytes;
        bool readable;
    };

    std::string const whole = Written( Messages() );
    Case const cases[] = {
        { "header only", std::string( "\x02\x08\x01" ), false },
        { "record cut short", whole.substr( 0, 8 ), false },
        { "length runs past the end", std::string( "\x02\x08\x01\x05\x18\x01", 6 ), false },
        { "record that does not decode", std::string( "\x02\x08\x01\x02\xFF\xFF", 6 ), false },
        { "header of another version", std::string( "\x02\x08\x07\x02\x18\x05", 6 ), true },
        { "no header", std::string(), false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        std::istringstream stream( c.bytes );
        DelimitedProtobufStreamReader reader( &stream );
        SocketAddressProto read;
        EXPECT_EQ( reader.Read( &read ), c.readable );
    }

    // Records merge into the message they are read into.
    std::istringstream stream(
        std::string( "\x02\x08\x01\x02\x18\x05\x05\x0D\x01\x00\x00\x7F", 12 ) );
    DelimitedProtobufStreamReader reader( &stream );
    SocketAddressProto merged;
    EXPECT_TRUE( reader.Read( &merged ) );
    EXPECT_TRUE( reader.Read( &merged ) );
    EXPECT_EQ( merged.port(), 5u );
    EXPECT_EQ( merged.ipv4(), 0x7F000001u );

    EXPECT_ASSERTION_FAILURE( DelimitedProtobufStreamWriter( nullptr ), "stream" );
    EXPECT_ASSERTION_FAILURE( DelimitedProtobufStreamReader( nullptr ), "stream" );
}

TEST( DelimitedProtobufStreamTest, AFailedWriteIsReportedAndTheHeaderTriedAgain ) {
    std::ostringstream stream;
    stream.exceptions( std::ios::badbit );
    DelimitedProtobufStreamWriter writer( &stream );
    stream.setstate( std::ios::badbit );
    SocketAddressProto message;
    message.set_port( 1 );
    EXPECT_FALSE( writer.Write( message ) );
    stream.clear();
    stream.str( "" );
    EXPECT_TRUE( writer.Write( message ) );
    EXPECT_EQ( stream.str(), std::string( "\x02\x08\x01\x02\x18\x01", 6 ) );
}
