// ClientSOAPServerTest.cpp - the endpoint on loopback: HTTP framing and its limits, the Host and
// Origin checks, the connection bound, the listening address rule, and the same over TLS with
// curl and openssl as peers.

#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Client/SOAP/ClientSOAPHandler.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/UnixFileSource.h"
#include "Runtime/Cryptosystem.h"
#include "SOAPTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

using namespace SOAPTesting;

namespace {

std::string const REFUSAL = "HTTP/1.0 400 Bad Request\n\nInvalid Request\n";
std::string const LISTING =
    "<korvel_soap_request><command>GetObject</command><object_list/></korvel_soap_request>";

// The standard output of a shell command.
std::string Shell( std::string const& command ) {
    std::string out;
    FILE* pipe = ::popen( command.c_str(), "r" );
    if ( pipe == nullptr ) {
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ( ( n = ::fread( buffer, 1, sizeof buffer, pipe ) ) > 0 ) {
        out.append( buffer, n );
    }
    ::pclose( pipe );
    return out;
}

class ClientSOAPServerTest : public SOAPFixture {
protected:
    ClientSOAPServerTest() {
        Make( false );
        server->Start();
    }

    std::string Exchange( std::string const& bytes ) {
        RawClient client( port );
        EXPECT_TRUE( client.Connected() );
        client.Send( bytes );
        return client.ReadAll();
    }
};

}  // namespace

TEST_F( ClientSOAPServerTest, FramingAndTheRefusals ) {
    CapturedLog log{ 100 };
    std::string const expected = ProcessClientSOAPRequest( *server, LISTING );
    std::string const body = LISTING;
    std::string const length = std::to_string( body.size() );
    struct {
        std::string request;
        std::string answer;
        std::string logged;
    } const cases[] = {
        { "POST / HTTP/1.0\nContent-Length: " + length + "\n\n" + body, expected, "" },
        { "POST / HTTP/1.0\r\nCONTENT-LENGTH:   " + length + "abc\r\n\r\n" + body, expected, "" },
        // Without a length the bytes that came with the header are the body.
        { "POST / HTTP/1.0\r\n\r\n" + body, expected, "" },
        { "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", REFUSAL, "first line is not valid" },
        { std::string( 10241, 'x' ), REFUSAL, "first line exceeded 10K limit" },
        { "POST / HTTP/1.0\r\nX: " + std::string( 20480, 'y' ), REFUSAL,
          "request exceeded 20K limit" },
        { HTTPRequest( body, "Host: 127.0.0.1:80\r\n" ), REFUSAL, "host header is not whitelisted" },
        { HTTPRequest( body, "Host: ::1:" + std::to_string( port ) + "\r\n" ), REFUSAL,
          "SOAP host header is not whitelisted: ::1:" },
        { HTTPRequest( body, "Host: LOCALHOST:" + std::to_string( port ) + "\r\n" ), expected, "" },
        { HTTPRequest( body, "Host: [::1]\r\n" ), expected, "" },
        { HTTPRequest( body, "Host:\r\n" ), expected, "" },
        { HTTPRequest( body, "Origin: null\r\n" ), REFUSAL, "an \"Origin\" header was received" },
        // The declared length is checked alone: a sum with the header that wraps past 32 bits
        // cannot make it small.
        { "POST / HTTP/1.0\r\nContent-Length: 4294967290\r\n\r\n" + body, REFUSAL,
          "declared body exceeds 1048576 bytes" },
        { "POST / HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n" + body, REFUSAL,
          "declared body exceeds" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.request.substr( 0, 80 ) );
        log.Clear();
        EXPECT_EQ( c.answer, Exchange( c.request ) );
        if ( !c.logged.empty() ) {
            EXPECT_TRUE( log.Contains( c.logged ) ) << log.AllText();
        }
    }
    server->SetRejectOriginHeader( false );
    EXPECT_EQ( expected, Exchange( HTTPRequest( body, "Origin: x\r\n" ) ) );
    server->SetUseHostWhitelist( false );
    EXPECT_EQ( expected, Exchange( HTTPRequest( body, "Host: example.test\r\n" ) ) );
}

TEST_F( ClientSOAPServerTest, SplitRequestsAreAnsweredOnceTheBodyIsComplete ) {
    std::string const expected = ProcessClientSOAPRequest( *server, LISTING );
    std::string const request = HTTPRequest( LISTING );
    RawClient bytes( port );
    for ( char c : request ) {
        ASSERT_TRUE( bytes.Send( std::string( 1, c ) ) );
    }
    EXPECT_EQ( expected, bytes.ReadAll() );

    // 10,240 bytes without a line are held, and the handler waits.
    RawClient held( port );
    held.Send( std::string( 10240, 'x' ) );
    EXPECT_FALSE( held.Readable( 200 ) );

    // A large declared body within the limit is awaited.
    std::string const padded = LISTING + std::string( 100000 - LISTING.size(), ' ' );
    RawClient large( port );
    std::string const head = "POST / HTTP/1.0\r\nContent-Length: 100000\r\n\r\n";
    large.Send( head + padded.substr( 0, 50000 ) );
    EXPECT_FALSE( large.Readable( 200 ) );
    large.Send( padded.substr( 50000 ) );
    EXPECT_EQ( ProcessClientSOAPRequest( *server, padded ), large.ReadAll() );
}

TEST_F( ClientSOAPServerTest, ConnectionsAreBoundedAndHandlersReused ) {
    Make( false, 2 );
    server->Start();
    auto first = std::make_unique<RawClient>( port );
    auto second = std::make_unique<RawClient>( port );
    ASSERT_TRUE( Eventually( [&] { return server->GetHandlerCountForTesting() == 2; } ) );
    RawClient third( port );
    // Closed at once, without an answer.
    EXPECT_EQ( "", third.ReadAll() );
    EXPECT_TRUE( third.Closed() );
    // A finished connection frees its handler for the next.
    first->Send( HTTPRequest( LISTING ) );
    EXPECT_NE( "", first->ReadAll() );
    first.reset();
    second.reset();
    std::string answer;
    ASSERT_TRUE( Eventually( [&] {
        RawClient next( port );
        next.Send( HTTPRequest( LISTING ) );
        answer = next.ReadAll();
        return !answer.empty();
    } ) );
    EXPECT_EQ( 2u, server->GetHandlerCountForTesting() );
}

TEST_F( ClientSOAPServerTest, StoppedServerRefusesAndStartsAgain ) {
    server->Stop();
    RawClient refused( port );
    EXPECT_FALSE( refused.Connected() && refused.Send( HTTPRequest( LISTING ) ) &&
                  !refused.ReadAll().empty() );
    server->Start();
    EXPECT_NE( "", Exchange( HTTPRequest( LISTING ) ) );
}

TEST_F( ClientSOAPServerTest, AnAddressBeyondLoopbackNeedsTLSAndSessions ) {
    server->Stop();
    address = Posix::MakeIP4SocketAddress( 0u, port );
    Make( true );
    CapturedLog log{ 100 };
    EXPECT_ANY_THROW( server->Start() );
    EXPECT_TRUE( log.Contains( "which is not a loopback address; that needs both SOAPUseSSLFlag "
                               "and SOAPUseSessionFlag set." ) );
    EXPECT_TRUE( IsLoopbackSocketAddress( Posix::MakeIP4SocketAddress( 127, 1, 2, 3, 1 ) ) );
    EXPECT_TRUE( IsLoopbackSocketAddress( Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, 1 ) ) );
    EXPECT_FALSE( IsLoopbackSocketAddress( Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 1 ) ) );
}

