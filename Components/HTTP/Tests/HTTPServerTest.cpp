// HTTPServerTest.cpp - the HTTPS server on 127.0.0.1 and ::1 with python3 clients: routes, TLS and
// plain connections, pipelining, refused input, 503 answers, the connection limit, the header
// deadline and handlers that are never lost.

#include "HTTP/HTTPServer.h"

#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Foundation/ServerDiagnosticData.h"
#include "HTTP/HTTPHandler.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "HTTP/HTTPServerConfig.h"
#include "HTTP/Tests/HTTPTestSupport.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

using HTTPTest::Exchange;

class StopFlag : public StopInterface {
public:
    bool IsStopped() const override { return stopped.load(); }

    std::atomic<bool> stopped{ false };
};

class HTTPServerTest : public ::testing::Test {
protected:
    HTTPServerTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        TLSTest::InstallCryptosystem();
        settings.SetString( "Path", TLSTest::Files().Folder() );
        settings.SetString( "SSLKeyPath", TLSTest::Files().Path( "rsa.key" ) );
        settings.SetString( "SSLCertPath", TLSTest::Files().Path( "rsa.pem" ) );
    }

    ~HTTPServerTest() override { server.reset(); }

    void MakeServer(
        SocketAddress const& ip6 = Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, 0 ) ) {
        server = std::make_unique<HTTPServer>(
            config, clock, threadModel, network, stop, ip4Pump, ip6Pump, pumps,
            Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), ip6 );
        server->RegisterRoute(
            "echo", []( MessageEndpoint&, HTTPRequest const& request, HTTPResponse& response ) {
                response.m_statusCode = HTTP::OK;
                response.m_body = HTTP::GetMethodString( request.m_method ) + " " + request.m_url +
                                  " [" + request.m_body + "]";
                return true;
            } );
        server->RegisterRoute( "",
                               []( MessageEndpoint&, HTTPRequest const&, HTTPResponse& response ) {
                                   response.m_statusCode = HTTP::OK;
                                   response.m_body = "root";
                                   return true;
                               } );
    }

    // The stored port is in network byte order.
    static unsigned short Port( SocketAddress const& address ) {
        return ntohs( GetAddressPort( address ) );
    }

    unsigned short Port4() { return Port( ip4Pump.GetListeningAddress() ); }

    unsigned short Port6() { return Port( ip6Pump.GetListeningAddress() ); }

    CapturedLog log{ 100 };
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    Posix::ConnectionAcceptingPump ip4Pump{ network, threadModel, clock, [] { return false; } };
    Posix::ConnectionAcceptingPump ip6Pump{ network, threadModel, clock, [] { return false; } };
    Posix::StreamPumpFactory pumps{ network, threadModel };
    MockAppConfig settings;
    StopFlag stop;
    HTTPServerConfig config{ settings, threadModel };
    std::unique_ptr<HTTPServer> server;
};

TEST_F( HTTPServerTest, AnswersOverTLSAndPlainOnBothFamilies ) {
    for ( bool tls : { true, false } ) {
        SCOPED_TRACE( tls ? "TLS" : "plain" );
        MakeServer();
        server->SetUseTLS( tls );
        server->Start();
        ServerDiagnosticData diagnostics;
        server->GetDiagnostics( diagnostics );
        EXPECT_EQ( "32", diagnostics.GetValues().at( "Handlers" ).first );
        EXPECT_EQ( "0", diagnostics.GetValues().at( "Busy Handlers" ).first );
        for ( auto const& [host, port] :
              { std::pair<std::string, unsigned short>{ "127.0.0.1", Port4() },
                std::pair<std::string, unsigned short>{ "::1", Port6() } } ) {
            SCOPED_TRACE( host );
            std::string const answer = Exchange(
                host, port, tls,
                "POST /echo/a%20b?q HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz" );
            EXPECT_EQ( 0u, answer.find( "HTTP/1.1 200 OK\r\n" ) ) << answer;
            EXPECT_NE( std::string::npos, answer.find( "\r\n\r\nPOST /echo/a%20b?q [xyz]" ) );
            std::string const missing =
                Exchange( host, port, tls, "GET /nothing HTTP/1.1\r\n\r\n" );
            EXPECT_EQ( 0u, missing.find( "HTTP/1.1 404 Not Found\r\n" ) ) << missing;
            EXPECT_NE( std::string::npos, missing.find( "\r\n\r\nNot Found" ) );
            std::string const root = Exchange( host, port, tls, "GET / HTTP/1.1\r\nA: 1\r\n\r\n" );
            EXPECT_NE( std::string::npos, root.find( "\r\n\r\nroot" ) ) << root;
        }
        server.reset();
    }
    EXPECT_TRUE( log.Contains( "HTTPServer handing request with HTTPHandler[1]" ) );
}

