// HTTPParserTest.cpp - the incremental parser on whole, split and byte-by-byte input, its framing,
// its refusals and limits, and what it leaves for the next message.

#include "HTTP/HTTPParser.h"

#include <gtest/gtest.h>

#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

Range<std::uint8_t const*> Bytes( std::string const& text ) {
    return AsOctets( text );
}

// Feeds the text in pieces of the given sizes (the last size repeats); the consumed count of
// the final call is kept.
template <typename Parser>
HTTPParser::ReadState Feed( Parser& parser, std::string const& text, std::size_t piece ) {
    HTTPParser::ReadState state = parser.m_state;
    for ( std::size_t at = 0; at < text.size(); at += piece ) {
        state = parser.Read( Bytes( text.substr( at, piece ) ) );
    }
    return state;
}

std::string Fields( HTTPParser const& parser ) {
    return GetHeaderString( parser.m_headers );
}

std::string const kPost =
    "POST /api/objects?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";
std::string const kChunked =
    "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    "4\r\nabcd\r\n5;ext=1\r\nefghi\r\n0\r\nX-T: 1\r\n\r\n";

TEST( HTTPParserTest, AnyDivisionIntoPiecesGivesTheSameMessage ) {
    for ( std::string const& text : { kPost, kChunked } ) {
        HTTPRequest whole;
        ASSERT_EQ( HTTPParser::ReadComplete, whole.Read( Bytes( text ) ) );
        for ( std::size_t piece : { 1u, 2u, 3u, 7u, 13u } ) {
            SCOPED_TRACE( text + " in pieces of " + std::to_string( piece ) );
            HTTPRequest split;
            EXPECT_EQ( HTTPParser::ReadComplete, Feed( split, text, piece ) );
            EXPECT_EQ( whole.m_method, split.m_method );
            EXPECT_EQ( whole.m_url, split.m_url );
            EXPECT_EQ( Fields( whole ), Fields( split ) );
            EXPECT_EQ( whole.m_body, split.m_body );
            EXPECT_EQ( whole.m_bytesReceived, split.m_bytesReceived );
        }
    }
    HTTPRequest request;
    request.Read( Bytes( kPost ) );
    EXPECT_EQ( HTTP::POST, request.m_method );
    EXPECT_EQ( "/api/objects?x=1", request.m_url );
    EXPECT_EQ( "hello", request.m_body );
}

TEST( HTTPParserTest, TheEndOfTheHeaderBlockMaySplitAnywhere ) {
    std::string const text = "GET / HTTP/1.1\r\nA: 1\r\n\r\n";
    std::size_t const end = text.size() - 4;
    for ( std::size_t cut = end; cut < text.size(); ++cut ) {
        SCOPED_TRACE( cut );
        HTTPRequest request;
        EXPECT_EQ( HTTPParser::ReadingHeaders, request.Read( Bytes( text.substr( 0, cut ) ) ) );
        EXPECT_EQ( HTTPParser::ReadComplete, request.Read( Bytes( text.substr( cut ) ) ) );
        EXPECT_EQ( "A: 1\r\n", Fields( request ) );
    }
}

