// SOAPServerTest.cpp - the API server on the server's socket engine over loopback: real clients
// get the fixed answers of each path, the size limits of incomplete requests, the order of
// pipelined requests, the information pages outside a full queue, and the handler pool grows,
// recycles, caps and is deleted on stop.

#include "SOAP/Commands/SOAPConfig.h"
#include "SOAP/Server/SOAPServer.h"

#include <stdlib.h>
#include <utime.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/StringUtilities.h"
#include "HTTP/Tests/HTTPTestSupport.h"
#include "Logging/ServerDiagnostics.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/MessageEndpoint.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "SOAP/Caches/SOAPRefreshingCache.h"
#include "SOAP/Server/SOAPHandler.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

using HTTPTest::Exchange;

// A fresh folder, removed with everything in it.
struct ScratchFolder {
    ScratchFolder() {
        char name[] = "/tmp/soapserver-XXXXXX";
        path = mkdtemp( name );
    }

    ~ScratchFolder() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all( path, ignored );
    }

    std::string path;
};

std::string Get( std::string const& path, std::string const& extra = "" ) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

std::string Post( std::string const& path,
                  std::string const& body,
                  std::string const& extra = "" ) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra +
           "Content-Length: " + std::to_string( body.size() ) + "\r\n\r\n" + body;
}

std::string Lower( std::string text ) {
    for ( char& c : text ) {
        c = static_cast<char>( std::tolower( static_cast<unsigned char>( c ) ) );
    }
    return text;
}

// The status code and body of each response in the bytes, in order.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

std::vector<Answer> Answers( std::string bytes ) {
    std::vector<Answer> answers;
    for ( ;; ) {
        std::size_t const end = bytes.find( "\r\n\r\n" );
        if ( bytes.compare( 0, 9, "HTTP/1.1 " ) != 0 || end == std::string::npos ) {
            return answers;
        }
        Answer answer;
        answer.status = std::stoi( bytes.substr( 9, 3 ) );
        answer.head = bytes.substr( 0, end );
        std::string const lower = Lower( answer.head );
        std::size_t const length = lower.find( "\r\ncontent-length:" );
        std::size_t const size =
            length == std::string::npos ? 0 : std::stoul( lower.substr( length + 17 ) );
        answer.body = bytes.substr( end + 4, size );
        answers.push_back( answer );
        bytes.erase( 0, end + 4 + size );
    }
}

// A header line, compared ignoring case.
bool HasHeader( Answer const& answer, std::string const& line ) {
    return ( Lower( answer.head ) + "\r\n" ).find( "\r\n" + Lower( line ) + "\r\n" ) !=
           std::string::npos;
}

bool HasHandlerIdentifier( Answer const& answer ) {
    std::string const name = "\r\nx-korvel-handler-uid: ";
    std::size_t const at = answer.head.find( name );
    if ( at == std::string::npos ) {
        return false;
    }
    std::string const value = answer.head.substr( at + name.size() );
    return value.size() >= 16 && value.find_first_not_of( "0123456789abcdef" ) ==
                                     std::min<std::size_t>( 16, value.size() );
}

