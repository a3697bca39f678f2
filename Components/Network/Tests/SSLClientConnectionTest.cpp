// SSLClientConnectionTest.cpp - request/response exchanges with openssl s_server -tls1_2 on
// 127.0.0.1, the tool started and stopped by each test.

#include "Network/SSLClientConnection.h"

#include <signal.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Cryptosystem/CertificateName.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Network/SSLPipe.h"
#include "Network/Tests/NetworkTestSupport.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/CapturedLog.h"

namespace {

using NetworkTest::Bytes;

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

// Collects the response; complete once it holds the marker (never when the marker is empty).
struct Response {
    explicit Response( std::string marker = "" ) : marker( std::move( marker ) ) {}

    SSLClientConnection::DataCallback Callback() {
        return [this]( Range<unsigned char const*> data ) {
            text.append( data.begin(), data.end() );
            arrived = true;
            return !marker.empty() && text.find( marker ) != std::string::npos;
        };
    }

    std::string marker;
    std::string text;
    std::atomic<bool> arrived{ false };
};

class SSLClientConnectionTest : public ::testing::Test {
protected:
    SSLClientConnectionTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        TLSTest::InstallCryptosystem();
    }

    // openssl s_server on a port of the system's choice; "q" on its input ends the current
    // connection.
    std::unique_ptr<TLSTest::OpenSSLProcess> StartServer() {
        auto server = std::make_unique<TLSTest::OpenSSLProcess>( std::vector<std::string>{
            "s_server", "-tls1_2", "-accept", "127.0.0.1:0", "-cert", "leaf.pem", "-key",
            "leaf.key", "-cert_chain", "intermediate.pem" } );
        port = static_cast<unsigned short>(
            std::stoi( server->ReadLineAfter( "ACCEPT 127.0.0.1:" ) ) );
        return server;
    }

    std::unique_ptr<SSLClientConnection> Client(
        SSLContextConfiguration const& configuration = TLSTest::ClientConfiguration() ) {
        return std::make_unique<SSLClientConnection>(
            fixture.network, fixture.clock, fixture.threadModel, stop,
            NetworkTest::IP4Loopback( port ), configuration );
    }

    static void WaitUntil( std::atomic<bool> const& flag ) {
        for ( int i = 0; i < 2000 && !flag; ++i ) {
            std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
        }
        ASSERT_TRUE( flag );
    }

    // Declared first: the connection's pump thread logs until the connection is gone.
    CapturedLog log;
    NetworkTest::Fixture fixture;
    NeverStopped stop;
    unsigned short port = 0;
};

TEST_F( SSLClientConnectionTest, RequestAndCompleteResponse ) {
    std::unique_ptr<TLSTest::OpenSSLProcess> const server = StartServer();
    std::unique_ptr<SSLClientConnection> const client = Client();
    EXPECT_EQ( nullptr, client->GetPeerCertificate().Get() );
    EXPECT_THROW( client->Send( Bytes( "early" ), Response().Callback(), 1.0 ),
                  SSLClientConnectionNotConnected );

    EXPECT_TRUE( client->Connect( 10.0 ) );
    EXPECT_TRUE( client->IsConnected() );
    // Already connected: no second connection.
    EXPECT_TRUE( client->Connect( 10.0 ) );
    std::string const all = log.AllText();
    EXPECT_EQ( all.find( "SSLClientConnection connecting and handshaking." ),
               all.rfind( "SSLClientConnection connecting and handshaking." ) );
    Owned<Certificate*, DisposeByDeleting> const peer = client->GetPeerCertificate();
    ASSERT_NE( nullptr, peer.Get() );
    EXPECT_NE( std::string::npos,
               peer->GetSubject().MakeString()->GetString().find( "leaf.example" ) );

    Response response( "done" );
    std::future<int> result = std::async( std::launch::async, [&] {
        return client->Send( Bytes( "GET / " ), Bytes( "with body\n" ), response.Callback(), 20.0 );
    } );
    server->ReadUntil( "GET / with body" );
    server->Write( "part one, " );
    WaitUntil( response.arrived );
    server->Write( "done\n" );
    EXPECT_EQ( 1, result.get() );
    EXPECT_EQ( "part one, done\n", response.text );
    EXPECT_TRUE( log.Contains( "SSLClientConnection callback signalled complete" ) );
    EXPECT_TRUE( log.Contains( "SSLClientConnection send/receive success." ) );
    EXPECT_EQ( "", client->GetLastErrorText() );
    client->Disconnect();
    EXPECT_FALSE( client->IsConnected() );
    client->Disconnect();
}

// The server ends the connection: with response data the request succeeded, without it failed.
TEST_F( SSLClientConnectionTest, ConnectionEndsTheResponse ) {
    std::unique_ptr<TLSTest::OpenSSLProcess> const server = StartServer();
    for ( bool const answered : { true, false } ) {
        SCOPED_TRACE( answered ? "answered" : "silent" );
        std::unique_ptr<SSLClientConnection> const client = Client();
        client->Connect( 10.0 );
        Response response;
        std::string const request = answered ? "answered request\n" : "silent request\n";
        std::future<int> result = std::async( std::launch::async, [&] {
            return client->Send( Bytes( request ), response.Callback(), 20.0 );
        } );
        server->ReadUntil( request );
        if ( answered ) {
            server->Write( "only part\n" );
            WaitUntil( response.arrived );
        }
        server->Write( "q\n" );
        EXPECT_EQ( answered ? 1 : 0, result.get() );
        EXPECT_EQ( answered ? "" : "SSLCLientConnection has failed to complete request.",
                   client->GetLastErrorText() );
        EXPECT_EQ( answered ? "only part\n" : "", response.text );
    }
}

TEST_F( SSLClientConnectionTest, SilentServerTimesOutAndLateDataIsRefused ) {
    std::unique_ptr<TLSTest::OpenSSLProcess> const server = StartServer();
    std::unique_ptr<SSLClientConnection> const client = Client();
    client->Connect( 10.0 );
    Response response;
    EXPECT_EQ( 2, client->Send( Bytes( "request\n" ), response.Callback(), 0.5 ) );
    EXPECT_EQ( "SSLCLientConnection has timed out waiting for data after 0.5 seconds.",
               client->GetLastErrorText() );
    EXPECT_TRUE( client->IsConnected() );

    // No request waits: the data is refused and the connection wound down.
    server->Write( "late\n" );
    for ( int i = 0; i < 2000 && !log.Contains( "no data callback set" ); ++i ) {
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    EXPECT_TRUE( log.Contains( "SSLClientConnection received data with no data callback set" ) );
    EXPECT_EQ( "", response.text );
}

TEST_F( SSLClientConnectionTest, FailedConnectKeepsTheReason ) {
    std::unique_ptr<TLSTest::OpenSSLProcess> const server = StartServer();
    // A client that trusts nothing the server presents.
    std::unique_ptr<SSLClientConnection> const client = Client( SSLContextConfiguration() );
    EXPECT_THROW( client->Connect( 10.0 ), SSLHandshakeFailed );
    EXPECT_FALSE( client->IsConnected() );
    EXPECT_NE( "", client->GetLastErrorText() );
    EXPECT_TRUE(
        log.Contains( "SSLClientConnection: Failed to connect. " + client->GetLastErrorText() ) );
}

}  // namespace
