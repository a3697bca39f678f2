// SimpleURLTest.cpp - URLs cut into their parts, refused texts, host matching and queries.

#include "XML/SimpleURL.h"

#include <set>

#include <gtest/gtest.h>

#include "Foundation/PercentEncoding.h"

namespace {

TEST( SimpleURLTest, Parts ) {
    struct {
        char const* text;
        SimpleURL::Option option;
        char const* scheme;
        char const* userInfo;
        char const* host;
        unsigned port;
        char const* path;
        char const* query;
        char const* fragment;
    } const cases[] = {
        { "x://u:p@h:81/a/b?c=d#e", SimpleURL::kAbsolute, "x://", "u:p", "h", 81, "/a/b", "?c=d",
          "#e" },
        { "https://Host.Example.com:8443/", SimpleURL::kAbsolute, "https://", "",
          "Host.Example.com", 8443, "/", "", "" },
        { "x://h", SimpleURL::kAbsolute, "x://", "", "h", 0, "/", "", "" },
        { "x://h?c", SimpleURL::kAbsolute, "x://", "", "h", 0, "/", "?c", "" },
        // A "?" after the "#" belongs to the fragment.
        { "x://h#e?c", SimpleURL::kAbsolute, "x://", "", "h", 0, "/", "", "#e?c" },
        { "x://h/p#e", SimpleURL::kAbsolute, "x://", "", "h", 0, "/p", "", "#e" },
        // The user information ends at the first "@", the host at the first ":".
        { "x://a@b@c/", SimpleURL::kAbsolute, "x://", "a", "b@c", 0, "/", "", "" },
        { "x://h:port/", SimpleURL::kAbsolute, "x://", "", "h", 0, "/", "", "" },
        { "x://h:/", SimpleURL::kAbsolute, "x://", "", "h", 0, "/", "", "" },
        { "x://[::1]:81/", SimpleURL::kAbsolute, "x://", "", "[", 0, "/", "", "" },
        // No check on the scheme's characters, and the authority may be empty.
        { "not a scheme:///f", SimpleURL::kAbsolute, "not a scheme://", "", "", 0, "/f", "", "" },
        { "x://h/a%20b/../c?q=%41", SimpleURL::kAbsoluteOrPath, "x://", "", "h", 0, "/a%20b/../c",
          "?q=%41", "" },
        { "/a?c", SimpleURL::kAbsoluteOrPath, "", "", "", 0, "/a", "?c", "" },
        { "/", SimpleURL::kAbsoluteOrPath, "", "", "", 0, "/", "", "" },
        { "c=d&e=f", SimpleURL::kQuery, "", "", "", 0, "c=d&e=f", "?c=d&e=f", "" },
        // In a query text a "?" replaces the query, and a "#" cuts the path but not the query.
        { "a=1?b=2", SimpleURL::kQuery, "", "", "", 0, "a=1", "?b=2", "" },
        { "a=1#f", SimpleURL::kQuery, "", "", "", 0, "a=1", "?a=1#f", "#f" },
        { "x://h/", SimpleURL::kQuery, "", "", "", 0, "x://h/", "?x://h/", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        SimpleURL const url( c.text, c.option );
        EXPECT_EQ( c.text, url.text );
        EXPECT_EQ( c.scheme, url.scheme );
        EXPECT_EQ( c.userInfo, url.userInfo );
        EXPECT_EQ( c.host, url.host );
        EXPECT_EQ( c.port, url.port );
        EXPECT_EQ( c.path, url.path );
        EXPECT_EQ( c.query, url.query );
        EXPECT_EQ( c.fragment, url.fragment );
    }
}

TEST( SimpleURLTest, RefusedTexts ) {
    struct {
        char const* text;
        SimpleURL::Option option;
        char const* what;
    } const cases[] = {
        { "", SimpleURL::kAbsolute, "InvalidURL:  Empty" },
        { "", SimpleURL::kAbsoluteOrPath, "InvalidURL:  Empty" },
        { "", SimpleURL::kQuery, "InvalidURL:  Empty" },
        { "/a", SimpleURL::kAbsolute, "InvalidURL:  Missing scheme" },
        { "://h", SimpleURL::kAbsolute, "InvalidURL:  Missing scheme" },
        { "h/a", SimpleURL::kAbsoluteOrPath, "InvalidURL:  Missing scheme" },
        { "x:/h", SimpleURL::kAbsolute, "InvalidURL:  Missing scheme" },
        // An option outside the three allows no path alone.
        { "/a", static_cast<SimpleURL::Option>( 3 ), "InvalidURL:  Unrecognized URL format" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        try {
            SimpleURL( c.text, c.option );
            ADD_FAILURE() << "accepted";
        } catch ( SimpleURL::InvalidURL const& e ) {
            EXPECT_STREQ( c.what, e.what() );
        }
    }
}

TEST( SimpleURLTest, HostMatching ) {
    auto const host = []( char const* name ) {
        return SimpleURL( std::string( "https://" ) + name + "/", SimpleURL::kAbsolute );
    };

    struct {
        char const* pattern;
        char const* host;
        bool matches;
    } const cases[] = {
        { "*.b.c", "b.c", true },
        { "*.b.c", "a.b.c", true },
        { "*.b.c", "X.A.B.C", true },
        { "*.b.c", "ab.c", false },
        { "*.b.c", "c", false },
        { "*.b.c", "b.c.evil", false },
        { "b.c", "B.c", true },
        { "b.c", "a.b.c", false },
        { "b.c", "b.c.", false },
        { "*.", "anything.at.all", true },
        { "*.", "", true },
        // Without "*." a star is a plain character.
        { "*b.c", "ab.c", false },
        { "", "", true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.pattern ) + " " + c.host );
        EXPECT_EQ( c.matches, host( c.host ).MatchesWildcard( c.pattern ) );
    }

    SimpleURL const url = host( "www.Example.COM" );
    EXPECT_TRUE( url.EqualsHost( "WWW.example.com" ) );
    EXPECT_FALSE( url.EqualsHost( "www.example.com." ) );
    EXPECT_TRUE( url.IsSubdomainOf( "example.com" ) );
    EXPECT_TRUE( url.IsSubdomainOf( "www.example.com" ) );
    // Runs of dots count as one; a trailing dot adds no label, a leading one an empty label.
    EXPECT_TRUE( url.IsSubdomainOf( "example..com." ) );
    EXPECT_FALSE( url.IsSubdomainOf( ".example.com" ) );
    // Dots alone split into one empty label, which no named host ends in; only no label at all
    // matches every host.
    EXPECT_FALSE( url.IsSubdomainOf( "..." ) );
    EXPECT_TRUE( url.IsSubdomainOf( "" ) );
    // More labels than the host has: false even though the host's labels all match.
    EXPECT_FALSE( url.IsSubdomainOf( "a.www.example.com" ) );
}

TEST( SimpleURLTest, QueryParameters ) {
    using Map = std::map<std::string, std::string>;

    struct {
        char const* query;
        Map expected;
    } const cases[] = {
        { "?a=1&b=2&a=3", { { "a", "3" }, { "b", "2" } } },
        { "?a&b=1", { { "a&b", "1" } } },
        { "?=5", { { "", "5" } } },
        { "?a=b=c", { { "a", "b=c" } } },
        { "?a=&b", { { "a", "" } } },
        { "?a=1&&b=2", { { "a", "1" }, { "&b", "2" } } },
        { "?n=%41+%zz&%41=x", { { "n", "%41+%zz" }, { "%41", "x" } } },
        { "?", {} },
        { "?abc", {} },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.query );
        SimpleURL const url( std::string( "x://h/" ) + c.query, SimpleURL::kAbsolute );
        Map found;
        for ( auto const& [name, value] : url.GetQueryParameters() ) {
            found[name] = value.EncodedString();
        }
        EXPECT_EQ( c.expected, found );
    }
    EXPECT_TRUE( SimpleURL( "x://h/", SimpleURL::kAbsolute ).GetQueryParameters().empty() );

    // A form body read as a query; its values are decoded by the caller.
    auto const form = SimpleURL( "user=a%40b&pass=%25%2", SimpleURL::kQuery ).GetQueryParameters();
    EXPECT_EQ( "a@b", form.at( "user" ).DecodeString() );
    EXPECT_THROW( form.at( "pass" ).DecodeString(), PercentDecodeFailed );
}

TEST( SimpleURLTest, OrderAndEqualityByText ) {
    SimpleURL const upper( "https://HOST/", SimpleURL::kAbsolute );
    SimpleURL const lower( "https://host/", SimpleURL::kAbsolute );
    SimpleURL const withPort( "https://host:443/", SimpleURL::kAbsolute );
    EXPECT_TRUE( upper.EqualsHost( lower.host ) );
    EXPECT_FALSE( upper == lower );
    EXPECT_TRUE( upper < lower );
    EXPECT_FALSE( lower < upper );
    EXPECT_FALSE( lower == withPort );
    EXPECT_TRUE( lower == SimpleURL( "https://host/", SimpleURL::kAbsoluteOrPath ) );
    EXPECT_EQ( 3u, ( std::set<SimpleURL>{ upper, lower, withPort, lower } ).size() );
    EXPECT_TRUE( SimpleURL() == SimpleURL() );
    EXPECT_EQ( 0u, SimpleURL().port );
}

}  // namespace
