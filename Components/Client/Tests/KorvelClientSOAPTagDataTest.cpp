// KorvelClientSOAPTagDataTest.cpp - the getters and the written-back form of parsed API elements.

#include "Client/KorvelClientSOAPTagData.h"

#include <gtest/gtest.h>

namespace {

KorvelClientSOAPTagData Element( std::string tag, std::string text ) {
    KorvelClientSOAPTagData element( std::move( tag ) );
    element.text = std::move( text );
    return element;
}

}  // namespace

TEST( KorvelClientSOAPTagDataTest, GettersAndTheirErrors ) {
    KorvelClientSOAPTagData options( "options" );
    options.children["b"].push_back( Element( "b", "2" ) );
    options.children["a"].push_back( Element( "a", "1 & <" ) );
    options.children["url"] = { Element( "url", "x" ), Element( "url", "y" ) };
    options.children["gone"];  // an empty vector is no child

    EXPECT_EQ( "1 &amp; &lt;", options.GetElementText( "a" ) );
    EXPECT_EQ( "1 & <", options.GetElementTextUnescaped( "a" ) );
    EXPECT_EQ( "", options.GetElementText( "none" ) );
    EXPECT_EQ( "2", options.GetElementTag( "b" ).text );
    EXPECT_THROW( options.GetElementText( "url" ), TooManyTagsWithSameName );
    EXPECT_THROW( options.GetElementTextUnescaped( "url" ), TooManyTagsWithSameName );
    EXPECT_THROW( options.GetElementTag( "url" ), TooManyTagsWithSameName );
    try {
        options.GetElementTag( "gone" );
        FAIL();
    } catch ( TagNotFound const& e ) {
        EXPECT_STREQ( "TagNotFound: The expected XML tag was not found. gone", e.what() );
    }

    // A changed copy leaves its original alone.
    KorvelClientSOAPTagData copy = options;
    copy.children["a"][0].text = "changed";
    EXPECT_EQ( "1 & <", options.GetElementTextUnescaped( "a" ) );
}

TEST( KorvelClientSOAPTagDataTest, WrittenBackGroupedByNameWithTheTextLast ) {
    KorvelClientSOAPTagData options = Element( "options", "t<" );
    options.children["b"].push_back( Element( "b", "2" ) );
    options.children["a"].push_back( Element( "a", "1" ) );
    options.children["e"].push_back( Element( "e", "" ) );
    EXPECT_EQ( "<options><a>1</a><b>2</b><e></e>t&lt;</options>", options.GetXML() );
}
