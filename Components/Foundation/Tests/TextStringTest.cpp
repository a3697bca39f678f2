// TextStringTest.cpp - owned and viewed text, conversions between encodings, stream and log
// operators.

#include "Foundation/TextString.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "Foundation/CopyHolder.h"
#include "Foundation/LogStream.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes BytesOf( TextString<UTF8> const& text ) {
    return Bytes( text.begin(), text.end() );
}

TEST( TextStringTest, EveryConstructorMakesTheTextValid ) {
    std::string const raw = "ab\xff";
    Bytes const repaired = { 0x61, 0x62, 0xEF, 0xBF, 0xBD };
    EXPECT_EQ( repaired, BytesOf( TextString<UTF8>( raw, UTF8() ) ) );
    EXPECT_EQ( repaired, BytesOf( TextString<UTF8>( "ab\xff", UTF8() ) ) );
    EXPECT_EQ( repaired, BytesOf( TextString<UTF8>( Text<UTF8>( AsOctets( raw ) ) ) ) );
    EXPECT_TRUE( TextString<UTF8>( "", UTF8() ).empty() );
    EXPECT_TRUE( TextString<UTF8>( "", UTF8() ).All().empty() );

    // Valid text is kept byte for byte, a genuine U+FFFD included.
    EXPECT_EQ( TextString<UTF8>( "z\xe2\x82\xac\xef\xbf\xbd", UTF8() ),
               "z\xe2\x82\xac\xef\xbf\xbd" );
    std::string const converted = TextString<UTF8>( "caf\xc3\xa9", UTF8() );
    EXPECT_EQ( "caf\xc3\xa9", converted );

    std::vector<unsigned> const units = { 0x41, 0xDC00, 0x1F600 };
    TextString<UTF32> const wide( ( Text<UTF32>( AllAsArray( units ) ) ) );
    EXPECT_EQ( ( std::vector<unsigned>{ 0x41, 0xFFFD, 0x1F600 } ),
               std::vector<unsigned>( wide.begin(), wide.end() ) );
}

TEST( TextStringTest, InsertRepairsOnlyTheInsertedUnits ) {
    TextString<UTF8> text( "ac", UTF8() );
    text.insert( text.begin() + 1, Text<UTF8>( "b\xc3" ) );
    EXPECT_EQ( text,
               "ab\xef\xbf\xbd"
               "c" );
    text.insert( text.end(), Text<UTF8>( "\xe2\x82\xac" ) );
    text.insert( text.begin(), Text<UTF8>() );
    EXPECT_EQ( text,
               "ab\xef\xbf\xbd"
               "c\xe2\x82\xac" );
    // Inserting a view of the text itself.
    TextString<UTF8> twice( "xy", UTF8() );
    twice.insert( twice.end(), twice.All() );
    EXPECT_EQ( twice, "xyxy" );
}

TEST( TextStringTest, InsertInsideACharacterFailsItsCheck ) {
    CapturedLog log;
    TextString<UTF8> text( "\xc3\xa9", UTF8() );
    EXPECT_ASSERTION_FAILURE( text.insert( text.begin() + 1, Text<UTF8>( "x" ) ),
                              "m_encoding.IsValidSplit( split )" );
    EXPECT_EQ( text, "\xc3\xa9" );
}