namespace {

// The endpoint over TLS with a certificate and key openssl made for the test.
class ClientSOAPTLSTest : public ClientSOAPServerTest {
protected:
    // Made again now that the settings below take part.
    ClientSOAPTLSTest() {
        server->Stop();
        Make( false );
        server->Start();
    }

    void ConfigureSettings( ClientSOAPServerSettings& settings ) override {
        std::string const key = Folder() + "/SOAP.key";
        std::string const certificate = Folder() + "/SOAP.crt";
        if ( !boost::filesystem::exists( key ) ) {
            Shell( "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                   key + "' -out '" + certificate +
                   "' -subj /CN=localhost -days 2 2>/dev/null" );
        }
        UnixFileSource source( key );
        settings.privateKey.Reset(
            KorvelCryptosystem()->NewPrivateKey( source, Range<std::uint8_t const*>() ) );
        settings.certificatePath = certificate;
        settings.useSSL = true;
    }

    std::string Curl( std::string const& extra ) {
        std::ofstream( Folder() + "/body" ) << LISTING;
        return Shell( "curl -sk --max-time 20 --tlsv1.2 --http1.0 " + extra +
                      " --data-binary @'" + Folder() + "/body' https://127.0.0.1:" +
                      std::to_string( port ) + "/ 2>&1" );
    }
};

}  // namespace

TEST_F( ClientSOAPTLSTest, CurlAndOpenSSLGetTheSameAnswers ) {
    std::string const expected = Body( ProcessClientSOAPRequest( *server, LISTING ) );
    EXPECT_EQ( expected, Curl( "" ) );
    EXPECT_EQ( Body( REFUSAL ), Curl( "-H 'Origin: https://evil.example'" ) );
    std::string const request = HTTPRequest( LISTING );
    std::ofstream( Folder() + "/request" ) << request;
    std::string const output =
        Shell( "openssl s_client -quiet -tls1_2 -connect 127.0.0.1:" + std::to_string( port ) +
               " < '" + Folder() + "/request' 2>/dev/null" );
    EXPECT_EQ( ProcessClientSOAPRequest( *server, LISTING ), output );
    // Many connections in a row reuse the handlers.
    for ( int i = 0; i < 5; ++i ) {
        EXPECT_EQ( expected, Curl( "" ) );
    }
    EXPECT_LE( server->GetHandlerCountForTesting(), 2u );
}

// The TLS layer makes no server context without an identity, so the endpoint does not start.
TEST_F( ClientSOAPTLSTest, AMissingCertificateIsLoggedAndStopsTheStart ) {
    server->Stop();
    server.reset();
    CapturedLog log{ 100 };
    ClientSOAPServerSettings settings;
    settings.useSSL = true;
    settings.certificatePath = Folder() + "/missing.crt";
    settings.sessionFolder = Folder();
    server = std::make_unique<ClientSOAPServer>( threadModel, clock, address, acceptingPump,
                                                 pumpFactory, std::move( settings ) );
    EXPECT_ANY_THROW( server->Start() );
    EXPECT_TRUE( log.Contains( "Failed to load SOAP SSL certificate from file: " + Folder() +
                               "/missing.crt - " ) );
    EXPECT_TRUE( log.Contains( "Failed to load SOAP SSL context: " ) );
}
