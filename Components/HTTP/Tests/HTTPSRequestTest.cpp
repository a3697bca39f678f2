// HTTPSRequestTest.cpp - HTTPS requests against python3 servers on loopback: full answers,
// chunked and close-delimited ones, a close after the headers, silence, a server without TLS.

#include "HTTP/HTTPSRequest.h"

#include <arpa/inet.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "HTTP/Tests/HTTPTestSupport.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/SSLClientConnection.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

namespace {

// Arguments: mode certificate key host. Prints its port, serves connections one after another:
// reads a request (head and content-length body), prints it, answers by mode. "plain" answers
// without TLS at once; "chunked" keeps the connection until the client closes it.
char const kServerScript[] = R"PY(
import socket, ssl, sys, time
mode, cert, key, host = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
listener = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((host, 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
while True:
    raw, _ = listener.accept()
    try:
        if mode == 'plain':
            raw.sendall(b'HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n')
            raw.close()
            continue
        s = ctx.wrap_socket(raw, server_side=True)
        data = b''
        while b'\r\n\r\n' not in data:
            got = s.recv(4096)
            if not got:
                break
            data += got
        head, _, body = data.partition(b'\r\n\r\n')
        length = 0
        for line in head.split(b'\r\n'):
            if line.lower().startswith(b'content-length:'):
                length = int(line.split(b':', 1)[1])
        while len(body) < length:
            body += s.recv(4096)
        sys.stdout.write(repr(head + b'\r\n\r\n' + body) + '\n')
        sys.stdout.flush()
        if mode == 'full':
            s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel')
            time.sleep(0.05)
            s.sendall(b'lo')
        elif mode == 'chunked':
            s.sendall(b'HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n')
            time.sleep(0.05)
            s.sendall(b'2\r\nde\r\n0\r\n\r\n')
            while s.recv(4096):
                pass
        elif mode == 'untilclose':
            s.sendall(b'HTTP/1.1 200 OK\r\nA: 1\r\n\r\nall of ')
            time.sleep(0.05)
            s.sendall(b'this')
        elif mode == 'closeheaders':
            s.sendall(b'HTTP/1.1 200 OK\r\nA: 1\r\n')
        elif mode == 'shortbody':
            s.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly this')
        elif mode == 'silence':
            time.sleep(30)
        s.close()
    except Exception as e:
        sys.stdout.write('error ' + str(e) + '\n')
        sys.stdout.flush()
        raw.close()
)PY";

class HTTPSRequestTest : public ::testing::Test {
protected:
    HTTPSRequestTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        TLSTest::InstallCryptosystem();
        configuration.SetCertChainValidator( std::make_shared<TLSTest::AcceptAll>() );
    }

    // A server of the mode and a connection to it.
    std::unique_ptr<SSLClientConnection> Serve( std::string const& mode, bool ip6 = false ) {
        server = std::make_unique<HTTPTest::Python>(
            kServerScript, std::vector<std::string>{ mode, TLSTest::Files().Path( "rsa.pem" ),
                                                     TLSTest::Files().Path( "rsa.key" ),
                                                     ip6 ? "::1" : "127.0.0.1" } );
        auto const port = static_cast<unsigned short>( std::stoi( server->ReadLine() ) );
        return std::make_unique<SSLClientConnection>(
            network, clock, threadModel, never,
            ip6 ? Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, port )
                : Posix::MakeIP4SocketAddress( 127, 0, 0, 1, port ),
            configuration );
    }

    class StopFlag : public StopInterface {
    public:
        bool IsStopped() const override { return stopped; }

        bool stopped = false;
    };

    CapturedLog log;
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    SSLContextConfiguration configuration;
    std::unique_ptr<HTTPTest::Python> server;
    StopFlag stop;
    StopFlag never;
};

TEST_F( HTTPSRequestTest, CompleteAnswersByEachFraming ) {
    struct {
        char const* mode;
        int status;
        char const* body;
    } const cases[] = {
        { "full", 200, "hello" },
        { "chunked", 201, "abcde" },
        { "untilclose", 200, "all of this" },  // a body framed by the end of the connection
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.mode );
        std::unique_ptr<SSLClientConnection> connection = Serve( c.mode );
        HTTPRequest request( HTTP::POST, "/api/x y", "xyz" );
        request.m_headers.AddHeader( HTTPHeaders::Host, "server" );
        HTTPResponse response;
        EXPECT_EQ( 1u, MakeHTTPSRequest( *connection, request, response, stop, 20.0 ) );
        EXPECT_EQ( HTTPParser::ReadComplete, response.m_state );
        EXPECT_EQ( c.status, response.m_statusCode );
        EXPECT_EQ( c.body, response.m_body );
        EXPECT_FALSE( connection->IsConnected() );  // opened by the call, closed by it
        EXPECT_EQ(
            "b'POST /api/x%20y HTTP/1.1\\r\\nhost: server\\r\\ncontent-length: 3\\r\\n\\r\\nxyz'",
            server->ReadLine() );
    }
}