TEST_F( HTTPServerTest, PipelinedAndSplitRequestsAreAnsweredInOrder ) {
    MakeServer();
    server->Start();
    std::string const requests =
        "GET /echo/1 HTTP/1.1\r\n\r\n"
        "POST /echo/2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /echo/3 HTTP/1.1\r\nHost: x\r\n\r\nGET /ec<PAUSE>ho/4 HTTP/1.1\r\n\r<PAUSE>\n";
    std::string const answer = Exchange( "127.0.0.1", Port4(), true, requests, 4 );
    std::size_t const one = answer.find( "GET /echo/1 []" );
    std::size_t const two = answer.find( "POST /echo/2 [abc]" );
    std::size_t const three = answer.find( "GET /echo/3 []" );
    std::size_t const four = answer.find( "GET /echo/4 []" );
    ASSERT_NE( std::string::npos, four ) << answer;
    EXPECT_LT( one, two );
    EXPECT_LT( two, three );
    EXPECT_LT( three, four );
}

TEST_F( HTTPServerTest, RefusedInputIsAnsweredWithItsStatusAndCloses ) {
    MakeServer();
    server->SetMaxBodySize( 100 );
    server->Start();

    struct {
        std::string request;
        char const* status;
    } const cases[] = {
        { "GARBAGE\r\n\r\n", "400 Bad Request" },
        { "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
          "400 Bad Request" },
        { "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
          "400 Bad Request" },
        { "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "400 Bad Request" },
        { "POST /echo HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "413 Request Entity Too Large" },
        { "GET /echo HTTP/1.1\r\nA: " + std::string( 70000, 'a' ) + "\r\n\r\n", "431 " },
        { "GET /" + std::string( 9000, 'a' ) + " HTTP/1.1\r\n\r\n", "400 Bad Request" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.request.substr( 0, 60 ) );
        std::string const answer = Exchange( "127.0.0.1", Port4(), true, c.request, 2 );
        EXPECT_EQ( 0u, answer.find( std::string( "HTTP/1.1 " ) + c.status ) ) << answer;
        EXPECT_NE( std::string::npos, answer.find( "<CLOSED>" ) );
    }
    EXPECT_TRUE( Eventually( [&] { return server->GetConnectionCount() == 0; } ) );
}

TEST_F( HTTPServerTest, BeforeTheQueueRunsRequestsAreAnswered503AndTheConnectionStays ) {
    MakeServer();
    server->SetUseTLS( false );
    Posix::ConnectionAcceptingPump listener{ network, threadModel, clock, [] { return false; } };
    listener.Start(
        Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
        [&]( SocketAddress const& peer, OwnedStreamSocket socket ) {
            return server->Accept( peer, std::move( socket ) );
        },
        16 );
    std::string const answer =
        Exchange( "127.0.0.1", Port( listener.GetListeningAddress() ), false,
                  "GET /echo HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\n\r\n", 2 );
    std::string const text =
        "Service unavailable.  Module server is busy handling requests. Current request count: 0";
    std::string const busy =
        "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; "
        "charset=us-ascii\r\ncontent-length: " +
        std::to_string( text.size() ) + "\r\n\r\n" + text;
    EXPECT_EQ( busy + busy, answer );
    listener.Stop();
}

TEST_F( HTTPServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce ) {
    MakeServer();
    server->SetUseTLS( false );
    server->SetConnectionLimit( 2 );
    server->Start();
    SocketAddress const address = ip4Pump.GetListeningAddress();
    std::unique_ptr<StreamSocket> first( network.NewStreamSocket( address, 5.0 ) );
    std::unique_ptr<StreamSocket> second( network.NewStreamSocket( address, 5.0 ) );
    ASSERT_TRUE( Eventually( [&] { return server->GetConnectionCount() == 2; } ) );
    std::string const refused =
        Exchange( "127.0.0.1", Port4(), false, "GET /echo HTTP/1.1\r\n\r\n" );
    EXPECT_EQ( "<CLOSED>", refused );
    EXPECT_TRUE( log.Contains( "connection limit of 2 reached" ) );
    first.reset();
    ASSERT_TRUE( Eventually( [&] { return server->GetConnectionCount() == 1; } ) );
    EXPECT_EQ( 0u, Exchange( "127.0.0.1", Port4(), false, "GET /echo HTTP/1.1\r\n\r\n" )
                       .find( "HTTP/1.1 200 OK" ) );
}

// Arguments: port tls(0/1). Sends standard input, then reads until the server closes (printing
// what came and "<CLOSED>") or 15 s pass in silence ("<SILENT>").
char const kSilentClientScript[] = R"PY(
import socket, ssl, sys
port, tls = int(sys.argv[1]), sys.argv[2] == '1'
piece = sys.stdin.buffer.read()
s = socket.create_connection(('127.0.0.1', port))
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(s)
s.sendall(piece)
s.settimeout(15)
data, end = b'', b'<CLOSED>'
while True:
    try:
        got = s.recv(65536)
    except socket.timeout:
        end = b'<SILENT>'
        break
    except (ConnectionResetError, ssl.SSLError):
        break
    if not got:
        break
    data += got
sys.stdout.buffer.write(data + end)
sys.stdout.flush()
)PY";

TEST_F( HTTPServerTest, AClientSilentInItsHeaderBlockIsCutAtTheDeadline ) {
    struct {
        bool serverTLS;
        bool clientTLS;
        char const* sent;
        char const* answered;
    } const cases[] = {
        { false, false, "GET /echo HTTP/1.1\r\nA: 1\r\n", "" },
        { false, false, "GET /ec", "" },
        // A later request on a kept connection has its own deadline.
        { false, false, "GET /echo HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\n", "GET /echo []" },
        { true, true, "GET /echo HTTP/1.1\r\n", "" },
        // A connection that never starts its TLS handshake.
        { true, false, "", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.serverTLS ? "TLS: " : "plain: " ) + c.sent );
        MakeServer();
        server->SetUseTLS( c.serverTLS );
        server->SetHeaderDeadline( 0.5 );
        server->Start();
        HTTPTest::Python client( kSilentClientScript,
                                 { std::to_string( Port4() ), c.clientTLS ? "1" : "0" } );
        client.Write( c.sent );
        client.CloseInput();
        std::string const answer = client.ReadAll( 30000 );
        EXPECT_NE( std::string::npos, answer.find( "<CLOSED>" ) ) << answer;
        EXPECT_NE( std::string::npos, answer.find( c.answered ) ) << answer;
        EXPECT_TRUE( Eventually( [&] { return server->GetConnectionCount() == 0; } ) );
        EXPECT_TRUE( log.Contains( "header deadline passed; closing the connection." ) );
        EXPECT_EQ( 0u, server->HeaderDeadlines().Count() );
        server.reset();
        log.Clear();
    }
}

