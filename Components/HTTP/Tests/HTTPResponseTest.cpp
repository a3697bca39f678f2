// HTTPResponseTest.cpp - responses streamed, written in chunks and serialised, with and without
// gzip.

#include "HTTP/HTTPResponse.h"

#include <gtest/gtest.h>

#include "Foundation/Compression.h"
#include "HTTP/HTTPRequest.h"
#include "Network/MessageEndpoint.h"
#include "TestSupport/CapturedLog.h"

namespace {

// Keeps every piece sent, in order.
class RecordingEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        pieces.emplace_back( data.begin(), data.end() );
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::string All() const {
        std::string all;
        for ( auto const& piece : pieces ) {
            all += piece;
        }
        return all;
    }

    std::vector<std::string> pieces;
};

HTTPResponse ResponseTo( std::string const& acceptEncoding, int status, std::string const& body ) {
    HTTPRequest request;
    if ( !acceptEncoding.empty() ) {
        request.m_headers.AddHeader( HTTPHeaders::AcceptEncoding, acceptEncoding );
    }
    HTTPResponse response( request, true );
    response.m_statusCode = static_cast<HTTP::StatusCode>( status );
    response.m_body = body;
    return response;
}

// The body of a streamed gzip-chunked response, de-chunked by the parser and decompressed.
std::string Decompress( std::string const& wire ) {
    HTTPResponse parsed;
    EXPECT_EQ( HTTPParser::ReadComplete, parsed.Read( AsOctets( wire ) ) );
    DataDecompressor decompressor;
    ConstOctetRange const out = decompressor.DecompressData( AsOctets( parsed.m_body ) );
    return std::string( out.begin(), out.end() );
}

TEST( HTTPResponseTest, StreamedAndSerialisedPlainForms ) {
    HTTPResponse streamed( HTTP::OK, "hello" );
    RecordingEndpoint endpoint;
    streamed.StreamResponse( endpoint );
    // A small body goes out with the head in one piece.
    ASSERT_EQ( 1u, endpoint.pieces.size() );
    EXPECT_EQ(
        "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=us-ascii\r\ncontent-length: "
        "5\r\n\r\nhello",
        endpoint.pieces[0] );
    EXPECT_TRUE( streamed.HasSentData() );

    // A large one is never copied into the head.
    std::string const large( HTTPResponse::kMaxBodyWithHead + 1, 'L' );
    HTTPResponse big( HTTP::OK, large );
    RecordingEndpoint bigEndpoint;
    big.StreamResponse( bigEndpoint );
    ASSERT_EQ( 2u, bigEndpoint.pieces.size() );
    EXPECT_EQ( large, bigEndpoint.pieces[1] );

    HTTPResponse serialised( HTTP::OK, "hello" );
    EXPECT_EQ(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Length: "
        "5\r\n\r\nhello",
        serialised.GetHTTPString() );
    EXPECT_EQ(
        "HTTP/1.1 -1 Unknown Status Code\r\nContent-Type: text/plain; "
        "charset=us-ascii\r\nContent-Length: 0\r\n\r\n",
        HTTPResponse().GetHTTPString() );
    EXPECT_EQ(
        "HTTP/1.1 203 Non Authoritive Info\r\n",
        HTTPResponse( HTTP::NonAuthoritativeInformation, "" ).GetHTTPString().substr( 0, 35 ) );
}

TEST( HTTPResponseTest, AnExistingLengthIsReplacedNeverDoubled ) {
    HTTPResponse streamed( HTTP::OK, "hello" );
    streamed.m_headers.AddHeader( "Content-Length", "7" );
    RecordingEndpoint endpoint;
    streamed.StreamResponse( endpoint );
    EXPECT_EQ( 1u, streamed.m_headers.CountHeader( "content-length" ) );
    EXPECT_EQ( "5", streamed.m_headers.GetHeaderValue( "content-length" ) );

    HTTPResponse serialised( HTTP::OK, "hello" );
    serialised.m_headers.AddHeader( "Content-Length", "7" );
    serialised.m_headers.AddHeader( "Transfer-Encoding", "chunked" );
    std::string const text = serialised.GetHTTPString();
    EXPECT_EQ( std::string::npos, text.find( ": 7" ) );
    EXPECT_EQ( std::string::npos, text.find( "chunked" ) );
    HTTPResponse parsed;
    EXPECT_EQ( HTTPParser::ReadComplete, parsed.Read( AsOctets( text ) ) );
    EXPECT_EQ( "hello", parsed.m_body );
}

TEST( HTTPResponseTest, CompressionNeedsPermissionAcceptanceAndABodyWorthIt ) {
    struct {
        bool allowed;
        char const* accept;
        std::size_t size;
        bool compressed;
    } const cases[] = {
        { true, "deflate, GZIP", 1024, true },
        { true, "x-gzip", 5000, true },
        { true, "gzip", 1023, false },
        { true, "deflate", 5000, false },
        { false, "gzip", 5000, false },
        { true, "", 5000, false },
        { true, "gzip", 0, true },  // empty counts, but there is nothing to compress
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.accept ) + " " + std::to_string( c.size ) );
        HTTPResponse response = ResponseTo( c.accept, 200, std::string( c.size, 'a' ) );
        response.SetCompression( c.allowed );
        EXPECT_EQ( c.compressed, response.GetUseCompression() );
    }
}