class SOAPServerTest : public ServerFacadeTest {
protected:
    SOAPServerTest()
        : m_http( m_scratch.path + "/http" ),
          m_downloads( m_scratch.path + "/downloads" ),
          m_exports( m_scratch.path + "/export" ),
          m_apiNetworkConfig( m_clock,
                              m_network,
                              m_threads,
                              m_downloads,
                              Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) ),
          m_pumps( m_engine.network, m_engine.threadModel, m_engine.clock, 0, 100 ),
          m_acceptor( m_engine.network ),
          m_acceptorIPv6( m_engine.network ),
          m_stringHashes( m_threads ),
          m_noAddress( NoSocketAddressFamily() ) {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
        LinuxEngineTest::RaiseDescriptorLimit();
        for ( std::string const& folder :
              { m_http, m_downloads, m_downloads + "/Cache", m_exports } ) {
            boost::filesystem::create_directories( folder );
        }
        m_apiNetworkConfig.httpDir.Set( m_http );
        m_apiNetworkConfig.exportDir.Set( m_exports );
        SOAPServer::ResetLoadedLatchForTesting();
    }

    ~SOAPServerTest() override {
        if ( m_server ) {
            m_server->Stop();
            m_server.reset();
        }
        m_pumps.Stop();
    }

    void Make( unsigned workers = 4 ) {
        m_server = std::make_unique<SOAPServer>(
            m_engine.clock, m_engine.threadModel, m_appConfig, m_pool, m_pool, m_stringHashes,
            m_engine.network, m_apiNetworkConfig, Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
            m_noAddress, m_acceptor, m_acceptorIPv6, m_pumps, m_scratch.path + "/SystemStatus.txt",
            false, false, m_stopEvent, m_random, m_diagnostics, workers, m_settings );
        // Most tests serve at once; the loading itself has tests of its own.
        m_server->SetCachesLoadedForTesting( true );
    }

    void StartServer( unsigned workers = 4 ) {
        Make( workers );
        m_server->Start();
        m_port = LinuxEngineTest::PortOf( m_acceptor.GetListeningAddress() );
    }

    std::string Send( std::string const& request, int responses = 1 ) {
        return Exchange( "127.0.0.1", m_port, false, request, responses );
    }

    // What curl prints for the arguments and a path of the server.
    std::string Curl( std::string const& arguments, std::string const& path ) {
        std::string const command = "curl -s --max-time 20 " + arguments +
                                    " http://127.0.0.1:" + std::to_string( m_port ) + path;
        std::unique_ptr<FILE, decltype( &pclose )> pipe( popen( command.c_str(), "r" ), &pclose );
        std::string output;
        char buffer[4096];
        for ( std::size_t n; pipe && ( n = fread( buffer, 1, sizeof buffer, pipe.get() ) ) > 0; ) {
            output.append( buffer, n );
        }
        return output;
    }

    Answer Ask( std::string const& request ) {
        std::vector<Answer> const answers = Answers( Send( request ) );
        return answers.empty() ? Answer() : answers.front();
    }

    // A user holding these privileges on content set 1, known by the session id.
    void RegisterSession( std::string const& session, std::vector<std::uint32_t> privileges ) {
        SOAPUser user;
        user.id = 3;
        for ( std::uint32_t privilege : privileges ) {
            user.effective_content_set_privileges[1].insert( IDNamePair{ privilege, "p" } );
        }
        m_server->GetAuthenticator().RegisterSessionForTesting( session, user );
    }

    // A job on the request queue that waits until released; the queue takes jobs once its first
    // worker has begun.
    void HoldTheWorker( std::shared_future<void> released ) {
        ASSERT_TRUE( Eventually( [&] {
            return m_server->AddJob( [released] { released.wait(); }, []( std::string const& ) {} );
        } ) );
    }

    void WriteFile( std::string const& path, std::string const& text ) {
        StringToFile( text, path );
    }

    ScratchFolder m_scratch;
    std::string m_http;
    std::string m_downloads;
    std::string m_exports;
    NetworkConfig m_apiNetworkConfig;
    LinuxEngineTest::Engine m_engine;
    Linux::StreamPumpFactory m_pumps;
    Linux::ConnectionAcceptingPump m_acceptor;
    Linux::ConnectionAcceptingPump m_acceptorIPv6;
    SQLStringHashes m_stringHashes;
    SocketAddress m_noAddress;
    MockAppConfig m_appConfig;
    StopEvent m_stopEvent;
    Pseudorandomizer m_random;
    ServerDiagnostics m_diagnostics{ m_engine.clock, m_engine.threadModel, m_appConfig, 0 };
    std::unique_ptr<SOAPServer> m_server;
    unsigned short m_port = 0;
};

