// StringHelpersTest.cpp - comparisons, regular-expression tests, escapes, splitting, size and
// subnet texts, the delimiter table, sensor script sections and the encoded string values.

#include "Foundation/StringHelpers.h"

#include <boost/lexical_cast.hpp>
#include <boost/regex/pattern_except.hpp>
#include <gtest/gtest.h>

#include "Foundation/PercentEncoding.h"
#include "Foundation/StringUtilities.h"

namespace {

TEST( StringHelpersTest, Comparisons ) {
    struct {
        char const* a;
        char const* b;
        bool equalIgnoringCase;
    } const cases[] = {
        { "Select", "SELECT", true },
        { "abc", "abcd", false },
        { "", "", true },
        { "a-Z", "A-z", true },
        // Only ASCII letters fold: C4 and E4 are a pair in Latin-1, not here.
        { "\xC4", "\xE4", false },
        { "[", "{", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.a );
        EXPECT_EQ( c.equalIgnoringCase, EqualIgnoringCase( c.a, c.b ) );
        std::string const b = c.b;
        EXPECT_EQ( c.equalIgnoringCase,
                   EqualIgnoringCase( c.a, Range<unsigned char const*>( AsOctets( b ) ) ) );
        EXPECT_EQ( std::string( c.a ) == c.b, ConstantTimeCompare( c.a, c.b ) );
    }
    EXPECT_FALSE( ConstantTimeCompare( "token", "tokeN" ) );

    EXPECT_TRUE( StringIContains( "gzip, deflate", "GZIP" ) );
    EXPECT_TRUE( StringIContains( "x-Deflate", "deflATE" ) );
    EXPECT_FALSE( StringIContains( "abc", "" ) );
    EXPECT_FALSE( StringIContains( "", "a" ) );
    EXPECT_FALSE( StringIContains( "gzip", "br" ) );

    std::string text = "MiXeD 123 \xC4";
    EXPECT_EQ( "mixed 123 \xC4", ToLowerASCIICopy( text ) );
    ToLowerASCII( text );
    EXPECT_EQ( "mixed 123 \xC4", text );

    for ( char const* text : { "", "+1", "1 ", "-1", "1.0", "٣" } ) {
        EXPECT_FALSE( IsNumericASCII( text ) ) << text;
    }
    EXPECT_TRUE( IsNumericASCII( "007" ) );

    EXPECT_EQ( "", EmptyString() );
    EXPECT_EQ( &EmptyString(), &EmptyString() );
    EXPECT_TRUE( EmptyWString().empty() );
}

TEST( StringHelpersTest, RegularExpressionsThatOnlySayContainsStartsOrEnds ) {
    struct {
        char const* expression;
        bool contains;
        bool startsWith;
        bool endsWith;
    } const cases[] = {
        { ".*abc.*", true, false, false },
        { ".*a\\.b.*", true, false, false },
        // Unescaped dot, nothing between, escaped letter, trailing backslash.
        { ".*a.b.*", false, false, false },
        { ".*.*", false, false, false },
        { ".*a\\b.*", false, false, false },
        { ".*a\\.*", false, false, false },
        { ".*a\\\\b.*", true, false, false },
        { "^abc.*", false, true, false },
        { "^.*", false, true, false },
        { "^", false, true, false },
        { "^abc", false, false, false },
        { "^a(b.*", false, false, false },
        { "^a\\(b.*", false, true, false },
        { ".*abc$", false, false, true },
        { ".*$", false, false, true },
        { "abc$", false, false, false },
        { ".*a$b$", false, false, false },
        { ".*a\\$b$", false, false, true },
        { "", false, false, false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.expression );
        EXPECT_EQ( c.contains, IsRegExContains( c.expression ) );
        EXPECT_EQ( c.startsWith, IsRegExStartsWith( c.expression ) );
        EXPECT_EQ( c.endsWith, IsRegExEndsWith( c.expression ) );
    }
}

TEST( StringHelpersTest, RemoveEscapeSlashes ) {
    struct {
        char const* in;
        bool ok;
        char const* out;
    } const cases[] = {
        { "plain", true, "plain" }, { "a\\.b\\*", true, "a.b*" }, { "\\\\x", true, "\\x" },
        { "ab\\", false, "ab" },    { "a\\.b\\c", false, "a.b" }, { "", true, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.in );
        std::string out = "stale";
        EXPECT_EQ( c.ok, RemoveEscapeSlashes( c.in, out ) );
        EXPECT_EQ( c.out, out );
    }
}

TEST( StringHelpersTest, MatchingAndReplacing ) {
    EXPECT_TRUE( MatchesRegex( "report.TXT", ".*\\.txt", true ) );
    EXPECT_FALSE( MatchesRegex( "report.TXT", ".*\\.txt", false ) );
    EXPECT_FALSE( MatchesRegex( "report.txt.bak", ".*\\.txt", false ) );
    EXPECT_TRUE( MatchesRegex( "ab", "a|ab", false ) ) << "any full match suffices";
    EXPECT_THROW( MatchesRegex( "x", "(", false ), boost::regex_error );

    struct {
        char const* text;
        char const* pattern;
        char const* expected;
    } const cases[] = {
        { "a-b-c", "-", "a+b+c" },
        { "-a", "-", "+a" },
        // A match that ends the text is replaced like any other.
        { "a-", "-", "a+" },
        { "a--", "-", "a++" },
        { "-", "-", "+" },
        { "abc", "x", "abc" },
        { "", "-", "" },
        { "a1b22", "[0-9]+", "a+b+" },
        // The replacement is literal.
        { "ab", "(a)", "+b" },
        { "ab", "x*", "+a+b+" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text + std::string( " " ) + c.pattern );
        EXPECT_EQ( c.expected, ReplaceRegEx( c.text, c.pattern, "+", false ) );
    }
    EXPECT_EQ( "x$1y", ReplaceRegEx( "xAy", "a", "$1", true ) );
    EXPECT_EQ( "OutputSensorResult \"a\"\nOutputSensorResult(1)",
               ReplaceEcho( "WScript.Echo \"a\"\nwscript.echo(1)" ) );
}

TEST( StringHelpersTest, CSVAndLDAPEscapes ) {
    EXPECT_EQ( "\"\"", EscapeCSVValue( "" ) );
    EXPECT_EQ( "\"a\"\"b\"", EscapeCSVValue( "a\"b" ) );
    EXPECT_EQ( "\"plain, text\"", EscapeCSVValue( "plain, text" ) );

    struct {
        char const* value;
        char const* expected;
    } const cases[] = {
        { " a,b ", " a\\,b " },
        { "a b", "a\\ b" },
        { "   ", "   " },
        { "", "" },
        { "#1+2<3>;\"=\\", "\\#1\\+2\\<3\\>\\;\\\"\\=\\\\" },
        { "  x  y  ", "  x\\ \\ y  " },
        { "CN=J\xC3\xBCrgen", "CN\\=J\xC3\xBCrgen" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.value );
        EXPECT_EQ( c.expected, LDAPEscape( c.value ) );
    }
}

TEST( StringHelpersTest, StripComment ) {
    struct {
        char const* line;
        char const* expected;
    } const cases[] = {
        { "10.0.0.0/8 # office\r", "10.0.0.0/8" },
        { "; all comment", "" },
        { "a;b#c", "a" },
        { "value \t\v\f\r\n", "value" },
        { "  keep leading", "  keep leading" },
        { "", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.line );
        std::string line = c.line;
        StripComment( line );
        EXPECT_EQ( c.expected, line );
    }
}

TEST( StringHelpersTest, SplittingIntoStrings ) {
    using Pieces = std::vector<std::string>;

    struct {
        char const* text;
        char const* delimiters;
        Pieces expected;
    } const cases[] = {
        { "a,,b,", ",", { "a", "b" } },
        { ",a", ",", { "", "a" } },
        { "", ",", {} },
        { ",,,", ",", { "" } },
        { "a b;c", " ;", { "a", "b", "c" } },
        { "a,b", "", { "a,b" } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.expected, MySplit( c.text, c.delimiters ) );
    }

    EXPECT_EQ( "a\nb c\nd", TrimAllLines( "  a \n\n\t b c\r\n d" ) );
    EXPECT_EQ( "\nx", TrimAllLines( "\n\nx\n\n" ) );
}

TEST( StringHelpersTest, SplittingIntoNumbersSkipsZerosAndJunk ) {
    std::vector<int> signedNumbers{ 9 };
    MySplit( signedNumbers, "1,0,x,,7,-2", ',' );
    EXPECT_EQ( ( std::vector<int>{ 9, 1, 7, -2 } ), signedNumbers );

    std::vector<unsigned> unsignedNumbers;
    MySplit( unsignedNumbers, "1,0,x,,7,-2", ',' );
    EXPECT_EQ( ( std::vector<unsigned>{ 1, 7, 4294967294u } ), unsignedNumbers );

    std::vector<int> edges;
    MySplit( edges, "+3; 4;2147483648;-2147483648;5;", ';' );
    EXPECT_EQ( ( std::vector<int>{ 3, -2147483647 - 1, 5 } ), edges );
}

TEST( StringHelpersTest, NumbersAsText ) {
    EXPECT_EQ( "0", MakeHexString( 0ul ) );
    EXPECT_EQ( "ff", MakeHexString( 255ul ) );
    EXPECT_EQ( "ffffffffffffffff", MakeHexString( ~0ul ) );
    EXPECT_EQ( "DEAD", MakeHexString( AsOctets( "\xDE\xAD" ) ) );

    struct {
        long double bytes;
        char const* expected;
    } const cases[] = {
        { 0, "0 bytes" },
        { 1, "1.00 bytes" },
        { 1023, "1023.00 bytes" },
        { 1024, "1.00 KB" },
        { 1536, "1.50 KB" },
        // The two decimals can round up to 1024 of a unit.
        { 1048575, "1024.00 KB" },
        { 1048576, "1.00 MB" },
        { 1073741824.0L * 5, "5.00 GB" },
        { 1099511627776.0L, "1.00 TB" },
        { 1152921504606846976.0L, "1.00 EB" },
        { 1208925819614629174706176.0L, "1.00 YB" },
        // Beyond the table: still a text, in the largest unit.
        { 1208925819614629174706176.0L * 2048, "2048.00 YB" },
        { 0.5L, "0.50 bytes" },
        { -2048, "-2048.00 bytes" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.expected );
        EXPECT_EQ( c.expected, MakeFileSizeString( c.bytes ) );
    }
    std::vector<unsigned char> const bytes{ 'a', 0, 'b' };
    EXPECT_EQ( std::string( "a\0b", 3 ), BytesToString( bytes ) );
}

std::uint32_t Octets( unsigned a, unsigned b, unsigned c, unsigned d ) {
    return a | b << 8 | c << 16 | d << 24;
}

TEST( StringHelpersTest, GetSubnet ) {
    struct {
        char const* text;
        std::uint32_t address;
        std::uint32_t mask;
        char const* left;
    } const cases[] = {
        { "192.168.1.0/24", Octets( 192, 168, 1, 0 ), 0xFFFFFF00u, "192.168.1.0" },
        { "192.168.1.7", Octets( 192, 168, 1, 7 ), 0xFFFFFFFFu, "192.168.1.7" },
        { "10.0.0.0/8", Octets( 10, 0, 0, 0 ), 0xFF000000u, "10.0.0.0" },
        { "10.0.0.0/0", Octets( 10, 0, 0, 0 ), 0, "10.0.0.0" },
        { "10.0.0.0/40", Octets( 10, 0, 0, 0 ), 0xFFFFFFFFu, "10.0.0.0" },
        { "10.0.0.0/", Octets( 10, 0, 0, 0 ), 0xFFFFFFFFu, "10.0.0.0" },
        { "10.0.0.0/1", Octets( 10, 0, 0, 0 ), 0x80000000u, "10.0.0.0" },
        { "10.0.0.0/-1", Octets( 10, 0, 0, 0 ), 0xFFFFFFFFu, "10.0.0.0" },
        { "10", Octets( 10, 0, 0, 0 ), 0xFFFFFFFFu, "10" },
        { "10.1", Octets( 10, 1, 0, 0 ), 0xFFFFFFFFu, "10.1" },
        { "10..1", Octets( 10, 0, 1, 0 ), 0xFFFFFFFFu, "10..1" },
        { "1.2.3.260", Octets( 1, 2, 3, 4 ), 0xFFFFFFFFu, "1.2.3.260" },
        { "", 0, 0, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::string text = c.text;
        Subnet const subnet = GetSubnet( text );
        EXPECT_EQ( c.address, subnet.address );
        EXPECT_EQ( c.mask, subnet.mask );
        EXPECT_EQ( c.left, text );
    }
    for ( char const* text : { "a.b", "1.2.3.4.5", "1.2.3.4/x", "1. 2" } ) {
        SCOPED_TRACE( text );
        std::string copy = text;
        EXPECT_THROW( GetSubnet( copy ), boost::bad_lexical_cast );
    }
}

TEST( StringHelpersTest, ErrorDownloadIdentifiers ) {
    EXPECT_TRUE( IsErrorDLID( "Error: not found" ) );
    EXPECT_TRUE( IsErrorDLID( "ERROR:" ) );
    EXPECT_FALSE( IsErrorDLID( "error:" ) );
    EXPECT_FALSE( IsErrorDLID( "Error" ) );
}

TEST( StringHelpersTest, DelimiterMap ) {
    struct {
        char const* list;
        std::vector<std::string> expected;
    } const cases[] = {
        { "<,><&lt;><;>", { ",", "<", ";" } },
        { "<|><>< >", { "|" } },
        { "junk<a>junk<b", { "a" } },
        { "<", {} },
        { "", {} },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.list );
        SetTheDelimiterMap( "<stale>" );
        SetTheDelimiterMap( c.list );
        EXPECT_EQ( c.expected, TheDelimiterTable() );
    }
    SetTheDelimiterMap( "<,><&lt;><;>" );
    EXPECT_EQ( "<", RemapDelimiter( 1 ) );
    EXPECT_EQ( ",", RemapDelimiter( 3 ) );
    TheDelimiterTable().clear();
}

TEST( StringHelpersTest, ScriptsWrappedAndQueriesExtracted ) {
    EXPECT_EQ( "#KORVEL__BEGIN_PLATFORM Linux\necho\n#KORVEL__END_PLATFORM Linux\n",
               WrapScript( "echo", "Linux" ) );
    EXPECT_EQ( WrapScript( "echo", "Linux" ), WrapScript( "echo\n", "Linux" ) );
    EXPECT_EQ( "#KORVEL__BEGIN_PLATFORM Mac\n\n#KORVEL__END_PLATFORM Mac\n",
               WrapScript( "", "Mac" ) );
    EXPECT_EQ(
        "#KORVEL__BEGIN_PLATFORM Windows\n#KORVEL__EXEC_COMMAND <InternalPython>\nprint(1)\n"
        "#KORVEL__END_PLATFORM Windows\n",
        WrapScript( "print(1)", "Python", "Windows" ) );

    std::string const script =
        WrapScript( "WScript.Echo 1", "Windows" ) + WrapScript( "echo a", "Linux" ) +
        WrapScript( "x = 1", "Python", "Mac" ) + "#KORVEL__BEGIN_PLATFORM  \n" +  // no name
        WrapScript( "", "Solaris" ) +                                             // nothing in it
        WrapScript( "echo b", "Linux" );
    std::vector<PlatformAndQueryAndType> const queries = ExtractAllQueries( script );
    ASSERT_EQ( 5u, queries.size() );

    struct {
        char const* platform;
        char const* query;
        char const* type;
    } const expected[] = {
        { "Windows", "WScript.Echo 1\n", "VBScript" },
        { "Linux", "echo a\necho b\n", "UnixShell" },
        { "Mac", "#KORVEL__EXEC_COMMAND <InternalPython>\nx = 1\n", "Python" },
        { "Solaris", "\n", "UnixShell" },
        { "Linux", "echo a\necho b\n", "UnixShell" },
    };

    for ( std::size_t i = 0; i < queries.size(); ++i ) {
        SCOPED_TRACE( i );
        EXPECT_EQ( expected[i].platform, queries[i].platform );
        EXPECT_EQ( expected[i].query, queries[i].query );
        EXPECT_EQ( expected[i].type, queries[i].type );
    }
    EXPECT_TRUE( ExtractAllQueries( "echo no sections" ).empty() );
    EXPECT_TRUE( ExtractAllQueries( "#KORVEL__BEGIN_PLATFORM Linux" ).empty() );
}

TEST( StringHelpersTest, EncodedStringValues ) {
    PercentEncodedString const encoded = PercentEncodedString::MakePercentEncodedString( "a b/ü" );
    EXPECT_EQ( "a%20b%2f%c3%bc", encoded.EncodedString() );
    EXPECT_EQ( "a b/ü", encoded.DecodeString() );
    EXPECT_EQ( encoded, PercentEncodedString::MakePercentEncodedString( "a b/ü" ) );
    EXPECT_FALSE( encoded == PercentEncodedString::MakePercentEncodedString( "a b/u" ) );

    // Text taken as already encoded is kept as it is: "+" stays "+", and only a "%" without two
    // characters after it fails, when decoded.
    PercentEncodedString const taken( "a+b%41%c3%bc" );
    EXPECT_EQ( "a+b%41%c3%bc", taken.EncodedString() );
    EXPECT_EQ( "a+bAü", taken.DecodeString() );
    EXPECT_THROW( PercentEncodedString( "50%" ).DecodeString(), PercentDecodeFailed );
    EXPECT_THROW( PercentEncodedString( "%4" ).DecodeString(), PercentDecodeFailed );

    HTMLEscapedString const escaped = HTMLEscapedString::Escape( "<a href='x'>&</a>" );
    EXPECT_EQ( "&lt;a href=&#039;x&#039;&gt;&amp;&lt;/a&gt;", escaped.EscapedString() );
    EXPECT_EQ( escaped, HTMLEscapedString::Escape( "<a href='x'>&</a>" ) );
    EXPECT_FALSE( escaped == HTMLEscapedString::Escape( "<a>" ) );
}

}  // namespace