TEST( HTTPResponseTest, StreamingCompressesWhateverTheStatusSerialisingOnly200 ) {
    std::string body;
    for ( int i = 0; body.size() < 200000; ++i ) {
        body += "line " + std::to_string( i ) + "\n";
    }
    HTTPResponse streamed = ResponseTo( "deflate, GZIP", 404, body );
    RecordingEndpoint endpoint;
    streamed.StreamResponse( endpoint );
    std::string const wire = endpoint.All();
    EXPECT_NE( std::string::npos, wire.find( "content-encoding: gzip\r\n" ) );
    EXPECT_NE( std::string::npos, wire.find( "transfer-encoding: chunked\r\n" ) );
    EXPECT_EQ( std::string::npos, wire.find( "content-length" ) );
    EXPECT_EQ( body, Decompress( wire ) );

    HTTPResponse serialised404 = ResponseTo( "gzip", 404, std::string( 2000, 'x' ) );
    EXPECT_NE( std::string::npos,
               serialised404.GetHTTPString().find( "Content-Length: 2000\r\n" ) );

    HTTPResponse serialised200 = ResponseTo( "gzip", 200, body );
    std::string const text = serialised200.GetHTTPString();
    EXPECT_NE( std::string::npos, text.find( "Content-Encoding: gzip\r\n" ) );
    HTTPResponse parsed;
    parsed.Read( AsOctets( text ) );
    DataDecompressor decompressor;
    ConstOctetRange const out = decompressor.DecompressData( AsOctets( parsed.m_body ) );
    EXPECT_EQ( body, std::string( out.begin(), out.end() ) );
}

TEST( HTTPResponseTest, EmptyBodiesAndPreparedGzipBodies ) {
    HTTPResponse streamed = ResponseTo( "gzip", 200, "" );
    RecordingEndpoint endpoint;
    streamed.StreamResponse( endpoint );
    EXPECT_NE( std::string::npos, endpoint.pieces[0].find( "content-length: 0\r\n" ) );

    CapturedLog log;
    HTTPResponse serialised = ResponseTo( "gzip", 200, "" );
    EXPECT_NE( std::string::npos, serialised.GetHTTPString().find( "Content-Length: 0\r\n" ) );
    EXPECT_TRUE( log.Contains( "HTTP Response Compression Failed" ) );

    HTTPResponse prepared( HTTP::OK, "ignored" );
    prepared.SetCompressedBody( { 1, 2, 3 } );
    RecordingEndpoint preparedEndpoint;
    prepared.StreamResponse( preparedEndpoint );
    EXPECT_NE( std::string::npos, preparedEndpoint.pieces[0].find(
                                      "content-encoding: gzip\r\ncontent-length: 3\r\n" ) );
    EXPECT_EQ( std::string( "\x01\x02\x03" ),
               preparedEndpoint.pieces[0].substr( preparedEndpoint.pieces[0].size() - 3 ) );
}

TEST( HTTPResponseTest, ChunkedWritingDrivenByTheCaller ) {
    HTTPResponse response( HTTP::OK, "" );
    response.m_headers.AddHeader( "Transfer-Encoding", "gzip" );
    RecordingEndpoint endpoint;
    response.StartChunkedResponse( endpoint );
    EXPECT_EQ( "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", endpoint.pieces[0] );
    std::string const letters = "abcdefghijklmnopqrstuvwxyz";
    response.WriteChunk( endpoint, AsOctets( letters ) );
    EXPECT_EQ( "1a\r\n" + letters + "\r\n", endpoint.pieces[1] );
    std::string const big( 65536, 'q' );
    response.WriteChunk( endpoint, AsOctets( big ) );
    EXPECT_EQ( "10000\r\n", endpoint.pieces[2].substr( 0, 7 ) );
    response.WriteChunk( endpoint, Range<std::uint8_t const*>() );
    EXPECT_EQ( 3u, endpoint.pieces.size() );
    response.EndChunkedResponse( endpoint );
    HTTPHeaders trailers;
    trailers.AddHeader( "x", "1" );
    response.WriteTailHeaders( endpoint, trailers );
    response.EndResponse( endpoint );
    EXPECT_EQ( "0\r\nx: 1\r\n\r\n", endpoint.pieces[3] + endpoint.pieces[4] + endpoint.pieces[5] );

    HTTPResponse parsed;
    EXPECT_EQ( HTTPParser::ReadComplete, parsed.Read( AsOctets( endpoint.All() ) ) );
    EXPECT_EQ( letters + big, parsed.m_body );
    EXPECT_EQ( "1", parsed.m_headers.GetHeaderValue( "x" ) );
}

}  // namespace