TEST_F( SOAPServerTest, EachPathGetsItsFixedAnswer ) {
    StartServer();
    WriteFile( m_http + "/index.html", "<p>index</p>" );
    WriteFile( m_http + "/x", "x in the HTTP folder" );
    WriteFile( m_scratch.path + "/secret", "outside" );
    WriteFile( m_downloads + "/Cache/abc", "cached" );
    RegisterSession( "reader", { SOAPPrivileges::ReadSensor } );
    RegisterSession( "admin", { SOAPPrivileges::Administrator } );
    m_server->GetAuthenticator().RegisterOutcomeForTesting(
        "negotiating", { AuthenticationHandlerResult::MoreDataRequired, "" } );
    m_server->GetAuthenticator().RegisterOutcomeForTesting(
        "broken", { AuthenticationHandlerResult::Error, "" } );
    m_server->GetAuthenticator().RegisterOutcomeForTesting(
        "malformed", { AuthenticationHandlerResult::BadRequest, "no user" } );
    m_server->GetAuthenticator().RegisterOutcomeForTesting(
        "gone", { AuthenticationHandlerResult::LoggedOut, "" } );
    std::string const hash = std::to_string( HashedString::HashWithCaseFlag( "abc", false ) );

    struct {
        std::string request;
        int status;
        std::string body;
    } const cases[] = {
        { Get( "/" ), 200, "<p>index</p>" },
        // ".." is dropped, not followed.
        { Get( "/file/../x" ), 200, "x in the HTTP folder" },
        { Get( "/x" ), 200, "x in the HTTP folder" },
        // An escaped separator would climb out of the HTTP folder without authentication.
        { Get( "/file/..%2Fsecret" ), 404, "HTTP 404: Not found." },
        { Get( "/..%2fsecret" ), 404, "HTTP 404: Not found." },
        { Get( "/file/..%5Csecret" ), 404, "HTTP 404: Not found." },
        { Get( "/x%00.html" ), 404, "HTTP 404: Not found." },
        { Get( "/hash/abc" ), 200, hash },
        { Get( "/cache/a.b" ), 404, "HTTP 404: Not found." },
        { Get( "/cache/abc" ), 200, "cached" },
        { Get( "/SOAP" ), 404, "HTTP 404: Not found." },
        { Get( "/soap/x" ), 404, "HTTP 404: Not found." },
        { Get( "/plugin" ), 404, "HTTP 404: Not found." },
        { Get( "/saml2/x/y/z" ), 404, "HTTP 404: Not found." },
        { Get( "/export/5" ), 404, "HTTP 404: Not found." },
        // Deny by default: no session, or one nobody knows.
        { Post( "/soap", "<x/>" ), 403, "HTTP 403: Forbidden." },
        { Get( "/auth", "session: nobody\r\n" ), 403, "HTTP 403: Forbidden." },
        { Get( "/auth", "session: reader\r\n" ), 200, "reader" },
        { Get( "/auth", "session: negotiating\r\n" ), 401, "HTTP 401: Unauthorized." },
        { Get( "/auth", "session: broken\r\n" ), 500,
          "HTTP 500: Internal Server Error.  Check logs for more information." },
        { Get( "/auth", "session: malformed\r\n" ), 400, "HTTP 400: Bad request. no user" },
        { Get( "/info", "session: gone\r\n" ), 200, "" },
        { Get( "/info", "session: reader\r\n" ), 401, "Unauthorized" },
        { Get( "/info.json", "session: reader\r\n" ), 401, "Unauthorized" },
        { Get( "/string/0", "session: admin\r\n" ), 404, "HTTP 404: Hash invalid." },
        { Get( "/string/123", "session: admin\r\n" ), 404, "HTTP 404: Hash not found." },
        { Post( "/string.json", "[]", "session: admin\r\n" ), 200, "[]\n" },
        { Post( "/string.json", "{}", "session: admin\r\n" ), 400, "Invalid JSON" },
        { Post( "/string.json", "[]", "session: gone\r\n" ), 200, "" },
        { Get( "/plugin/x", "session: reader\r\n" ), 404, "HTTP 404: Not found." },
    };

    // Ten at a time on one connection, answered in order (at most sixteen may wait).
    int const count = static_cast<int>( sizeof cases / sizeof cases[0] );
    std::vector<Answer> answers;
    for ( int first = 0; first < count; first += 10 ) {
        int const last = std::min( count, first + 10 );
        std::string requests;
        for ( int i = first; i < last; ++i ) {
            requests += cases[i].request;
        }
        std::vector<Answer> const some = Answers( Send( requests, last - first ) );
        answers.insert( answers.end(), some.begin(), some.end() );
    }
    ASSERT_EQ( answers.size(), static_cast<std::size_t>( count ) );
    for ( int i = 0; i < count; ++i ) {
        auto const& c = cases[i];
        SCOPED_TRACE( c.request );
        Answer const& answer = answers[i];
        EXPECT_EQ( answer.status, c.status );
        EXPECT_EQ( answer.body, c.body );
        EXPECT_TRUE( HasHandlerIdentifier( answer ) ) << answer.head;
    }
}

TEST_F( SOAPServerTest, HeadersOfHashesSessionsPreflightsOriginsAndTheSOAPPath ) {
    StartServer();
    RegisterSession( "reader", { SOAPPrivileges::ReadSensor } );
    m_server->SetAllowedOriginsForTesting( { "https://console.example" }, "session, content-type" );
    EXPECT_EQ( Curl( "", "/hash/abc" ),
               std::to_string( HashedString::HashWithCaseFlag( "abc", false ) ) );
    EXPECT_EQ( Curl( "-H 'session: reader'", "/auth" ), "reader" );
    Answer const hash = Ask( Get( "/hash/abc" ) );
    EXPECT_TRUE( HasHeader( hash, "content-type: text/plain" ) );
    EXPECT_TRUE( HasHeader( hash, "pragma: no-cache" ) );
    Answer const auth = Ask( Get( "/auth", "session: reader\r\n" ) );
    EXPECT_TRUE( HasHeader(
        auth, "cache-control: private, max-age=0, no-cache, no-store, must-revalidate" ) );

    Answer const preflight =
        Ask( "OPTIONS /plugin/x HTTP/1.1\r\nHost: x\r\nsession: reader\r\n"
             "Origin: https://console.example\r\n\r\n" );
    EXPECT_EQ( preflight.status, 200 );
    EXPECT_TRUE( HasHeader( preflight, "access-control-allow-methods: POST, OPTIONS, GET, HEAD" ) );
    EXPECT_TRUE( HasHeader( preflight, "access-control-allow-headers: session, content-type" ) );
    EXPECT_TRUE( HasHeader( preflight, "access-control-allow-origin: https://console.example" ) );
    Answer const stranger = Ask( Get( "/hash/a", "Origin: https://elsewhere.example\r\n" ) );
    EXPECT_EQ( Lower( stranger.head ).find( "access-control-allow-origin" ), std::string::npos );

    // Anything but a POST on the SOAP path gets exactly these bytes.
    EXPECT_EQ( Send( Get( "/soap", "session: reader\r\n" ) ),
               "HTTP/1.1 405 Method Not Allowed\n\nInvalid Request\n<CLOSED>" );
    Answer const soap = Ask( Post( "/soap", "<x/>", "session: reader\r\n" ) );
    EXPECT_EQ( soap.status, 200 );
    EXPECT_TRUE( HasHeader( soap, "content-type: text/xml;charset=UTF-8" ) );
}

