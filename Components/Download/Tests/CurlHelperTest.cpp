// CurlHelperTest.cpp - HTTP success, dates, host lists, curl lists, user information and modes.

#include "Download/CurlHelper.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include "Download/Curl.h"
#include "TestSupport/CapturedLog.h"

TEST( CurlHelperTest, SuccessStatusesAndDates ) {
    for ( int status : { 199, 300, 304, 1 } ) {
        EXPECT_FALSE( CurlHelper::IsHTTPSuccess( status ) ) << status;
    }
    EXPECT_TRUE( CurlHelper::IsHTTPSuccess( 200 ) );
    EXPECT_TRUE( CurlHelper::IsHTTPSuccess( 299 ) );
    EXPECT_EQ( CurlHelper::GetCurlTime( "Wed, 21 Oct 2015 07:28:00 GMT" ), 1445412480 );
    EXPECT_EQ( CurlHelper::GetCurlTime( "" ), -1 );
    EXPECT_EQ( CurlHelper::GetCurlTime( "no date at all" ), -1 );
}

TEST( CurlHelperTest, HostListsMatchByHostWithTrimmedEntries ) {
    struct {
        char const* url;
        char const* list;
        bool matches;
    } const cases[] = {
        { "https://Fetch.Test/a", " fetch.test , other", true },
        { "http://a.b.example.com:8080/x", "*.example.com", true },
        { "http://example.com/", "*.example.com", true },
        { "https://fetch.test.evil/a", "fetch.test", false },  // a prefix is not the host
        { "https://fetch.test/a", "", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.url ) + " against " + c.list );
        EXPECT_EQ( CurlHelper::URLMatchesHostList( c.url, c.list ), c.matches );
    }
    CapturedLog log;
    EXPECT_FALSE( CurlHelper::URLMatchesHostList( "fetch.test/a", "fetch.test" ) );
    ASSERT_FALSE( log.Statements().empty() );
    EXPECT_EQ( log.Statements()[0].level, 10u );
    EXPECT_EQ( log.Statements()[0].text.rfind( "Error parsing URL: ", 0 ), 0u );
}

TEST( CurlHelperTest, AppendKeepsOrder ) {
    Owned<curl_slist*, DisposeBycurl_slist_free_all> list;
    AppendToCurlList( list, "first" );
    ASSERT_NE( list.Get(), nullptr );
    AppendToCurlList( list, "second" );
    EXPECT_STREQ( list.Get()->data, "first" );
    EXPECT_STREQ( list.Get()->next->data, "second" );
}

TEST( CurlHelperTest, UserInformationIsRemoved ) {
    struct {
        char const* url;
        char const* logged;
    } const cases[] = {
        { "https://user:secret@fetch.test/a@b", "https://fetch.test/a@b" },
        { "ftp://user@fetch.test:21/", "ftp://fetch.test:21/" },
        { "http://fetch.test/path?q=a@b", "http://fetch.test/path?q=a@b" },
        { "http://u:p@q@fetch.test", "http://fetch.test" },
        { "not a url", "not a url" },
    };

    for ( auto const& c : cases ) {
        EXPECT_EQ( CurlHelper::RemoveUserInfo( c.url ), c.logged ) << c.url;
    }
}

TEST( CurlHelperTest, VerifyModesExemptOnlyHostsNamedExactly ) {
    struct {
        char const* url;
        char const* trusted;
        int mode;
    } const cases[] = {
        { "http://fetch.test/", "fetch.test", 0 },
        { "https://fetch.test/", "", 1 },
        { "hTTpS://FETCH.test/", "fetch.test", 2 },
        { "https://fetch.test/", "other.test, fetch.test", 2 },
        // Loopback names are verified like any other host.
        { "https://127.0.0.1/", "", 1 },
        { "https://localhost:8443/", "", 1 },
        // Patterns never exempt anything: "*." would otherwise cover every host.
        { "https://fetch.test/", "*.", 1 },
        { "https://a.fetch.test/", "*.fetch.test", 1 },
        { "https://fetch.test.evil/", "fetch.test", 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.url ) + " trusted " + c.trusted );
        EXPECT_EQ( Curl::SSLVerifyModeForURL( c.url, c.trusted ), c.mode );
    }
}
