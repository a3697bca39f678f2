// HTMLEscapeTest.cpp - pattern replacement and the HTML entity escapes.

#include "Foundation/HTMLEscape.h"

#include <gtest/gtest.h>

#include "Foundation/Assertions.h"

namespace {

TEST( HTMLEscapeTest, ReplaceEntityResumesAfterEachReplacement ) {
    struct {
        char const* text;
        char const* entity;
        char const* replacement;
        char const* expected;
    } const cases[] = {
        { "a,b,,c", ",", ";", "a;b;;c" },
        { "", "x", "y", "" },
        { "abc", "x", "y", "abc" },
        { "xabx", "x", "yy", "yyabyy" },
        // A replacement holding the pattern is not searched again.
        { "aba", "a", "aa", "aabaa" },
        // Overlapping occurrences: the search resumes after the first one.
        { "aaa", "aa", "b", "ba" },
        // Removal creates a new occurrence, which is not replaced.
        { "aabb", "ab", "", "ab" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::string text = c.text;
        ReplaceEntity( text, c.entity, c.replacement );
        EXPECT_EQ( c.expected, text );
    }
}

TEST( HTMLEscapeTest, ReplaceEntityRejectsAnEmptyPattern ) {
    std::string text = "abc";
    try {
        ReplaceEntity( text, "", "x" );
        ADD_FAILURE() << "empty pattern accepted";
    } catch ( Assertions::AssertionFailure const& failure ) {
        std::string const what = failure.what();
        EXPECT_EQ( 0u, what.rfind( "Line ", 0 ) ) << what;
        EXPECT_NE( std::string::npos, what.find( ": error: assertion '!entity.empty()' failed" ) )
            << what;
    }
    EXPECT_EQ( "abc", text );
}

TEST( HTMLEscapeTest, EscapesTheFiveCharacters ) {
    struct {
        std::string text;
        std::string expected;
    } const cases[] = {
        { "", "" },
        { "plain text", "plain text" },
        { "a<b&c'd", "a&lt;b&amp;c&#039;d" },
        { "&<>\"'", "&amp;&lt;&gt;&quot;&#039;" },
        // An entity already present is escaped again, not kept.
        { "&lt;&#039;", "&amp;lt;&amp;#039;" },
        // Control bytes and bytes of 128 and above pass as they are.
        { std::string( "\0\t\x7f\xc3\xa9", 5 ), std::string( "\0\t\x7f\xc3\xa9", 5 ) },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.expected, HTMLEscapeString( c.text ) );
        std::string inPlace = c.text;
        AddHTMLEscapes( inPlace );
        EXPECT_EQ( c.expected, inPlace );
    }
}

// The escape is defined as five ReplaceEntity passes in order; the one-pass form must agree on
// every byte and on mixtures.
TEST( HTMLEscapeTest, AgreesWithFiveOrderedReplacements ) {
    std::string everyByte;
    for ( int b = 0; b < 256; ++b ) {
        everyByte += static_cast<char>( b );
    }
    for ( std::string const& text : { everyByte, std::string( "<&&amp;>\"''\"&#039;<<" ) } ) {
        std::string expected = text;
        ReplaceEntity( expected, "&", "&amp;" );
        ReplaceEntity( expected, "<", "&lt;" );
        ReplaceEntity( expected, ">", "&gt;" );
        ReplaceEntity( expected, "\"", "&quot;" );
        ReplaceEntity( expected, "'", "&#039;" );
        EXPECT_EQ( expected, HTMLEscapeString( text ) );
    }
}

}  // namespace