TEST_F( SOAPServerTest, IncompleteRequestsAreBoundedAndEndTheConnection ) {
    StartServer();
    // A request line of exactly 10240 bytes waits for the rest.
    std::string const path = "/hash/" + std::string( 10240 - 6 - 4 - 9, 'a' );
    std::string const line = "GET " + path + " HTTP/1.1";
    ASSERT_EQ( line.size(), 10240u );
    std::vector<Answer> const waited = Answers( Send( line + "<PAUSE>\r\nHost: x\r\n\r\n" ) );
    ASSERT_EQ( waited.size(), 1u );
    EXPECT_EQ( waited[0].status, 200 );

    // Asking for two answers makes the client wait for the end of the connection.
    std::string const longLine = Send( "GET /" + std::string( 10237, 'a' ), 2 );
    EXPECT_NE( longLine.find( "400 Bad Request" ), std::string::npos );
    EXPECT_NE( longLine.find( "\r\n\r\nFirst line exceeded 10K limit<CLOSED>" ),
               std::string::npos );

    std::string const longHead =
        Send( "GET /hash/a HTTP/1.1\r\nX: " + std::string( 20481, 'b' ) + "<PAUSE>c", 2 );
    EXPECT_NE( longHead.find( "\r\n\r\nRequest exceeded 20K limit.<CLOSED>" ), std::string::npos );
    // All of it in one block: the same answer, not the parser's.
    std::string const bigBlock =
        Send( "GET /hash/a HTTP/1.1\r\nX: " + std::string( 70000, 'b' ), 2 );
    EXPECT_NE( bigBlock.find( "Request exceeded 20K limit.<CLOSED>" ), std::string::npos );

    // Once the head is complete a large body is read.
    std::vector<Answer> const body =
        Answers( Send( Post( "/hash/big", std::string( 300000, 'z' ) ) ) );
    ASSERT_EQ( body.size(), 1u );
    EXPECT_EQ( body[0].status, 200 );
    // Up to the body limit of the settings.
    SetNumber( "soap_max_request_body_size", 1000 );
    std::string const tooBig = Send( Post( "/hash/big", std::string( 1001, 'z' ) ), 2 );
    EXPECT_EQ( tooBig.compare( 0, 12, "HTTP/1.1 413" ), 0 ) << tooBig.substr( 0, 40 );
    EXPECT_NE( tooBig.find( "<CLOSED>" ), std::string::npos );
}

TEST_F( SOAPServerTest, PipelinedRequestsAreAnsweredInOrderAndAtMostSixteenWait ) {
    StartServer( 1 );
    std::string pipelined;
    for ( int i = 0; i < 5; ++i ) {
        pipelined += Get( "/hash/" + std::to_string( i ) );
    }
    std::vector<Answer> const answers = Answers( Send( pipelined, 5 ) );
    ASSERT_EQ( answers.size(), 5u );
    for ( int i = 0; i < 5; ++i ) {
        EXPECT_EQ( answers[i].body,
                   std::to_string( HashedString::HashWithCaseFlag( std::to_string( i ), false ) ) );
    }

    // The one worker is held, so the connection's requests wait: sixteen are answered in order
    // once it is free, a seventeenth ends the connection.
    for ( int count : { 16, 17 } ) {
        SCOPED_TRACE( count );
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        ASSERT_TRUE(
            m_server->AddJob( [released] { released.wait(); }, []( std::string const& ) {} ) );
        CapturedLog log;
        std::string requests;
        for ( int i = 0; i < count; ++i ) {
            requests += Get( "/hash/" + std::to_string( i ) );
        }
        std::future<std::string> reply =
            std::async( std::launch::async, [&] { return Send( requests, count ); } );
        ASSERT_TRUE( Eventually( [&] {
            return log.Contains( count == 16 ? "New SOAPRequest being added to job queue."
                                             : "requests queued on the connection; closing it." );
        } ) );
        if ( count == 16 ) {
            ASSERT_TRUE( Eventually( [&] {
                std::vector<CapturedStatement> const lines = log.Statements();
                return std::count_if( lines.begin(), lines.end(), []( CapturedStatement const& s ) {
                           return s.text.find(
                                      "SOAPRequest already pending, not adding another "
                                      "job." ) != std::string::npos;
                       } ) == 15;
            } ) );
        }
        release.set_value();
        std::vector<Answer> const got = Answers( reply.get() );
        if ( count == 16 ) {
            ASSERT_EQ( got.size(), 16u );
            EXPECT_EQ( got[15].body,
                       std::to_string( HashedString::HashWithCaseFlag( "15", false ) ) );
        } else {
            EXPECT_TRUE( got.empty() );
        }
    }
}