TEST_F( HTTPServerTest, TheHeaderDeadlineSparesSlowBodiesAndIdleKeepAlive ) {
    MakeServer();
    server->SetUseTLS( false );
    server->SetHeaderDeadline( 0.1 );
    server->Start();
    std::string const body = Exchange( "127.0.0.1", Port4(), false,
                                       "POST /echo HTTP/1.1\r\nContent-Length: "
                                       "2\r\n\r\na<PAUSE>b<PAUSE>GET /echo/2 HTTP/1.1\r\n\r\n",
                                       2 );
    EXPECT_NE( std::string::npos, body.find( "POST /echo [ab]" ) ) << body;
    EXPECT_NE( std::string::npos, body.find( "GET /echo/2 []" ) ) << body;
    EXPECT_FALSE( log.Contains( "header deadline passed" ) );
}

TEST_F( HTTPServerTest, AResetDeferredByARunningJobIsCompletedByIt ) {
    MakeServer();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{ false };
    server->RegisterRoute( "slow", [&]( MessageEndpoint&, HTTPRequest const&, HTTPResponse& ) {
        entered = true;
        released.wait();
        return true;
    } );
    server->SetUseTLS( false );
    server->SetConnectionThreadRoutes( 0 );  // the job runs on a worker, apart from the connection
    server->Start();
    // The client leaves once the route runs: the connection ends while the job is outstanding.
    std::unique_ptr<StreamSocket> client(
        network.NewStreamSocket( ip4Pump.GetListeningAddress(), 5.0 ) );
    client->Send( AsOctets( "GET /slow HTTP/1.1\r\n\r\n" ) );
    ASSERT_TRUE( Eventually( [&] { return entered.load(); } ) );
    client.reset();
    ASSERT_TRUE( Eventually( [&] { return log.Contains( " has deferred the reset." ); } ) );
    release.set_value();
    ASSERT_TRUE( Eventually( [&] { return log.Contains( "HTTPHandler[1] has been reset." ); } ) );
    log.Clear();
    server->CleanupHandlers( false );
    EXPECT_TRUE( log.Contains( "Recycled 1 out of 1 busy handlers." ) ) << log.AllText();
}

