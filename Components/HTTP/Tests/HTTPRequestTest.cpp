// HTTPRequestTest.cpp - request path segments and the written request.

#include "HTTP/HTTPRequest.h"

#include <gtest/gtest.h>

namespace {

TEST( HTTPRequestTest, PathSegmentsArePercentDecodedOneByOne ) {
    struct {
        char const* url;
        std::vector<std::string> parts;
    } const cases[] = {
        { "/api/objects/list?x=1#top", { "api", "objects", "list" } },
        { "//a//b/", { "a", "b" } },
        { "/", {} },
        { "", {} },
        { "/a%2Fb/c%20d", { "a/b", "c d" } },  // a decoded slash does not split
        { "/100%/x+y/%zz/%4a", { "100%", "x+y", "%zz", "J" } },
        { "/a%00b", { "a" } },
        { "api/x", { "api", "x" } },
        { "/../x/..", { "..", "x", ".." } },  // dot segments are plain names
        { "/%2E%2E/y", { "..", "y" } },
        { "/a#/b?c", { "a" } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.url );
        HTTPRequest request;
        request.m_url = c.url;
        EXPECT_EQ( c.parts, request.GetURLParts() );
        EXPECT_EQ( c.parts.empty() ? "" : c.parts.front(), request.GetTopLevelPath() );
    }
}

TEST( HTTPRequestTest, TheHeadCarriesTheRealBodyLengthLast ) {
    HTTPRequest request( HTTP::POST, "/a b", "xyz" );
    EXPECT_EQ( "POST /a%20b HTTP/1.1\r\ncontent-length: 3\r\n\r\nxyz", request.GetHTTPString() );

    HTTPRequest withFields( HTTP::GET, "/x", "" );
    withFields.m_headers.AddHeader( "Content-Length", "99" );
    withFields.m_headers.AddHeader( "Accept", "*/*" );
    EXPECT_EQ( "GET /x HTTP/1.1\r\nAccept: */*\r\ncontent-length: 0\r\n\r\n",
               withFields.GetHTTPSHeader() );
    EXPECT_EQ( withFields.GetHTTPSHeader(), withFields.GetHTTPSHeader() );
    EXPECT_EQ( "0", withFields.m_headers.GetHeaderValue( "Content-Length" ) );
}

TEST( HTTPRequestTest, RequestsThatCannotBeWrittenLeaveTheFieldsAlone ) {
    HTTPRequest unknown;
    unknown.Read( AsOctets( "BREW /pot HTTP/1.1\r\nA: 1\r\n\r\n" ) );
    EXPECT_THROW( unknown.GetHTTPString(), InvalidHTTPRequest );
    HTTPRequest unset;
    EXPECT_THROW( unset.GetHTTPSHeader(), InvalidHTTPRequest );

    // A target set directly is checked when written: it must not split the request line.
    HTTPRequest injected( HTTP::GET, "/", "" );
    injected.m_url = "/x HTTP/1.1\r\nHost: evil\r\n\r\nGET /y";
    EXPECT_THROW( injected.GetHTTPSHeader(), InvalidHTTPRequest );
    EXPECT_TRUE( injected.m_headers.Empty() );
    EXPECT_THROW( HTTPRequest( HTTP::GET, "/a\nb", "" ), InvalidHTTPRequest );
}

}  // namespace