TEST_F( SOAPServerTest, ASingleUseRequestIsCreatedAndReplayedOnce ) {
    StartServer();
    ExecuteFromOutside(
        m_strings, "insert into sessions_soap ( user_id, session_token ) values ( 12, 'tok' )" );
    std::string const session =
        "12-" + RowsFromOutside( "select max(id) from korvel.sessions_soap" ).front() + "-tok";
    RegisterSession( session, {} );
    Answer const created = Ask(
        Post( "/single-use-request", "{\"url\": \"/hash/abc\"}", "session: " + session + "\r\n" ) );
    ASSERT_EQ( created.status, 200 ) << created.body;
    std::string const prefix = "{ \"token\": \"";
    ASSERT_EQ( created.body.substr( 0, prefix.size() ), prefix );
    std::string const token = created.body.substr( prefix.size(), 128 );

    CapturedLog log;
    Answer const replayed = Ask( Get( "/single-use-request?token=" + token ) );
    EXPECT_EQ( replayed.status, 200 );
    EXPECT_EQ( replayed.body, std::to_string( HashedString::HashWithCaseFlag( "abc", false ) ) );
    Answer const again = Ask( Get( "/single-use-request?token=" + token ) );
    EXPECT_EQ( again.status, 404 );
    EXPECT_EQ( again.body, "HTTP 404: Not found." );
    EXPECT_TRUE(
        log.Contains( "Single use request failed: /single-use-request?token=<redacted> - " ) );
    EXPECT_FALSE( log.Contains( token ) );
    EXPECT_EQ( Ask( Get( "/single-use-request" ) ).body, "HTTP 404: Not found." );
}

TEST_F( SOAPServerTest, InformationPagesStayReachableWhenTheQueueRefusesJobs ) {
    StartServer();
    RegisterSession( "admin", { SOAPPrivileges::Administrator } );
    m_server->StopCacheRefreshing();
    Answer const busy = Ask( Get( "/hash/a" ) );
    EXPECT_EQ( busy.status, 503 );
    EXPECT_EQ( busy.body, "Service unavailable.  Server is starting." );
    Answer const info = Ask( Get( "/info.json", "session: admin\r\n" ) );
    EXPECT_EQ( info.status, 200 );
    EXPECT_TRUE( HasHeader( info, "content-type: application/json" ) );
    EXPECT_EQ( Ask( Get( "/info", "session: admin\r\n" ) ).status, 200 );
}

TEST_F( SOAPServerTest, BeforeTheCachesLoadAuthenticationPathsWait ) {
    Make();
    m_server->SetCachesLoadedForTesting( false );
    m_server->Start();
    m_port = LinuxEngineTest::PortOf( m_acceptor.GetListeningAddress() );
    RegisterSession( "reader", {} );
    Answer const waiting = Ask( Get( "/auth", "session: reader\r\n" ) );
    EXPECT_EQ( waiting.status, 503 );
    EXPECT_EQ( waiting.body, "HTTP 503: Server not ready." );
    EXPECT_EQ( Ask( Get( "/auth", "session: reader\r\nignore-cache-check: 1\r\n" ) ).status, 200 );
    EXPECT_EQ( Ask( Get( "/hash/a" ) ).status, 200 );
    // Once loaded, for the life of the process.
    m_server->SetCachesLoadedForTesting( true );
    EXPECT_EQ( Ask( Get( "/auth", "session: reader\r\n" ) ).status, 200 );
    m_server->SetCachesLoadedForTesting( false );
    EXPECT_TRUE( m_server->IsLoaded() );
}

TEST_F( SOAPServerTest, ThePoolGrowsPastItsFirstHandlersRecyclesThemAndIsCapped ) {
    StartServer();
    EXPECT_EQ( m_server->GetReadyHandlerCount(), 32u );
    CapturedLog log;
    std::vector<int> clients;
    for ( int i = 0; i < 40; ++i ) {
        clients.push_back( LinuxEngineTest::ConnectClient( m_port ) );
        ASSERT_GE( clients.back(), 0 );
    }
    ASSERT_TRUE( Eventually( [&] { return m_server->GetActiveHandlerCount() == 40; } ) );
    EXPECT_EQ( m_server->GetReadyHandlerCount(), 0u );
    EXPECT_TRUE( log.Contains( "Creating new SOAPHandler.  Handler count: 0" ) );
    for ( int fd : clients ) {
        ::close( fd );
    }
    // Handlers reset themselves when their connections end and return at the next pass.
    ASSERT_TRUE( Eventually( [&] {
        m_server->CleanHandlers( false );
        return m_server->GetReadyHandlerCount() == 40;
    } ) );
    EXPECT_TRUE( log.Contains( "out of 40 handlers." ) );

    SetNumber( "soap_max_connections", 42 );
    clients.clear();
    for ( int i = 0; i < 44; ++i ) {
        clients.push_back( LinuxEngineTest::ConnectClient( m_port ) );
    }
    ASSERT_TRUE( Eventually( [&] { return m_server->GetRefusedConnectionCount() == 2; } ) );
    EXPECT_TRUE(
        log.Contains( "SOAPServer connection limit of 42 reached; closing connection from" ) );
    for ( int fd : clients ) {
        ::close( fd );
    }
}