TEST_F( HTTPServerTest, ARequestWaitingInTheQueueAtStopIsAnswered503 ) {
    settings.SetNumeric( "WorkerThreadCount", 16 );
    config.RefreshConfig();  // the server takes its worker count when it is made
    MakeServer();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{ 0 };
    server->RegisterRoute( "block", [&]( MessageEndpoint&, HTTPRequest const&, HTTPResponse& ) {
        ++entered;
        released.wait();
        return true;
    } );
    server->SetUseTLS( false );
    server->Start();
    SocketAddress const address = ip4Pump.GetListeningAddress();
    std::string const request = "GET /block HTTP/1.1\r\n\r\n";
    // As many routes run on connections' own threads as on the 16 workers.
    std::vector<std::unique_ptr<StreamSocket>> busy;
    for ( int i = 0; i < 32; ++i ) {
        busy.emplace_back( network.NewStreamSocket( address, 5.0 ) );
        busy.back()->Send( AsOctets( request ) );
    }
    ASSERT_TRUE( Eventually( [&] { return entered.load() == 32; } ) );
    std::unique_ptr<StreamSocket> waiting( network.NewStreamSocket( address, 5.0 ) );
    waiting->Send( AsOctets( request ) );
    ASSERT_TRUE( Eventually( [&] { return server->GetCurrentJobCount() == 33; } ) );
    std::thread stopping( [&] { server->Stop(); } );
    std::string answer;
    std::vector<std::uint8_t> buffer( 4096 );
    while ( answer.find( "yet." ) == std::string::npos ) {
        SplitRange<std::uint8_t*> const got =
            waiting->Receive( SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) );
        if ( got.Fore().empty() ) {
            break;
        }
        answer.append( got.Fore().begin(), got.Fore().end() );
    }
    release.set_value();
    stopping.join();
    EXPECT_EQ( 0u, answer.find( "HTTP/1.1 503 Service Unavailable\r\n" ) ) << answer;
    EXPECT_NE( std::string::npos,
               answer.find( "\r\n\r\nService unavailable. ModuleServer is restarting or has not "
                            "started yet." ) );
}