TEST( HTTPParserTest, ChunkedBodiesWithExtensionsAndTrailers ) {
    HTTPRequest request;
    request.m_headers.AddHeader( "Pre", "0" );
    ASSERT_EQ( HTTPParser::ReadComplete, request.Read( Bytes( kChunked ) ) );
    EXPECT_EQ( "abcdefghi", request.m_body );
    EXPECT_EQ( "Pre: 0\r\nTransfer-Encoding: chunked\r\nX-T: 1\r\n", Fields( request ) );
    // Everything after the header block counts, framing included.
    EXPECT_EQ( kChunked.size() - kChunked.find( "4\r\n" ), request.m_bytesReceived );

    HTTPRequest hexSizes;
    hexSizes.Read(
        Bytes( "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "0x1A\r\nabcdefghijklmnopqrstuvwxyz\r\nzz\r\n\r\n" ) );
    EXPECT_EQ( HTTPParser::ReadComplete, hexSizes.m_state );  // "zz" ends the body like 0
    EXPECT_EQ( 26u, hexSizes.m_body.size() );
}

TEST( HTTPParserTest, FlushBodyHandsOutTheBodyWhileItArrives ) {
    HTTPRequest request;
    request.Read( Bytes( "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" ) );
    EXPECT_EQ( "abc", request.FlushBody() );
    EXPECT_EQ( "", request.FlushBody() );
    request.Read( Bytes( "2\r\nde\r\n0\r\n\r\n" ) );
    EXPECT_EQ( "de", request.FlushBody() );
    EXPECT_EQ( "de", request.FlushBody() );
}

TEST( HTTPParserTest, StartLines ) {
    struct {
        char const* line;
        HTTP::Method method;
        char const* url;
        int status;
    } const cases[] = {
        { "GET /a b HTTP/1.1", HTTP::GET, "/a", -1 },
        { "get / HTTP/1.1", HTTP::MethodUnknown, "/", -1 },
        { "HTTPS /s x", HTTP::MethodResponse, "", 500 },  // any line opening with HTTP
        { "HTTP/1.1 200 OK", HTTP::MethodResponse, "", 200 },
        { "HTTP/1.1 404 Not Found", HTTP::MethodResponse, "", 404 },
        { "HTTP/1.1 999 X", HTTP::MethodResponse, "", 500 },
        { "HTTP/1.1 abc", HTTP::MethodResponse, "", 500 },
        { "HTTP/1.1  200", HTTP::MethodResponse, "", 500 },
        { "", HTTP::MethodUnset, "", -1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.line );
        HTTPRequest request;
        request.Read( Bytes( std::string( c.line ) + "\r\nA: 1\r\n\r\n" ) );
        EXPECT_EQ( c.method, request.m_method );
        EXPECT_EQ( c.url, request.m_url );
        EXPECT_EQ( c.status, request.m_statusCode );
    }
}

TEST( HTTPParserTest, AStartLineWithoutASpaceFailsTheBoundCheck ) {
    HTTPRequest request;
    EXPECT_ASSERTION_FAILURE( request.Read( Bytes( "GARBAGE\r\n\r\n" ) ), "d <= Aft().size()" );
    EXPECT_EQ( HTTPParser::ReadingRequestLine, request.m_state );
}

TEST( HTTPParserTest, FramingThatCouldBeReadTwoWaysIsRefused ) {
    struct {
        char const* fields;
        int status;
    } const cases[] = {
        { "Transfer-Encoding: Chunked\r\n", 400 },
        { "Transfer-Encoding: gzip, chunked\r\n", 400 },
        { "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400 },
        { "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400 },
        { "Content-Length: 3\r\nContent-Length: 3\r\n", 400 },
        { "Content-Length: x\r\n", 400 },
        { "Content-Length: -1\r\n", 400 },
        { "Content-Length: +3\r\n", 400 },
        { "Content-Length: 99999999999999999999999\r\n", 400 },
        { "Content-Length: 67108865\r\n", 413 },  // one byte over the default limit
        { "A: 1\rB: 2\r\n", 400 },                // bare CR inside the block
        { "A: 1\nB: 2\r\n", 400 },                // bare LF inside the block
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.fields );
        HTTPRequest request;
        try {
            request.Read( Bytes( std::string( "POST / HTTP/1.1\r\n" ) + c.fields + "\r\nabc" ) );
            ADD_FAILURE() << "accepted";
        } catch ( HTTPParseError const& e ) {
            EXPECT_EQ( c.status, e.Status() );
        }
    }
    HTTPRequest nul;
    EXPECT_THROW( nul.Read( Bytes( std::string( "GET /\0 HTTP/1.1\r\n", 17 ) ) ), HTTPParseError );
    HTTPRequest negativeChunk;
    EXPECT_THROW( negativeChunk.Read( Bytes( "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             "-1\r\n" ) ),
                  HTTPParseError );
}

TEST( HTTPParserTest, LinesBlocksAndBodiesAreBounded ) {
    struct {
        std::string text;
        int status;
        std::uint64_t maxBody;
    } const cases[] = {
        { "GET /" + std::string( 9000, 'a' ), 400, HTTPParser::kDefaultMaxBodySize },
        { "GET / HTTP/1.1\r\nA: " + std::string( 70000, 'a' ), 431,
          HTTPParser::kDefaultMaxBodySize },
        { "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413, 10 },
        { "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n", 413, 10 },
        { "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", 413,
          HTTPParser::kDefaultMaxBodySize },
        { "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string( 9000, 'e' ), 400,
          HTTPParser::kDefaultMaxBodySize },
        { "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n" + std::string( 11, 'b' ), 413, 10 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text.substr( 0, 60 ) );
        for ( std::size_t piece : { c.text.size(), std::size_t( 1000 ), std::size_t( 1 ) } ) {
            HTTPRequest request;
            request.SetMaxBodySize( c.maxBody );
            try {
                Feed( request, c.text, piece );
                ADD_FAILURE() << "accepted in pieces of " << piece;
            } catch ( HTTPParseError const& e ) {
                EXPECT_EQ( c.status, e.Status() );
            }
            // Nothing beyond the cap was held.
            EXPECT_LE( request.m_heldBytes.size(), HTTPParser::kMaxHeaderBlockSize + 4 + 1 );
        }
    }
}

TEST( HTTPParserTest, BytesAfterTheMessageAreLeftForTheNextOne ) {
    std::string const second = "GET /2 HTTP/1.1\r\n\r\n";

    struct {
        std::string first;
    } const cases[] = {
        { "POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" },
        { "GET /1 HTTP/1.1\r\nA: 1\r\n\r\n" },
        { "GET /1 HTTP/1.1\r\n\r\n" },  // no header fields at all
        { "POST /1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" },
        { "POST /1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n\r\n" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.first );
        std::string const both = c.first + second;
        HTTPRequest first;
        ASSERT_EQ( HTTPParser::ReadComplete, first.Read( Bytes( both ) ) );
        EXPECT_EQ( "/1", first.m_url );
        ASSERT_EQ( c.first.size(), first.GetConsumedCount() );
        HTTPRequest next;
        EXPECT_EQ( HTTPParser::ReadComplete,
                   next.Read( Bytes( both.substr( first.GetConsumedCount() ) ) ) );
        EXPECT_EQ( "/2", next.m_url );
    }
}

TEST( HTTPParserTest, AResponseWithoutFramingRunsToTheEndOfInput ) {
    HTTPResponse response;
    EXPECT_EQ( HTTPParser::ReadingBody,
               response.Read( Bytes( "HTTP/1.1 200 OK\r\nA: 1\r\n\r\npart one, " ) ) );
    response.Read( Bytes( "part two" ) );
    EXPECT_EQ( HTTPParser::ReadComplete, response.ReadEndOfInput() );
    EXPECT_EQ( "part one, part two", response.m_body );

    HTTPResponse noContent;
    EXPECT_EQ( HTTPParser::ReadComplete,
               noContent.Read( Bytes( "HTTP/1.1 204 No Content\r\nA: 1\r\n\r\n" ) ) );
}

TEST( HTTPParserTest, SizesAndURLs ) {
    HTTPRequest request;
    request.SetRequestURL( "/a b/c" );
    EXPECT_EQ( "/a%20b/c", request.m_url );
    EXPECT_THROW( request.SetRequestURL( "/a\r\nX: 1" ), InvalidHTTPRequest );
    request.m_bytesReceived = 0x100000000ull;
    EXPECT_EQ( 4294967295u, request.GetSize() );
    request.m_state = static_cast<HTTPParser::ReadState>( 9 );
    EXPECT_EQ( "read state unknown", request.GetStateString() );
}

}  // namespace