TEST_F( SOAPServerTest, StartStopAndRestartRunTheirStepsOnce ) {
    CapturedLog log;
    Make();
    m_server->Start();
    m_server->Start();
    EXPECT_TRUE( log.Contains( "Attempted to start SOAP server while it's still running." ) );
    EXPECT_EQ( m_server->GetReadyHandlerCount(), 32u );
    m_server->Restart();
    EXPECT_EQ( m_server->GetReadyHandlerCount(), 32u );
    m_server->Stop();
    EXPECT_FALSE( m_server->IsRunning() );
    EXPECT_TRUE( m_server->IsStopped() );
    EXPECT_EQ( m_server->GetReadyHandlerCount(), 0u );
    for ( char const* line :
          { "SOAPServer starting.", "SOAPServer started.", "SOAPServer stopping.",
            "SOAP:Try stopping factory", "SOAP:Stop factory", "Deleted 32 handlers.",
            "SOAP:Reset factory", "SOAPServer stoppped." } ) {
        EXPECT_TRUE( log.Contains( line ) ) << line;
    }
    // The port of the listen address is known before any start.
    EXPECT_EQ( m_server->GetListenPort(), 0u );
    // Each start records the upload address over a connection of the pool.
    EXPECT_FALSE( log.Contains( "Error in UpdateUploadHostsTable" ) ) << log.AllText();
    // Uploads use the API's folders and finish into the network's download folder.
    SOAPConfig const config( m_appConfig );
    SOAPFileUploadManager const& uploads = m_server->GetFileUploadManager();
    EXPECT_EQ( uploads.GetUploadFolder(), config.soap_upload_folder_path );
    EXPECT_EQ( uploads.GetContentFolder(), config.content_upload_path );
    EXPECT_EQ( uploads.GetDownloadCacheFolder(), m_apiNetworkConfig.GetBaseFolder() );
}

TEST_F( SOAPServerTest, ExpiredExportFilesGoAndEverythingElseStays ) {
    SimulatedClock clock( Time_t_to_AbsoluteTime( 1700000000 ) );
    SOAPServer server( clock, m_engine.threadModel, m_appConfig, m_pool, m_pool, m_stringHashes,
                       m_engine.network, m_apiNetworkConfig,
                       Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), m_noAddress, m_acceptor,
                       m_acceptorIPv6, m_pumps, "", false, false, m_stopEvent, m_random,
                       m_diagnostics, 1, m_settings );
    long const now = 1700000000;

    // The cut-off is 30 minutes back; a file of that very second stays.
    struct {
        char const* path;
        long age;
        bool stays;
    } const files[] = {
        { "5/17.csv", 31 * 60, false },        { "5/18.CSV", 31 * 60, false },
        { "5/19.status", 31 * 60, false },     { "5/20.qids", 31 * 60, false },
        { "5/21.csv", 30 * 60, true },         { "5/22.csv", 29 * 60, true },
        { "5/abc.csv", 31 * 60, true },        { "5/17.txt", 31 * 60, true },
        { "5/4294967295.csv", 31 * 60, true }, { "4294967295/1.csv", 31 * 60, true },
        { "x5/1.csv", 31 * 60, true },         { "1.csv", 31 * 60, true },
    };

    for ( auto const& file : files ) {
        std::string const path = m_exports + "/" + file.path;
        boost::filesystem::create_directories( boost::filesystem::path( path ).parent_path() );
        WriteFile( path, "x" );
        utimbuf const times{ now - file.age, now - file.age };
        ASSERT_EQ( utime( path.c_str(), &times ), 0 );
    }
    server.CleanExportsFolder();
    for ( auto const& file : files ) {
        SCOPED_TRACE( file.path );
        EXPECT_EQ( boost::filesystem::exists( m_exports + "/" + file.path ), file.stays );
    }
    EXPECT_TRUE( boost::filesystem::is_directory( m_exports + "/5" ) );
    boost::filesystem::remove_all( m_exports );
    server.CleanExportsFolder();
}

// Records what the handler sends, as a connection's endpoint would carry it.
class RecordingEndpoint : public MessageEndpoint,
                          public std::enable_shared_from_this<RecordingEndpoint> {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        std::lock_guard<std::mutex> const lock( m_mutex );
        m_sent.append( data.begin(), data.end() );
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return shared_from_this(); }

    std::string Sent() {
        std::lock_guard<std::mutex> const lock( m_mutex );
        return m_sent;
    }

private:
    std::mutex m_mutex;
    std::string m_sent;
};

Range<std::uint8_t const*> Bytes( std::string const& text ) {
    auto const* begin = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( begin, begin + text.size() );
}