TEST_F( HTTPServerTest, ThePoolGrowsPastItsFirst32HandlersAndARenewalKeeps32 ) {
    MakeServer();
    server->SetUseTLS( false );
    server->Start();
    SocketAddress const address = ip4Pump.GetListeningAddress();
    std::vector<std::unique_ptr<StreamSocket>> open;
    for ( int i = 0; i < 32; ++i ) {
        open.emplace_back( network.NewStreamSocket( address, 5.0 ) );
    }
    ASSERT_TRUE( Eventually( [&] { return server->GetConnectionCount() == 32; } ) );
    // A connection is counted before its handler is filed as busy: wait for all 32 there.
    ASSERT_TRUE( Eventually( [&] {
        ServerDiagnosticData busy;
        server->GetDiagnostics( busy );
        return busy.GetValues().at( "Busy Handlers" ).first == "32";
    } ) );
    open.emplace_back( network.NewStreamSocket( address, 5.0 ) );
    ASSERT_TRUE( Eventually( [&] { return server->GetConnectionCount() == 33; } ) );
    // The count comes first; the handler's lines follow on the accepting thread.
    ASSERT_TRUE( Eventually(
        [&] { return log.Contains( "HTTPServer handing request with HTTPHandler[33]" ); } ) );
    EXPECT_TRUE( log.Contains( "Cleaning up HTTP handlers." ) );
    EXPECT_TRUE( log.Contains( "Recycled 0 out of 32 busy handlers." ) );
    EXPECT_TRUE( log.Contains( "Creating new HTTPHandler, total: 33" ) );
    EXPECT_TRUE( log.Contains( "HTTPServer handing request with HTTPHandler[33]" ) );

    open.clear();
    ASSERT_TRUE( Eventually( [&] { return server->GetConnectionCount() == 0; } ) );
    log.Clear();
    server->CleanupHandlers( true );
    EXPECT_TRUE( log.Contains( "Resetting HTTP handlers." ) );
    EXPECT_TRUE( log.Contains( "Deleted 33 handlers during reset." ) ) << log.AllText();
    ServerDiagnosticData diagnostics;
    server->GetDiagnostics( diagnostics );
    EXPECT_EQ( "32", diagnostics.GetValues().at( "Handlers" ).first );
    EXPECT_EQ( "0", diagnostics.GetValues().at( "Busy Handlers" ).first );
}

// Starts the real pump, then holds the accepting thread until the test lets it go.
class HeldPump : public StreamPump {
public:
    HeldPump( StreamPump& inner, std::shared_future<void> release, std::atomic<bool>& started )
        : m_inner( inner ), m_release( std::move( release ) ), m_started( started ) {}

    void Start( OwnedStreamSocket socket,
                SocketAddress const& client,
                TimeDifference const& inactivity,
                std::shared_ptr<Stream> stream ) override {
        m_inner.Start( std::move( socket ), client, inactivity, std::move( stream ) );
        m_started = true;
        m_release.wait();
    }

    SocketAddress GetClientAddress() override { return m_inner.GetClientAddress(); }

    void SetClientAddress( SocketAddress const& address ) override {
        m_inner.SetClientAddress( address );
    }

    void Stop() override { m_inner.Stop(); }

    bool IsStoppedFlag() override { return m_inner.IsStoppedFlag(); }

    bool HasBeenClosed() override { return m_inner.HasBeenClosed(); }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override {
        return m_inner.GetSharedEndpoint();
    }

    TimeDifference GetInactivityTimeout() const override { return m_inner.GetInactivityTimeout(); }

    void SetInactivityTimeout( TimeDifference const& timeout ) override {
        m_inner.SetInactivityTimeout( timeout );
    }

    std::shared_ptr<StreamPumpConfig> GetSharedConfig() override {
        return m_inner.GetSharedConfig();
    }

private:
    StreamPump& m_inner;
    std::shared_future<void> m_release;
    std::atomic<bool>& m_started;
};

