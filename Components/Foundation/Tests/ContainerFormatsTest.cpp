// ContainerFormatsTest.cpp - one-line and multi-line container frames in versioned text streams.

#include "Foundation/ContainerFormats.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/StreamFormats.h"
#include "Foundation/Tests/StringStreams.h"

namespace {

std::string Pad( std::string const& count ) {
    return std::string( 20 - count.size(), ' ' ) + count;
}

std::string WriteNumbers( std::vector<unsigned> const& numbers ) {
    std::ostringstream text;
    OutStreamToOStream out( text, LatestStreamVersion(), OutStreamToOStream::OmitVersion() );
    WriteFormatted( out, MultilineContainer(), numbers, []( OutStream& o, unsigned n ) {
        WriteFormattedUIntMax( o, UnsignedDecimal{ 3 }, n );
    } );
    return text.str();
}

std::vector<unsigned> ReadNumbers( std::string const& text ) {
    StringInStream in( text );
    std::vector<unsigned> numbers;
    ReadFormatted( in, MultilineContainer(), [&]( InStream& i ) {
        numbers.push_back(
            static_cast<unsigned>( ReadFormattedUIntMax( i, UnsignedDecimal{ 3 }, 999 ) ) );
    } );
    EXPECT_TRUE( in.AtEnd() );
    return numbers;
}

TEST( ContainerFormatsTest, MultilineLayoutPutsEachItemOnItsOwnLine ) {
    EXPECT_EQ( Pad( "0" ) + " { \n} \n", WriteNumbers( {} ) );
    std::string const two = Pad( "2" ) + " { \n  7 \n 42 \n} \n";
    EXPECT_EQ( two, WriteNumbers( { 7, 42 } ) );
    EXPECT_EQ( ( std::vector<unsigned>{ 7, 42 } ), ReadNumbers( two ) );
    EXPECT_TRUE( ReadNumbers( Pad( "0" ) + " { \n} \n" ).empty() );
}

TEST( ContainerFormatsTest, OneLineFrameHasNoLineBreaks ) {
    std::ostringstream text;
    OutStreamToOStream out( text, LatestStreamVersion(), OutStreamToOStream::OmitVersion() );
    WriteContainerOpening( out, OneLineContainer(), 1 );
    out.WriteLiteral( "x" );
    WriteContainerClosing( out, OneLineContainer() );
    EXPECT_EQ( Pad( "1" ) + " { x } ", text.str() );
    StringInStream in( text.str() );
    EXPECT_EQ( 1u, ReadContainerOpening( in, OneLineContainer() ) );
    in.MatchLiteral( "x" );
    ReadContainerClosing( in, OneLineContainer() );
    EXPECT_TRUE( in.AtEnd() );
}

TEST( ContainerFormatsTest, DamagedContainersAreRefused ) {
    struct Case {
        std::string text;
        char const* why;
    } const cases[] = {
        { Pad( "2" ) + " { \n  7 \n} \n", "fewer items than counted" },
        { Pad( "18446744073709551615" ) + " { \n", "a huge count runs out of stream" },
        { Pad( "1" ) + " { \n  7 \n", "no closing brace" },
        { Pad( "1" ) + " {   7 \n} \n", "no line break after the opening" },
        { Pad( "0" ) + " { \n} ", "no line break after the closing" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.why );
        EXPECT_THROW( ReadNumbers( c.text ), BasicException );
    }
    StringInStream in( Pad( "5" ) + " { \n" );
    EXPECT_THROW( ReadContainerOpening( in, MultilineContainer(), 4 ), UnsignedDecimalOutOfRange );
}

}  // namespace