// A connection that ends while its request waits behind a held worker: once reclaimed the
// handler is not handed out while that job is outstanding, and the job answers nothing.
TEST_F( SOAPServerTest, AHandlerReclaimedWithItsJobOutstandingIsNotReadyUntilTheJobEnds ) {
    StartServer( 1 );
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HoldTheWorker( released );
    SOAPHandler* const handler = m_server->GetHandler();
    auto first = std::make_shared<RecordingEndpoint>();
    EXPECT_EQ( handler->Receive( Bytes( Get( "/hash/a" ) ), *first, nullptr ), 0 );
    EXPECT_EQ( handler->Receive( Range<std::uint8_t const*>(), *first, nullptr ), 1 );
    EXPECT_TRUE( handler->IsStopped() );
    // Past the time-out the queued request is dropped, but the job is still on its way.
    EXPECT_FALSE( handler->IsReady( TimeDifference( -1 ) ) );
    EXPECT_FALSE( handler->IsReady( TimeDifference( -1 ) ) );
    release.set_value();
    ASSERT_TRUE( Eventually( [&] { return handler->GetOutstandingJobCount() == 0; } ) );
    EXPECT_TRUE( handler->IsReady( TimeDifference( -1 ) ) );
    EXPECT_EQ( first->Sent(), "" );

    // The next connection is served as usual.
    handler->ClearReadyFlag();
    auto second = std::make_shared<RecordingEndpoint>();
    EXPECT_EQ( handler->Receive( Bytes( Get( "/hash/b" ) ), *second, nullptr ), 0 );
    ASSERT_TRUE( Eventually( [&] { return !second->Sent().empty(); } ) );
    std::vector<Answer> const answers = Answers( second->Sent() );
    ASSERT_EQ( answers.size(), 1u );
    EXPECT_EQ( answers[0].body, std::to_string( HashedString::HashWithCaseFlag( "b", false ) ) );
    EXPECT_EQ( handler->Receive( Range<std::uint8_t const*>(), *second, nullptr ), 1 );
}

// Silent handlers are reclaimed once the time-out has passed since their last block, or since
// the first check of one that never received anything.
TEST_F( SOAPServerTest, SilentHandlersAreReclaimedAfterTheTimeout ) {
    StartServer();
    SOAPHandler* const silent = m_server->GetHandler();
    auto endpoint = std::make_shared<RecordingEndpoint>();
    EXPECT_EQ( silent->Receive( Bytes( "GET /hash" ), *endpoint, nullptr ), 0 );
    EXPECT_FALSE( silent->IsReady( TimeDifference( 3600 ) ) );
    EXPECT_TRUE( silent->IsReady( TimeDifference( -1 ) ) );
    EXPECT_EQ( endpoint->Sent(), "" );

    SOAPHandler* const idle = m_server->GetHandler();
    EXPECT_FALSE( idle->IsReady( TimeDifference( -1 ) ) );
    EXPECT_TRUE( idle->IsReady( TimeDifference( -1 ) ) );
}

TEST_F( SOAPServerTest, RedactionHidesSecretsOfTheReceivedBlock ) {
    std::string const block =
        "POST /soap HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\npassword: hunter2\r\n\r\n"
        "<password>hunter2</password><ldap_password>x</ldap_password>";
    std::string const redacted = SOAPHandler::RedactForLog( block );
    EXPECT_EQ( redacted.find( "hunter2" ), std::string::npos );
    EXPECT_EQ( redacted.find( "c2VjcmV0" ), std::string::npos );
    EXPECT_NE( redacted.find( "<password>...</password>" ), std::string::npos );
    EXPECT_NE( redacted.find( "authorization:...\n" ), std::string::npos );
    EXPECT_EQ( SOAPHandler::RedactForLog( "GET /single-use-request?token=ab12&x=1 HTTP/1.1" ),
               "GET /single-use-request?token=<redacted>&x=1 HTTP/1.1" );
    // The dot matches line ends: everything from "session:" to the last line end goes.
    EXPECT_EQ( SOAPHandler::RedactForLog( "a\nsession: 1\nb\nc" ), "a\nsession:c" );
}

// The value of a key of a record, empty when absent.
std::string ValueOf( ServerDiagnosticData const& data, std::string const& key ) {
    auto const found = data.GetValues().find( key );
    return found == data.GetValues().end() ? std::string() : found->second.first;
}

TEST_F( SOAPServerTest, TheCachesRefreshBetweenStartAndStopAndTheServerWaitsForEachToLoad ) {
    Make();
    m_server->SetCachesLoadedForTesting( false );
    {
        CapturedLog log;
        EXPECT_FALSE( m_server->IsLoaded() );
        // Every cache is asked; each one still loading says so.
        for ( char const* line :
              { "SOAPUserCache not loaded yet.", "SOAPGroupDataCache not loaded yet.",
                "SOAPSensorCache not loaded yet.", "SOAPPackageCache not loaded yet." } ) {
            EXPECT_TRUE( log.Contains( line ) ) << line;
        }
    }
    ServerDiagnosticData loading;
    m_server->GetDiagnostics( loading );
    EXPECT_EQ( ValueOf( loading, "User Cache Loaded" ), "false" );
    EXPECT_EQ( ValueOf( loading, "System Cache Loaded" ), "true" );
    EXPECT_EQ( ValueOf( loading, "Using IPv6" ), "false" );
    EXPECT_EQ( m_server->GetRequestCache().GetMaxSnapshots(), 4294967295u );

    SetNumber( "soap_max_snapshot_count", -5 );
    m_server->Start();
    std::vector<SOAPRefreshingCache*> const refreshing = {
        &m_server->GetGroupDataCache(),      &m_server->GetSensorCache(),
        &m_server->GetPackageCache(),        &m_server->GetPluginScheduler(),
        &m_server->GetActiveQuestionCache(), &m_server->GetQuestionHistoryCache(),
        &m_server->GetMetadataCache(),       &m_server->GetPluginCache(),
    };
    // Each has made its first pass, which loads it.
    for ( SOAPRefreshingCache* cache : refreshing ) {
        EXPECT_TRUE( Eventually( [cache] { return cache->GetRefreshCount() >= 1; } ) );
        EXPECT_TRUE( cache->IsRunning() );
    }
    EXPECT_TRUE( m_server->GetPluginScheduler().IsPluginThreadRunning() );
    EXPECT_EQ( m_server->GetRequestCache().GetMaxSnapshots(), 0u );
    // The user cache loads by its periodic job, and then the server serves for good.
    EXPECT_FALSE( m_server->IsLoaded() );
    m_server->RunUserCacheRefresh( m_stopEvent );
    EXPECT_TRUE( m_server->IsLoaded() );
    ServerDiagnosticData loaded;
    m_server->GetDiagnostics( loaded );
    EXPECT_EQ( loaded.GetValues().count( "User Cache Loaded" ), 0u );

    SetNumber( "soap_max_snapshot_count", 1e12 );
    m_server->Restart();
    EXPECT_EQ( m_server->GetRequestCache().GetMaxSnapshots(), 4294967295u );
    m_server->Stop();
    for ( SOAPRefreshingCache* cache : refreshing ) {
        EXPECT_FALSE( cache->IsRunning() );
    }
    EXPECT_FALSE( m_server->GetPluginScheduler().IsPluginThreadRunning() );
    EXPECT_FALSE( m_server->IsJobQueueRunning() );
    EXPECT_TRUE( m_server->IsLoaded() );
}

