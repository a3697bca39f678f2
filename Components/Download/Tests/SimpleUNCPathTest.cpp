// SimpleUNCPathTest.cpp - splitting UNC texts and the reasons malformed ones are refused.

#include "Download/SimpleUNCPath.h"

#include <gtest/gtest.h>

TEST( SimpleUNCPathTest, SplitsServerShareAndRest ) {
    struct {
        char const* text;
        char const* server;
        char const* share;
        char const* rest;
        char const* full;
    } const cases[] = {
        { "\\\\srv\\share", "srv", "share", "", "\\\\srv\\share\\" },
        { "//srv/share/", "srv", "share", "", "\\\\srv\\share\\" },
        // The rest keeps its separators as written.
        { "//srv/share/a/b\\c.zip", "srv", "share", "a/b\\c.zip", "\\\\srv\\share\\a/b\\c.zip" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        SimpleUNCPath path( c.text );
        EXPECT_EQ( path.m_server, c.server );
        EXPECT_EQ( path.m_share, c.share );
        EXPECT_EQ( path.m_rest, c.rest );
        EXPECT_EQ( path.GetFullPath(), c.full );
    }
}

TEST( SimpleUNCPathTest, RefusesMalformedTexts ) {
    struct {
        char const* text;
        char const* reason;
    } const cases[] = {
        { "\\\\", "Too Short: '\\\\'" },
        { "/\\srv\\share", "Missing initial slashes" },
        { "srv\\share", "Missing initial slashes" },
        { "\\\\srv", "Missing slash after server name" },
        { "///share", "Empty server" },
        { "\\\\srv\\\\x", "Empty share" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        try {
            SimpleUNCPath path( c.text );
            ADD_FAILURE() << "accepted";
        } catch ( SimpleUNCPath::InvalidUNCPath const& e ) {
            EXPECT_EQ( std::string( e.what() ), std::string( "InvalidUNCPath:  " ) + c.reason );
        }
    }
}