TEST( TextStringTest, ConcatenationMakesAddedPartsValid ) {
    TextString<UTF8> const middle( "mid", UTF8() );
    EXPECT_EQ( "<\xff" + middle, "<\xef\xbf\xbdmid" );
    EXPECT_EQ( middle + "\xc0>", "mid\xef\xbf\xbd>" );
    EXPECT_EQ( "a" + Text<UTF8>( "\xed\xa0\x80" ), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" );
}

TEST( TextStringTest, ComparisonsAndOrdering ) {
    TextString<UTF8> const ab( "ab", UTF8() );
    TextString<UTF8> const abc( "abc", UTF8() );
    TextString<UTF8> const abd( "abd", UTF8() );
    TextString<UTF8> const high( "\xc3\xa9", UTF8() );
    EXPECT_TRUE( ab < abc );
    EXPECT_TRUE( abc < abd );
    EXPECT_FALSE( abc < ab );
    EXPECT_FALSE( ab < ab );
    // Units compare as unsigned values: non-ASCII sorts after ASCII.
    EXPECT_TRUE( abd < high );
    EXPECT_TRUE( ab == TextString<UTF8>( "ab", UTF8() ) );
    EXPECT_FALSE( ab == abc );
    EXPECT_TRUE( ab == "ab" );
    EXPECT_FALSE( ab == "abc" );
    EXPECT_FALSE( ab == "a" );
    EXPECT_TRUE( TextString<UTF8>() == "" );

    EXPECT_TRUE( Text<UTF8>( "ab" ) == ab.All() );
    EXPECT_TRUE( abc.All() == "abc" );
    EXPECT_FALSE( abc.All() == "abd" );

    std::map<TextString<UTF8>, int> const ordered = { { abd, 3 }, { ab, 1 }, { abc, 2 } };
    EXPECT_EQ( 1, ordered.begin()->second );
    EXPECT_EQ( 3, ordered.rbegin()->second );
}

TEST( TextStringTest, StreamsReadWordsAndLinesMadeValid ) {
    std::istringstream input( "  first w\xffrd\nwhole line \xc0 here\nlast" );
    TextString<UTF8> word( "old", UTF8() );
    input >> word;
    EXPECT_EQ( word, "first" );
    input >> word;
    EXPECT_EQ( word, "w\xef\xbf\xbdrd" );
    input.ignore( 1 );
    getline( input, word );
    EXPECT_EQ( word, "whole line \xef\xbf\xbd here" );
    getline( input, word );
    EXPECT_EQ( word, "last" );
    // At the end nothing is read and the text keeps its value, as a string's would.
    input >> word;
    EXPECT_TRUE( input.fail() );
    EXPECT_EQ( word, "last" );

    std::vector<unsigned> const wide = { 0x61, 0x20AC };
    std::ostringstream output;
    output << word << '|' << Text<UTF8>( "\xff" ) << '|' << Text<UTF32>( AllAsArray( wide ) );
    EXPECT_EQ( "last|\xff|a\xe2\x82\xac", output.str() );
}

TEST( TextStringTest, LogStatementsTakeTextUnchanged ) {
    CapturedLog log;
    TextString<UTF8> const text( "caf\xc3\xa9", UTF8() );
    KORVEL_LOG( 10, "text " << Text<UTF8>( "a\xff" ) << " " << text.All() << " " << text );
    ASSERT_EQ( 1u, log.Statements().size() );
    EXPECT_EQ( "text a\xff caf\xc3\xa9 caf\xc3\xa9", log.Statements()[0].text );
}

TEST( TextConversionTest, OwnedTextsAreExactlySizedAndRepaired ) {
    std::string const bytes = "A\xe2\x82\xac\xff";
    Owned<Text<UTF32>> const wide = MakeTextFromUTF8( UTF32(), AsOctets( bytes ) );
    EXPECT_EQ( ( std::vector<unsigned>{ 0x41, 0x20AC, 0xFFFD } ),
               std::vector<unsigned>( wide.Get().begin(), wide.Get().end() ) );
    EXPECT_EQ( "A\xe2\x82\xac\xef\xbf\xbd", MakeUTF8String( wide.Get() ) );

    Owned<Text<UTF8>> const narrow = MakeTextFromUTF8( UTF8(), AsOctets( bytes ) );
    EXPECT_EQ( "A\xe2\x82\xac\xef\xbf\xbd", MakeUTF8String( narrow.Get() ) );
    EXPECT_EQ( ( std::vector<unsigned>{ 0x41, 0x20AC, 0xFFFD } ),
               TranscodeUnitsFromUTF8( UTF32(), AsOctets( bytes ), UTF8() ) );

    Owned<Text<UTF8>> const empty = MakeTextFromUTF8( UTF8(), EmptyOctetRange() );
    EXPECT_EQ( nullptr, empty.Get().begin() );
    EXPECT_EQ( "", MakeUTF8String( empty.Get() ) );
}

TEST( TextConversionTest, CopiesOwnTheirUnits ) {
    std::string source = "hashed";
    Owned<Text<UTF8>> const copy = CopyText( Text<UTF8>( AsOctets( source ) ) );
    source[0] = 'X';
    EXPECT_TRUE( copy.Get() == "hashed" );
    EXPECT_NE( reinterpret_cast<unsigned char const*>( source.data() ), copy.Get().begin() );
    EXPECT_EQ( nullptr, CopyText( Text<UTF8>() ).Get().begin() );

    using Holder = CopyHolder<Text<UTF8>, CopyTextWithNew<UTF8>>;
    Holder const first( Text<UTF8>( "held" ) );
    Holder second( first );
    EXPECT_TRUE( second.Get() == "held" );
    EXPECT_NE( first.Get().begin(), second.Get().begin() );
    Holder third;
    third = second;
    EXPECT_NE( second.Get().begin(), third.Get().begin() );
    EXPECT_TRUE( third.Get() == "held" );
    Holder moved( std::move( third ) );
    EXPECT_TRUE( moved.Get() == "held" );
}

}  // namespace
