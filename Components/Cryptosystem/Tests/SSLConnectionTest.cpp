// SSLConnectionTest.cpp - memory-buffer TLS connections: the handshake's bytes, pending clear
// data and its bound, close notifies and shutdown, rejected certificates, and openssl s_server and
// s_client as peers on 127.0.0.1.

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLConnection.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "TestSupport/AssertionMatchers.h"

using namespace TLSTest;

namespace {

class SSLConnectionTest : public ::testing::Test {
protected:
    SSLConnectionTest()
        : m_clientContext( ( InstallCryptosystem(), NewContext( ClientConfiguration(), true ) ) ),
          m_serverContext( NewContext( ServerConfiguration(), false ) ),
          m_pair( *m_clientContext, *m_serverContext ) {}

    SSLConnection& Client() { return *m_pair.client; }

    SSLConnection& Server() { return *m_pair.server; }

    std::unique_ptr<SSLContext> m_clientContext;
    std::unique_ptr<SSLContext> m_serverContext;
    Pair m_pair;
};

class ForeignSession : public SSLSession {
public:
    Range<std::uint8_t const*> GetSessionID() const override { return EmptyOctetRange(); }

    OwnedCryptoLibraryString Encode() const override { return OwnedCryptoLibraryString(); }
};

std::string Send( SSLConnection& from, SSLConnection& to, std::string const& text ) {
    std::vector<std::uint8_t> const bytes = Bytes( text );
    EXPECT_EQ( SSLResult::Success, from.SubmitOutgoingClearData( AllAsArray( bytes ) ) );
    Move( from, to );
    std::string received;
    EXPECT_EQ( SSLResult::WantRead, ReadClear( to, received ) );
    return received;
}

TEST_F( SSLConnectionTest, FirstBytesOfAHandshake ) {
    EXPECT_FALSE( Client().Connect() );
    EXPECT_TRUE( Client().HasOutgoingEncodedData() );
    std::vector<std::uint8_t> buffer( 64 * 1024 );
    SplitRange<std::uint8_t*> range( AllAsArray( buffer ) );
    EXPECT_EQ( SSLResult::Success, Client().ReadOutgoingEncodedData( range ) );
    std::vector<std::uint8_t> const hello( range.Fore().begin(), range.Fore().end() );
    ASSERT_GT( hello.size(), 11u );
    EXPECT_EQ( 0x16, hello[0] );  // a handshake record
    EXPECT_EQ( 0x03, hello[1] );
    EXPECT_EQ( hello.size() - 5,
               std::size_t( hello[3] << 8 | hello[4] ) );  // one record, all taken
    EXPECT_EQ( 0x01, hello[5] );                           // client hello
    EXPECT_EQ( 0x03, hello[9] );                           // offering TLS 1.2 at most
    EXPECT_EQ( 0x03, hello[10] );
    EXPECT_FALSE( Client().HasOutgoingEncodedData() );

    // Nothing to send: the buffer is left alone.
    EXPECT_EQ( SSLResult::Success, Client().ReadOutgoingEncodedData( range ) );
    EXPECT_EQ( hello.size(), range.Fore().size() );

    // The server with no input wants to read and delivers nothing; empty input changes nothing.
    SplitRange<std::uint8_t*> empty( AllAsArray( buffer ) );
    EXPECT_EQ( SSLResult::WantRead, Server().ReadIncomingClearData( empty ) );
    EXPECT_EQ( SSLResult::Success, Server().SubmitIncomingEncodedData( EmptyOctetRange() ) );
    EXPECT_EQ( SSLResult::WantRead, Server().ReadIncomingClearData( empty ) );
    EXPECT_EQ( 0u, empty.Fore().size() );

    Server().SubmitIncomingEncodedData( AllAsArray( hello ) );
    EXPECT_EQ( SSLResult::WantRead, Server().ReadIncomingClearData( empty ) );
    EXPECT_TRUE( Server().HasOutgoingEncodedData() );  // its hello, certificate and key exchange
}

TEST_F( SSLConnectionTest, ClearDataBeforeTheHandshakeStaysPending ) {
    EXPECT_FALSE( Client().Connect() );
    std::vector<std::uint8_t> const early = Bytes( "sent before the handshake" );
    EXPECT_EQ( SSLResult::WantRead, Client().SubmitOutgoingClearData( AllAsArray( early ) ) );
    EXPECT_TRUE( Client().HasPendingData() );
    std::string received;
    ASSERT_TRUE( Handshake( Client(), Server(), &received ) );
    EXPECT_FALSE( Client().HasPendingData() );
    EXPECT_EQ( "sent before the handshake", received );

    // Both ways, more than one record.
    std::string const big( 100000, 'x' );
    EXPECT_EQ( big, Send( Server(), Client(), big ) );
    EXPECT_EQ( "reply", Send( Client(), Server(), "reply" ) );
    Owned<Certificate*> const peer = Client().GetPeerCertificate();
    ASSERT_NE( nullptr, peer.Get() );
    EXPECT_EQ( "/CN=leaf.example", peer->GetSubject().MakeString()->GetString() );
    EXPECT_EQ( nullptr, Server().GetPeerCertificate().Get() );
}

TEST_F( SSLConnectionTest, ClearedPendingDataIsNeverSent ) {
    EXPECT_FALSE( Client().Connect() );
    std::vector<std::uint8_t> const dropped = Bytes( "dropped" );
    Client().SubmitOutgoingClearData( AllAsArray( dropped ) );
    Client().ClearPendingData();
    EXPECT_FALSE( Client().HasPendingData() );
    ASSERT_TRUE( Handshake( Client(), Server() ) );
    EXPECT_EQ( "kept", Send( Client(), Server(), "kept" ) );
}

TEST_F( SSLConnectionTest, CloseNotifyAndShutdown ) {
    ASSERT_TRUE( Handshake( Client(), Server() ) );
    EXPECT_FALSE( Client().IsPendingShutdown() );

    // Started here: this side's close notify goes out, the peer's is awaited.
    EXPECT_EQ( SSLResult::WantRead, Client().Shutdown() );
    EXPECT_TRUE( Client().IsPendingShutdown() );
    EXPECT_EQ( SSLResult::WantRead, Client().Shutdown() );
    Move( Client(), Server() );

    // The peer reads the close notify and answers it.
    std::string received;
    EXPECT_EQ( SSLResult::Closed, ReadClear( Server(), received ) );
    EXPECT_TRUE( Server().IsPendingShutdown() );
    EXPECT_EQ( SSLResult::Success, Server().Shutdown() );
    EXPECT_TRUE( Server().HasOutgoingEncodedData() );
    Move( Server(), Client() );
    EXPECT_EQ( SSLResult::Success, Client().Shutdown() );

    // Clear data queued at shutdown is dropped.
    std::vector<std::uint8_t> const late = Bytes( "late" );
    EXPECT_THROW( Client().SubmitOutgoingClearData( AllAsArray( late ) ), SSLReadWriteError );
    EXPECT_TRUE( Client().HasPendingData() );
    EXPECT_EQ( SSLResult::Success, Client().Shutdown() );
    EXPECT_FALSE( Client().HasPendingData() );
}

TEST_F( SSLConnectionTest, SessionsAndNamesOnlyBeforeTheClientHandshake ) {
    try {
        Client().SetClientSession( ForeignSession() );
        ADD_FAILURE() << "accepted";
    } catch ( OpenSSLSSLConnection::IncorrectSSLSessionType const& error ) {
        EXPECT_STREQ(
            "IncorrectSSLSessionType:  Found type: (anonymous namespace)::ForeignSession",
            error.what() );
    }
    EXPECT_ASSERTION_FAILURE( Client().GetCurrentSession(), "m_startedHandshake" );
    EXPECT_ASSERTION_FAILURE( Server().SetClientSession( ForeignSession() ),
                              "m_isClientConnection" );
    EXPECT_ASSERTION_FAILURE( Server().SetServerNameIndication( "leaf.example" ),
                              "m_isClientConnection" );
    try {
        Client().SetClientSession( AsOctets( "junk" ) );
        ADD_FAILURE() << "decoded";
    } catch ( OpenSSLError const& error ) {
        EXPECT_EQ( 0, std::string( error.what() ).rfind( "Failed to decode", 0 ) );
    }
    ASSERT_TRUE( Handshake( Client(), Server() ) );
    EXPECT_NE( nullptr, Client().GetCurrentSession().Get() );
    EXPECT_ASSERTION_FAILURE( Client().SetClientSession( *Client().GetCurrentSession() ),
                              "!m_startedHandshake" );
    EXPECT_ASSERTION_FAILURE( Client().SetServerNameIndication( "leaf.example" ),
                              "!m_startedHandshake" );
}

// A server that requires a client certificate from its trusted root: a self-signed one and none
// at all are refused, each side reporting its own reason.
TEST_F( SSLConnectionTest, RejectedClientCertificates ) {
    SSLContextConfiguration serverConfiguration = ServerConfiguration();
    serverConfiguration.SetFailIfNoClientCert( true ).AddTrustedCertificate(
        *LoadCertificate( "root.pem" ) );
    std::unique_ptr<SSLContext> const server = NewContext( serverConfiguration, false );
    SSLContextConfiguration withOther = ClientConfiguration();
    withOther.SetIdentity( *LoadKey( "other.key" ), *LoadCollection( { "other.pem" } ) );

    struct Case {
        char const* name;
        SSLContextConfiguration client;
        char const* serverText;
        char const* clientText;
    } const cases[] = {
        { "untrusted certificate", withOther,
          "SSLReadWriteError: error:0A000086:SSL routines::certificate verify failed ErrorCode=1",
          "SSLReadWriteError: error:0A000418:SSL routines::tlsv1 alert unknown ca [SSL alert "
          "number "
          "48] ErrorCode=1" },
        { "no certificate", ClientConfiguration(),
          "SSLReadWriteError: error:0A0000C7:SSL routines::peer did not return a certificate "
          "ErrorCode=1",
          "SSLReadWriteError: error:0A000410:SSL routines::sslv3 alert handshake failure [SSL "
          "alert "
          "number 40] ErrorCode=1" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        std::unique_ptr<SSLContext> const client = NewContext( c.client, true );
        Pair pair( *client, *server );
        EXPECT_FALSE( pair.client->Connect() );
        Move( *pair.client, *pair.server );
        std::string ignored;
        EXPECT_EQ( SSLResult::WantRead, ReadClear( *pair.server, ignored ) );
        Move( *pair.server, *pair.client );
        EXPECT_FALSE( pair.client->Connect() );  // certificate and finished sent
        Move( *pair.client, *pair.server );
        try {
            ReadClear( *pair.server, ignored );
            ADD_FAILURE() << "the server accepted";
        } catch ( SSLReadWriteError const& error ) {
            EXPECT_STREQ( c.serverText, error.what() );
        }
        Move( *pair.server, *pair.client );  // the alert
        try {
            pair.client->Connect();
            ADD_FAILURE() << "the client went on";
        } catch ( SSLReadWriteError const& error ) {
            EXPECT_STREQ( c.clientText, error.what() );
            EXPECT_EQ( SSL_ERROR_SSL, error.ErrorCode() );
        }
    }
}

// A peer that never takes what is sent makes the writer fail cleanly once the clear data
// queued and the encoded data waiting reach the bound; what was accepted is kept intact.
TEST_F( SSLConnectionTest, PendingOutputIsBounded ) {
    auto& client = dynamic_cast<OpenSSLSSLConnection&>( Client() );
    EXPECT_EQ( 4u * 1024 * 1024, client.GetPendingOutputLimit() );
    client.SetPendingOutputLimit( 64 * 1024 );
    std::vector<std::uint8_t> const chunk( 16 * 1024, 'a' );

    // Before the handshake the clear data waits in the queue.
    EXPECT_FALSE( client.Connect() );
    for ( int i = 0; i < 3; ++i ) {
        EXPECT_EQ( SSLResult::WantRead, client.SubmitOutgoingClearData( AllAsArray( chunk ) ) );
    }
    try {
        client.SubmitOutgoingClearData( AllAsArray( chunk ) );
        ADD_FAILURE() << "accepted past the bound";
    } catch ( PendingOutputLimitExceeded const& error ) {
        // The client hello is waiting too.
        std::string const text = error.what();
        EXPECT_EQ( 0u, text.rfind( "PendingOutputLimitExceeded:  Pending output of ", 0 ) ) << text;
        EXPECT_NE( std::string::npos,
                   text.find( " bytes and 16384 more would exceed the limit of 65536 bytes" ) )
            << text;
    }

    // After it the encoded records wait in the connection until the driver takes them.
    std::string received;
    ASSERT_TRUE( Handshake( client, Server(), &received ) );
    EXPECT_FALSE( client.HasPendingData() );
    EXPECT_EQ( 3u * chunk.size(), received.size() );
    int accepted = 0;
    try {
        for ( ; accepted < 10; ++accepted ) {
            client.SubmitOutgoingClearData( AllAsArray( chunk ) );
        }
    } catch ( PendingOutputLimitExceeded const& ) {
    }
    EXPECT_EQ( 3, accepted );
    Move( client, Server() );
    received.clear();
    ReadClear( Server(), received );
    EXPECT_EQ( std::string( 3 * chunk.size(), 'a' ), received );
    EXPECT_EQ( SSLResult::Success, client.SubmitOutgoingClearData( AllAsArray( chunk ) ) );
}

// openssl s_server offers TLS 1.3; the connection speaks TLS 1.2 with it and checks its chain.
TEST_F( SSLConnectionTest, ClientAgainstOpenSSLServer ) {
    OpenSSLProcess server( { "s_server", "-accept", "127.0.0.1:0", "-cert", "leaf.pem", "-key",
                             "leaf.key", "-cert_chain", "intermediate.pem", "-www" } );
    int const port = std::stoi( server.ReadLineAfter( "ACCEPT 127.0.0.1:" ) );

    Client().SetServerNameIndication( "leaf.example" );
    SocketDriver driver( ConnectTo( port ), Client() );
    driver.Connect();
    EXPECT_EQ( TLS1_2_VERSION, SSL_version( RawSSL( Client() ) ) );
    driver.Send( "GET / HTTP/1.0\r\n\r\n" );
    std::string const page = driver.ReadUntil( "</HTML>" );
    EXPECT_NE( std::string::npos, page.find( "New, TLSv1.2, Cipher is ECDHE-ECDSA-AES" ) ) << page;
    EXPECT_NE( std::string::npos, page.find( "Protocol  : TLSv1.2" ) );
}

// openssl s_client presents a client certificate to a server that requires one.
TEST_F( SSLConnectionTest, ServerAgainstOpenSSLClient ) {
    SSLContextConfiguration configuration = ServerConfiguration();
    configuration.SetFailIfNoClientCert( true ).AddTrustedCertificate(
        *LoadCertificate( "root.pem" ) );
    std::unique_ptr<SSLContext> const context = NewContext( configuration, false );
    std::unique_ptr<SSLConnection> const connection = NewConnection( *context );
    Listener listener;
    OpenSSLProcess client(
        { "s_client", "-connect", "127.0.0.1:" + std::to_string( listener.Port() ), "-servername",
          "leaf.example", "-CAfile", "root.pem", "-verify_return_error", "-cert", "leaf.pem",
          "-key", "leaf.key", "-cert_chain", "intermediate.pem", "-brief" } );
    client.Write( "ping\n" );
    {
        SocketDriver driver( listener.Accept(), *connection );
        EXPECT_EQ( "ping\n", driver.ReadUntil( "\n" ) );
        Owned<Certificate*> const peer = connection->GetPeerCertificate();
        ASSERT_NE( nullptr, peer.Get() );
        EXPECT_EQ( "/CN=leaf.example", peer->GetSubject().MakeString()->GetString() );
        driver.Send( "pong\n" );
        EXPECT_EQ( SSLResult::WantRead, connection->Shutdown() );
        driver.Flush();
        driver.ReadUntil( "never" );
        EXPECT_EQ( SSLResult::Success, connection->Shutdown() );
    }
    client.CloseInput();
    std::string const output = client.ReadAll();
    EXPECT_NE( std::string::npos, output.find( "Protocol version: TLSv1.2" ) ) << output;
    EXPECT_NE( std::string::npos, output.find( "Verification: OK" ) ) << output;
    EXPECT_NE( std::string::npos, output.find( "pong\n" ) ) << output;
}

}  // namespace