// Hands out the first pump held, the rest as they are.
class HeldPumpFactory : public StreamPumpFactory {
public:
    HeldPumpFactory( StreamPumpFactory& inner, std::shared_future<void> release )
        : m_inner( inner ), m_release( std::move( release ) ) {}

    StreamPump* GetStreamPump() override {
        StreamPump* const pump = m_inner.GetStreamPump();
        if ( m_held ) {
            return pump;
        }
        m_held = std::make_unique<HeldPump>( *pump, m_release, started );
        return m_held.get();
    }

    StreamPump* GetStreamPumpByAddress( SocketAddress& address, bool currentThreadOnly ) override {
        return m_inner.GetStreamPumpByAddress( address, currentThreadOnly );
    }

    std::map<SocketAddress, unsigned> GetHubConnectionCounts() override {
        return m_inner.GetHubConnectionCounts();
    }

    unsigned GetConnectionCount() override { return m_inner.GetConnectionCount(); }

    void CleanInactiveConnections() override { m_inner.CleanInactiveConnections(); }

    void Stop() override { m_inner.Stop(); }

    void Reset() override { m_inner.Reset(); }

    std::atomic<bool> started{ false };

private:
    StreamPumpFactory& m_inner;
    std::shared_future<void> m_release;
    std::unique_ptr<HeldPump> m_held;
};

// The connection ends before the accepting thread is done with its handler: a cleanup with reset
// then must not delete that handler under it.
TEST_F( HTTPServerTest, AHandlerIsKeptFromACleanupUntilItsAcceptIsDone ) {
    std::promise<void> release;
    HeldPumpFactory heldPumps( pumps, release.get_future().share() );
    struct Finish {
        std::promise<void>& release;
        std::unique_ptr<HTTPServer>& server;
        bool released = false;

        ~Finish() {
            if ( !released ) {
                release.set_value();
            }
            server.reset();  // before the factory it uses
        }
    } finish{ release, server };
    server = std::make_unique<HTTPServer>( config, clock, threadModel, network, stop, ip4Pump,
                                           ip6Pump, heldPumps,
                                           Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                                           Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, 0 ) );
    server->SetUseTLS( false );
    server->Start();
    std::unique_ptr<StreamSocket> client(
        network.NewStreamSocket( ip4Pump.GetListeningAddress(), 5.0 ) );
    ASSERT_TRUE( Eventually( [&] { return heldPumps.started.load(); } ) );
    client.reset();
    ASSERT_TRUE( Eventually( [&] { return server->GetConnectionCount() == 0; } ) );
    server->CleanupHandlers( true );
    finish.released = true;
    release.set_value();
    // The 31 handlers left ready were renewed; the accepted one is filed once Accept is done.
    EXPECT_TRUE( log.Contains( "Deleted 31 handlers during reset." ) ) << log.AllText();
    EXPECT_TRUE( Eventually( [&] {
        ServerDiagnosticData busy;
        server->GetDiagnostics( busy );
        return busy.GetValues().at( "Busy Handlers" ).first == "1";
    } ) );
}

TEST_F( HTTPServerTest, AnUnusableIPv6AddressLeavesIPv4Serving ) {
    // 2001:db8::/32 is for documentation; no interface here carries it.
    MakeServer( Posix::MakeIP6SocketAddress( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1, 0 ) );
    server->Start();
    EXPECT_TRUE( log.Contains( "Failed to bind IP6 listening socket: " ) );
    EXPECT_EQ( 0u, Exchange( "127.0.0.1", Port4(), true, "GET /echo HTTP/1.1\r\n\r\n" )
                       .find( "HTTP/1.1 200 OK" ) );
}

TEST_F( HTTPServerTest, AConnectionWhileStoppingGetsNoHandler ) {
    MakeServer();
    server->SetUseTLS( false );
    server->Start();
    stop.stopped = true;
    EXPECT_EQ( "<CLOSED>", Exchange( "127.0.0.1", Port4(), false, "GET /echo HTTP/1.1\r\n\r\n" ) );
    EXPECT_FALSE( log.Contains( "HTTPServer handing request with" ) );
}

}  // namespace
