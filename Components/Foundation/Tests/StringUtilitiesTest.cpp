// StringUtilitiesTest.cpp - hex text, trimming, line endings, escapes and substring chores.

#include "Foundation/StringUtilities.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "Foundation/GetObjectFromString.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

ConstOctetRange Bytes( std::vector<std::uint8_t> const& bytes ) {
    return AllAsArray( bytes );
}

TEST( StringUtilitiesTest, MakeHexStringWritesUpperCasePairs ) {
    EXPECT_EQ( "00ABFF", MakeHexString( Bytes( { 0x00, 0xAB, 0xFF } ) ) );
    EXPECT_EQ( "", MakeHexString( EmptyOctetRange() ) );
}

// The system's own hex writers (HexEncode, RandomString) write lower case; reading their text
// must give the bytes back rather than zeros.
TEST( StringUtilitiesTest, ReadHexStringReadsBothCases ) {
    struct {
        char const* text;
        std::vector<std::uint8_t> expected;
    } const cases[] = {
        { "00ABFF", { 0x00, 0xAB, 0xFF } },
        { "00abff", { 0x00, 0xAB, 0xFF } },
        { "aB3c", { 0xAB, 0x3C } },
        { "12345", { 0x12, 0x34 } },  // the odd last digit is ignored
        { "", {} },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::array<std::uint8_t, 4> buffer{};
        SplitRange<std::uint8_t*> out(
            Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
        SplitRange<std::uint8_t*> const rest = ReadHexString( c.text, out );
        EXPECT_EQ( c.expected.size(), rest.Fore().size() );
        EXPECT_EQ( c.expected,
                   std::vector<std::uint8_t>( rest.Fore().begin(), rest.Fore().end() ) );
    }
}

TEST( StringUtilitiesTest, ReadHexStringRoundTripsMakeHexString ) {
    std::vector<std::uint8_t> bytes( 256 );
    for ( unsigned i = 0; i < bytes.size(); ++i ) {
        bytes[i] = static_cast<std::uint8_t>( i );
    }
    std::vector<std::uint8_t> read( bytes.size() );
    ReadHexString( MakeHexString( Bytes( bytes ) ),
                   SplitRange<std::uint8_t*>( AllAsArray( read ) ) );
    EXPECT_EQ( bytes, read );
}

TEST( StringUtilitiesTest, ReadHexStringWritesNothingWhenTheOutputIsShort ) {
    std::array<std::uint8_t, 3> buffer{ 7, 7, 7 };
    // Room for one byte after the first.
    SplitRange<std::uint8_t*> out( buffer.data(), buffer.data() + 1, buffer.data() + 2 );
    EXPECT_THROW( ReadHexString( "0102", out ), OutputRangeTooSmall );
    EXPECT_EQ( ( std::array<std::uint8_t, 3>{ 7, 7, 7 } ), buffer );
    // Writes after the split point, not at the range's start.
    SplitRange<std::uint8_t*> const rest = ReadHexString( "0A1", out );
    EXPECT_EQ( buffer.data() + 2, rest.Split() );
    EXPECT_EQ( ( std::array<std::uint8_t, 3>{ 7, 0x0A, 7 } ), buffer );
}

TEST( StringUtilitiesTest, TrimsAndRepairsLineEndings ) {
    EXPECT_EQ( "", TrimWhiteSpace( " \t\r\n" ) );
    EXPECT_EQ( "", TrimWhiteSpace( "" ) );
    EXPECT_EQ( "a b", TrimWhiteSpace( "\n a b\t\r" ) );
    EXPECT_EQ( "\v", TrimWhiteSpace( " \v " ) );
    EXPECT_EQ( "\f", TrimWhiteSpace( "\f" ) );

    EXPECT_EQ( "\r\n", Dos2UnixLineEndings( "\r\r\n" ) );
    EXPECT_EQ( "\n\n", ReplaceCRLFWithLF( "\r\r\n" ) );
    EXPECT_EQ( "a\nb\r", Dos2UnixLineEndings( "a\r\nb\r" ) );
    EXPECT_EQ( "a\nb\n", ReplaceCRLFWithLF( "a\r\nb\r" ) );
    EXPECT_EQ( "\\a\\b\\", ReplaceSlashes( "/a/b/" ) );
}

TEST( StringUtilitiesTest, RemoveFromStringRemovesOccurrencesThatErasesCreate ) {
    struct {
        char const* text;
        char const* pattern;
        char const* expected;
    } const cases[] = {
        { "aabb", "ab", "" },       { "aaabbbc", "ab", "c" },       { "xabcabcy", "abc", "xy" },
        { "ababab", "aba", "bab" }, { "a\r\nb\r\n", "\r\n", "ab" }, { "nothing", "zz", "nothing" },
        { "aaaa", "a", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::string text = c.text;
        RemoveFromString( text, c.pattern );
        EXPECT_EQ( c.expected, text );
    }
}

TEST( StringUtilitiesTest, InterpolateIntoStringCutsLinesWithoutATrailingInsertion ) {
    std::string text( 128, 'x' );
    InterpolateIntoStringWithIntervalOffset( text, "\n", 64 );
    EXPECT_EQ( std::string( 64, 'x' ) + "\n" + std::string( 64, 'x' ), text );

    struct {
        char const* text;
        unsigned long interval;
        unsigned long offset;
        char const* expected;
    } const cases[] = {
        { "abcdefg", 2, 0, "-ab-cd-ef-g" },
        { "abcdefg", 3, 1, "a-bcd-efg" },
        { "abcdefg", 3, 3, "abc-def-g" },
        { "abc", 1, 3, "abc" },  // offset at the length inserts nothing
        { "abc", 1, 9, "abc" },
        { "", 4, 0, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::string result = c.text;
        InterpolateIntoString( result, "-", c.interval, c.offset );
        EXPECT_EQ( c.expected, result );
    }
    std::string unchanged = "abc";
    EXPECT_ASSERTION_FAILURE( InterpolateIntoString( unchanged, "-", 0, 0 ), "interval > 0" );
}

TEST( StringUtilitiesTest, HTMLEscapesRoundTripAndRecogniseOnlyTheirOwnEntities ) {
    std::string const text = "<a href='x'>Tom & \"Jerry\"</a>";
    std::string const escaped = HTMLEscapeString( text );
    EXPECT_EQ( "&lt;a href=&#039;x&#039;&gt;Tom &amp; &quot;Jerry&quot;&lt;/a&gt;", escaped );
    EXPECT_EQ( text, UnEscapeHTMLString( escaped ) );

    struct {
        char const* text;
        char const* expected;
    } const cases[] = {
        { "&amp;quot;", "&quot;" }, { "&amp;lt;", "&lt;" },   { "&apos;", "&apos;" },
        { "&#39;", "&#39;" },       { "&#039;&gt;&", "'>&" }, { "&amp", "&amp" },
        { "&nbsp;", "&nbsp;" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.expected, UnEscapeHTMLString( c.text ) );
    }

    EXPECT_FALSE( NeedsHTMLEscapes( "plain text; 100% /ok\t\xc3\xa9" ) );
    for ( char const* special : { "&", "<", ">", "\"", "'" } ) {
        EXPECT_TRUE( NeedsHTMLEscapes( std::string( "a" ) + special + "b" ) ) << special;
    }
}

TEST( StringUtilitiesTest, CanonicalXMLEscapesDifferForElementsAndAttributes ) {
    std::string const text = "a\r\nb\t\"c\" & <d> 'e' \xc3\xa9";
    std::string element = "pre:";
    AppendXMLElementEscapedString( text, element );
    EXPECT_EQ( "pre:a&#xD;\nb\t\"c\" &amp; &lt;d&gt; 'e' \xc3\xa9", element );
    std::string attribute = "pre:";
    AppendXMLAttributeEscapedString( text, attribute );
    EXPECT_EQ( "pre:a&#xD;&#xA;b&#x9;&quot;c&quot; &amp; &lt;d> 'e' \xc3\xa9", attribute );
}

TEST( StringUtilitiesTest, ValidXMLBytesExcludeControlsOtherThanTabAndLineEnds ) {
    for ( unsigned c = 0; c < 256; ++c ) {
        bool const expected = ( c >= 0x20 && c != 0x7F ) || c == '\t' || c == '\n' || c == '\r';
        EXPECT_EQ( expected, IsValidXMLCharacter( static_cast<unsigned char>( c ) ) ) << c;
    }
    EXPECT_TRUE( IsValidXMLString( "" ) );
    EXPECT_TRUE( IsValidXMLString( "caf\xc3\xa9 \xe2\x82\xac\t\r\n" ) );
    EXPECT_FALSE( IsValidXMLString( "a\vb" ) );
    EXPECT_FALSE( IsValidXMLString( "a\x7f" ) );
    EXPECT_FALSE( IsValidXMLString( std::string( "a\0b", 3 ) ) );
}

TEST( StringUtilitiesTest, RegExEscapesExactlyTheTwentyMetacharacters ) {
    std::string const meta = "!$()*+-.:<=>?[\\]^{|}";
    ASSERT_EQ( 20u, meta.size() );
    for ( unsigned c = 0; c < 256; ++c ) {
        bool const expected = meta.find( static_cast<char>( c ) ) != std::string::npos;
        EXPECT_EQ( expected, IsRegExCharacter( static_cast<char>( c ) ) ) << c;
    }
    EXPECT_EQ( "a\\.b", EscapeRegExCharacters( "a.b" ) );
    EXPECT_EQ( "/x#&, y\\\\\\(", EscapeRegExCharacters( "/x#&, y\\(" ) );
}

TEST( StringUtilitiesTest, RemapDelimiterFallsBackToComma ) {
    std::vector<std::string>& table = TheDelimiterTable();
    ASSERT_TRUE( table.empty() );
    EXPECT_EQ( ",", RemapDelimiter( 0 ) );
    EXPECT_EQ( ",", RemapDelimiter( 255 ) );
    table = { "|", ";" };
    EXPECT_EQ( "|", RemapDelimiter( 0 ) );
    EXPECT_EQ( ";", RemapDelimiter( 1 ) );
    EXPECT_EQ( ",", RemapDelimiter( 2 ) );
    table.clear();
}

TEST( StringUtilitiesTest, BytesAndStringsConvertExactly ) {
    std::string const withNul( "a\0\xff", 3 );
    EXPECT_EQ( withNul, BytesToString( AsOctets( withNul ) ) );
    EXPECT_EQ( "", BytesToString( EmptyOctetRange() ) );

    std::string value = "old";
    EXPECT_TRUE( GetObjectFromString( std::string( " any text " ), value ) );
    EXPECT_EQ( " any text ", value );
    EXPECT_TRUE( GetObjectFromString( std::string(), value ) );
    EXPECT_EQ( "", value );
}

}  // namespace
