// HTTPCodesTest.cpp - method tokens, status numbers and their reason texts.

#include "HTTP/HTTPCodes.h"

#include <gtest/gtest.h>

namespace {

TEST( HTTPCodesTest, MethodTokensAreExactAndCaseSensitive ) {
    EXPECT_EQ( HTTP::PATCH, HTTP::GetMethodEnum( "PATCH" ) );
    EXPECT_EQ( HTTP::POST, HTTP::GetMethodEnum( "POST" ) );
    EXPECT_EQ( HTTP::MethodUnknown, HTTP::GetMethodEnum( "patch" ) );
    EXPECT_EQ( HTTP::MethodUnknown, HTTP::GetMethodEnum( "" ) );
    EXPECT_EQ( "DELETE", HTTP::GetMethodString( HTTP::DELETE ) );
    for ( HTTP::Method method : { HTTP::MethodResponse, HTTP::MethodUnset, HTTP::MethodUnknown } ) {
        EXPECT_THROW( HTTP::GetMethodString( method ), InvalidHTTPRequest );
    }
}

TEST( HTTPCodesTest, StatusTextsKeepTheSystemsWording ) {
    struct {
        int code;
        char const* text;
    } const cases[] = {
        { 203, "Non Authoritive Info" },
        { 414, "Request URI Too Large" },
        { 416, "Request Range Not Satisfiable" },
        { 413, "Request Entity Too Large" },
        { 503, "Service Unavailable" },
        { -1, "Unknown Status Code" },
        { 306, "" },  // not a member
        { 431, "" },  // answered, but outside the reason table
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.code );
        EXPECT_EQ( c.text, HTTP::GetStatusString( static_cast<HTTP::StatusCode>( c.code ) ) );
    }
}

TEST( HTTPCodesTest, OnlyTabledNumbersAreStatusCodes ) {
    EXPECT_EQ( HTTP::TemporaryRedirect, HTTP::GetStatusCode( 307 ) );
    EXPECT_EQ( HTTP::HTTPVersionNotSupported, HTTP::GetStatusCode( 505 ) );
    for ( unsigned number : { 306u, 418u, 0u, 431u, 0xFFFFFFFFu } ) {
        SCOPED_TRACE( number );
        EXPECT_THROW( HTTP::GetStatusCode( number ), HTTPHeaderUnknown );
    }
}

}  // namespace