TEST_F( HTTPSRequestTest, AnOpenConnectionIsNeitherOpenedNorClosed ) {
    std::unique_ptr<SSLClientConnection> connection = Serve( "chunked" );
    ASSERT_TRUE( connection->Connect( 10.0 ) );
    HTTPRequest request( HTTP::GET, "/", "" );
    std::string raw;
    unsigned const result = MakeHTTPSRequestStream(
        *connection, request,
        [&]( Range<std::uint8_t const*> piece ) {
            raw.append( piece.begin(), piece.end() );
            return raw.find( "0\r\n\r\n" ) != std::string::npos;
        },
        stop, 20.0 );
    EXPECT_EQ( 1u, result );
    EXPECT_EQ( 0u, raw.find( "HTTP/1.1 201 Created\r\n" ) );
    EXPECT_TRUE( connection->IsConnected() );
}

TEST_F( HTTPSRequestTest, IncompleteAnswersAreFailures ) {
    for ( char const* mode : { "closeheaders", "shortbody" } ) {
        SCOPED_TRACE( mode );
        std::unique_ptr<SSLClientConnection> connection = Serve( mode );
        HTTPRequest request( HTTP::GET, "/", "" );
        HTTPResponse response;
        EXPECT_EQ( 0u, MakeHTTPSRequest( *connection, request, response, stop, 20.0 ) );
        EXPECT_NE( HTTPParser::ReadComplete, response.m_state );
        EXPECT_TRUE( log.Contains( "HTTPSRequest failed: incomplete response" ) );
    }
}

TEST_F( HTTPSRequestTest, SilenceTimesOutAndClosesTheConnection ) {
    std::unique_ptr<SSLClientConnection> connection = Serve( "silence" );
    HTTPRequest request( HTTP::GET, "/", "" );
    HTTPResponse response;
    EXPECT_EQ( 2u, MakeHTTPSRequest( *connection, request, response, stop, 0.5 ) );
    EXPECT_EQ( HTTPParser::ReadingRequestLine, response.m_state );
    EXPECT_FALSE( connection->IsConnected() );
}

TEST_F( HTTPSRequestTest, AServerWithoutTLSFailsTheHandshake ) {
    std::unique_ptr<SSLClientConnection> connection = Serve( "plain" );
    HTTPRequest request( HTTP::GET, "/", "" );
    HTTPResponse response;
    EXPECT_EQ( 0u, MakeHTTPSRequest( *connection, request, response, stop, 5.0 ) );
    EXPECT_TRUE( log.Contains( "HTTPSRequest failed: " ) );
    EXPECT_TRUE( log.Contains( "SSLClientConnection: Failed to connect. " ) );
}

TEST_F( HTTPSRequestTest, NothingIsSentForARequestWithoutAMethod ) {
    std::unique_ptr<SSLClientConnection> connection = Serve( "full" );
    HTTPRequest unset;
    HTTPResponse response;
    EXPECT_EQ( 0u, MakeHTTPSRequest( *connection, unset, response, stop, 5.0 ) );
    EXPECT_TRUE( log.Contains( "HTTPSRequest failed: InvalidHTTPRequest" ) ) << log.AllText();
}

TEST_F( HTTPSRequestTest, AStopBeforeTheAnswerLeavesTheResponseUntouched ) {
    std::unique_ptr<SSLClientConnection> connection = Serve( "full" );
    stop.stopped = true;
    HTTPRequest request( HTTP::GET, "/", "" );
    HTTPResponse response;
    EXPECT_EQ( 1u, MakeHTTPSRequest( *connection, request, response, stop, 20.0 ) );
    EXPECT_EQ( HTTPParser::ReadingRequestLine, response.m_state );
}

// Records the time-out it is asked to connect within and times out.
struct TimingOutConnection {
    bool IsConnected() const { return false; }

    bool Connect( TimeDifference timeout ) {
        asked = timeout.Seconds();
        throw ConnectTimedOut();
    }

    unsigned Send( Range<std::uint8_t const*>,
                   Range<std::uint8_t const*>,
                   std::function<bool( Range<std::uint8_t const*> )> const&,
                   TimeDifference ) {
        return 1;
    }

    void Disconnect() {}

    double asked = 0;
};

TEST_F( HTTPSRequestTest, TheConnectTimeOutFollowsTheCallersTimeOutUpToTenSeconds ) {
    for ( auto [given, expected] : { std::pair{ 0.5, 0.5 }, std::pair{ 30.0, 10.0 } } ) {
        TimingOutConnection connection;
        HTTPRequest request( HTTP::GET, "/", "" );
        HTTPResponse response;
        EXPECT_EQ( 2u, MakeHTTPSRequest( connection, request, response, stop, given ) );
        EXPECT_EQ( expected, connection.asked );
    }
    EXPECT_TRUE( log.Contains( "HTTPSRequest timed out on connect: ConnectTimedOut: " ) );
}

}  // namespace