TEST_F( SOAPServerTest, TheServerRegistersItsDiagnosticsAndTimesItsCommands ) {
    Make();
    for ( unsigned milliseconds : { 10u, 20u, 31u } ) {
        m_server->AddProcessingTimeMetric( "Get-sensor", milliseconds );
    }
    m_server->AddProcessingTimeMetric( "Add-group", 7 );
    std::vector<ServerDiagnosticData> records;
    m_diagnostics.GetAllDiagnosticData( records );
    std::map<std::string, ServerDiagnosticData> byName;
    for ( ServerDiagnosticData const& record : records ) {
        byName[record.GetName()] = record;
    }
    for ( char const* name :
          { "Group Cache", "String Cache", "Sensor Cache", "Authenticator", "Package Cache",
            "SOAP Snapshots", "Question History", "Active Question Cache", "Action History Cache",
            "Module Cache", "SOAP Timing", "System Status Cache", "HTTP File Cache",
            "API Lockout" } ) {
        EXPECT_EQ( byName.count( name ), 1u ) << name;
    }
    // The average is truncated.
    EXPECT_EQ( byName["SOAP Timing"].Entries(),
               ( std::vector<std::pair<std::string, std::string>>{
                   { "Timing: Add-group", "Average 7ms, Count: 1, Last: 7ms" },
                   { "Timing: Get-sensor", "Average 20ms, Count: 3, Last: 31ms" } } ) );
    EXPECT_EQ( ValueOf( byName["Sensor Cache"], "Loaded" ), "true" );
}

TEST_F( SOAPServerTest, ThePeriodicPassesReachTheirCachesAndWriteTheirLines ) {
    Make();
    m_server->SetCachesLoadedForTesting( false );
    StopEvent stopped;
    stopped.RequestStop();
    CapturedLog log;
    // A stopped pass writes its lines and touches nothing.
    m_server->RunActionHistoryCacheRefresh( stopped );
    EXPECT_EQ( m_server->GetUserCache().GetRefreshCount(), 0u );
    m_server->UpdatePreviewSensors( stopped );
    m_server->RunSavedActionCacheRefresh( stopped );
    EXPECT_EQ( m_server->GetSavedActionCache().GetRefreshCount(), 0u );
    // The action history loads the users it needs first.
    m_server->RunActionHistoryCacheRefresh( m_stopEvent );
    EXPECT_EQ( m_server->GetUserCache().GetRefreshCount(), 1u );
    EXPECT_EQ( m_server->GetActionHistoryCache().GetRefreshCount(), 1u );
    m_server->RunSavedActionCacheRefresh( m_stopEvent );
    EXPECT_EQ( m_server->GetSavedActionCache().GetRefreshCount(), 1u );
    m_server->RunAuthenticatorRefresh( m_stopEvent );
    m_server->RunRequestCacheCleanup( m_stopEvent );
    m_server->RunSystemStatusSave( m_stopEvent );
    EXPECT_TRUE( boost::filesystem::exists( m_scratch.path + "/SystemStatus.txt" ) );
    for ( char const* line :
          { "SOAPServer refreshing action history cache.",
            "SOAPServer refreshing action history cache complete.",
            "SOAPServer updating preview sensors.", "SOAPServer done updating preview sensors.",
            "SOAPServer refreshing saved actions.",
            "SOAPServer refreshing saved action cache complete.",
            "SOAPServer refreshing auth caches complete.", "SOAPRequestCache Cleanup running.",
            "Cleaning SOAP handlers." } ) {
        EXPECT_TRUE( log.Contains( line ) ) << line;
    }
}

}  // namespace
