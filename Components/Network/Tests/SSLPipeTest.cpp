// SSLPipeTest.cpp - the TLS pipe on real pumps and loopback sockets, against itself and openssl.

#include "Network/SSLPipe.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/RootCertificateSSLSelector.h"
#include "Network/SSLSessionStore.h"
#include "Network/Tests/NetworkTestSupport.h"
#include "Runtime/Posix/SignalAction.h"
#include "TestSupport/CapturedLog.h"

namespace {

using namespace TLSTest;
using NetworkTest::IP4Loopback;

class NullEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
};

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

// Records the clear bytes; "echo:" answers through the endpoint, "stop" ends the connection,
// "throw" throws. The first delivery's shared endpoint is kept, and at the end of the stream
// it is used to send once more, as a stream that says goodbye would.
class ClearStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* ) override {
        std::unique_lock<std::mutex> lock( m_mutex );
        if ( data.empty() ) {
            ++ends;
            std::shared_ptr<MessageEndpoint> kept = shared;
            lock.unlock();
            if ( kept ) {
                try {
                    kept->Send( NetworkTest::Bytes( "bye" ) );
                } catch ( ... ) {
                }
            }
            lock.lock();
            m_changed.notify_all();
            return 1;
        }
        std::string const text( data.begin(), data.end() );
        received += text;
        if ( !shared ) {
            usingTLS = endpoint.IsUsingTLS();
            shared = endpoint.GetSharedEndpoint();
        }
        m_changed.notify_all();
        lock.unlock();
        if ( text.rfind( "echo:", 0 ) == 0 ) {
            endpoint.Send( NetworkTest::Bytes( text.substr( 5 ) ) );
        }
        if ( text == "throw" ) {
            throw std::runtime_error( "inner failure" );
        }
        return text.find( "stop" ) != std::string::npos ? 1 : 0;
    }

    template <typename Condition>
    bool WaitUntil( Condition condition ) {
        std::unique_lock<std::mutex> lock( m_mutex );
        return m_changed.wait_for( lock, std::chrono::seconds( 20 ),
                                   [&] { return condition( *this ); } );
    }

    std::string received;
    int ends = 0;
    bool usingTLS = false;
    std::shared_ptr<MessageEndpoint> shared;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// The certificates of the files as a chain, leaf first.
Owned<OpenSSLCertificateChain*> LoadChain( std::vector<std::string> const& names ) {
    std::string text;
    for ( auto const& name : names ) {
        text += Files().Read( name );
    }
    TextSource source( text );
    return Owned<OpenSSLCertificateChain*>(
        new OpenSSLCertificateChain( static_cast<OctetSource&>( source ) ) );
}

class SSLPipeTest : public ::testing::Test {
protected:
    SSLPipeTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        InstallCryptosystem();
        clientContext =
            NewContext( ClientConfiguration().SetSessionCallback( store.GetCallback() ), true );
        serverContext = NewContext( ServerConfiguration(), false );
    }

    // One side of a connection: a pump driving a pipe stream over the given socket.
    struct Side {
        std::shared_ptr<ClearStream> clear = std::make_shared<ClearStream>();
        std::shared_ptr<SSLPipeStream> stream;
        std::unique_ptr<Posix::StreamPump> pump;

        SSLPipe& Pipe() { return *stream->GetPipe(); }

        // The kept endpoint holds the pipe, which holds the clear stream.
        ~Side() {
            pump.reset();
            clear->shared.reset();
        }
    };

    std::unique_ptr<Side> Start( StreamSocket* socket,
                                 SocketAddress const& peer,
                                 bool client,
                                 std::shared_ptr<SSLContext> acceptingContext = nullptr ) {
        auto side = std::make_unique<Side>();
        side->stream =
            std::make_shared<SSLPipeStream>( fixture.clock, fixture.threadModel, side->clear,
                                             client             ? clientContext
                                             : acceptingContext ? acceptingContext
                                                                : serverContext );
        side->pump = std::make_unique<Posix::StreamPump>( fixture.threadModel, fixture.clock );
        if ( client ) {
            Owned<SSLConnection*, DisposeByDeleting> engine( clientContext->NewSSLConnection() );
            if ( std::shared_ptr<SSLSession> const session = store.TryGetSession( peer ) ) {
                engine->SetClientSession( *session );
            }
            store.AddSSLConnection( *engine, peer );
            side->Pipe().SetSSLConnection( std::move( engine ) );
        }
        side->pump->Start( OwnedStreamSocket( socket ), peer, 60.0, side->stream );
        return side;
    }

    // A client pipe connected to the port, handshake done.
    std::unique_ptr<Side> Connect( int port, TimeDifference timeout = 20.0 ) {
        SocketAddress const peer = IP4Loopback( static_cast<unsigned short>( port ) );
        std::unique_ptr<Side> side =
            Start( fixture.network.NewStreamSocket( peer, 5.0 ), peer, true );
        side->Pipe().Handshake( *side->pump->GetSharedEndpoint(), timeout, stop );
        return side;
    }

    NetworkTest::Fixture fixture;
    NeverStopped stop;
    SSLSessionStore store{ fixture.threadModel };
    std::shared_ptr<SSLContext> clientContext;
    std::shared_ptr<SSLContext> serverContext;
};

TEST_F( SSLPipeTest, ClientAgainstOpenSSLServerResumesFromTheStoreAndShutsDown ) {
    OpenSSLProcess server( { "s_server", "-tls1_2", "-accept", "127.0.0.1:0", "-cert", "leaf.pem",
                             "-key", "leaf.key", "-cert_chain", "intermediate.pem" } );
    int const port = std::stoi( server.ReadLineAfter( "ACCEPT 127.0.0.1:" ) );

    for ( bool const resumed : { false, true } ) {
        SCOPED_TRACE( resumed ? "resumed" : "full" );
        CapturedLog log;
        std::unique_ptr<Side> client = Connect( port );
        EXPECT_EQ( resumed, client->Pipe().GetConnection().IsSessionReused() );
        ASSERT_NE( nullptr, client->Pipe().GetPeerCertificate().Get() );

        std::shared_ptr<MessageEndpoint> const plain = client->pump->GetSharedEndpoint();
        SSLPipeEndpoint endpoint( plain, client->stream->GetPipe() );
        EXPECT_TRUE( endpoint.IsUsingTLS() );
        EXPECT_EQ( plain->GetSendAddress(), endpoint.GetSendAddress() );
        endpoint.Send( NetworkTest::Bytes( "hello from the pipe\n" ) );
        server.ReadUntil( "hello from the pipe" );
        server.Write( "stop\n" );
        ASSERT_TRUE( client->clear->WaitUntil( []( ClearStream& s ) { return s.ends == 1; } ) )
            << client->clear->received;
        EXPECT_EQ( "stop\n", client->clear->received );
        EXPECT_TRUE( client->clear->usingTLS );
        EXPECT_TRUE( log.Contains( "] shutting down SSL." ) );
        // The server's answering close notify completes the close.
        EXPECT_TRUE( log.Contains( "] SSL was shutdown successfully." ) ) << log.AllText();
        store.RemoveSSLConnection( client->Pipe().GetConnection() );
        EXPECT_NE( nullptr,
                   store.TryGetSession( IP4Loopback( static_cast<unsigned short>( port ) ) ) );
    }
}

// The accepting pipe against an independent client that announces the root it trusts in the
// server name: the matching identity is presented, a session is resumed, and the connection
// closes from either side (the clear stream answering at the end of the stream as well).
TEST_F( SSLPipeTest, AcceptingPipeAgainstOpenSSLClient ) {
    auto selector = std::make_shared<RootCertificateSSLSelector>();
    selector->AddIdentity( *LoadKey( "leaf.key" ),
                           *LoadChain( { "leaf.pem", "intermediate.pem", "root.pem" } ) );
    selector->AddIdentity( *LoadKey( "rsa.key" ), *LoadChain( { "rsa.pem" } ) );
    std::string const rsaRoot = RootKeyFingerprint( LoadCertificate( "rsa.pem" )->GetPublicKey() );
    std::shared_ptr<SSLContext> const accepting =
        NewContext( SSLContextConfiguration().SetIdentitySelector( selector ), false );

    std::unique_ptr<ListeningSocket> listener(
        fixture.network.NewListeningSocket( IP4Loopback(), 4 ) );
    // The port is kept in network order.
    std::string const port = std::to_string( ntohs( GetAddressPort( listener->Address() ) ) );
    auto accept = [&] {
        SocketAddress peer;
        StreamSocket* socket = listener->NewAcceptedConnection( peer );
        return Start( socket, peer, false, accepting );
    };

    struct Case {
        std::string serverName;
        std::string subject;
        std::string session;  // the s_client option for the session file
        bool clientCloses;
    };

    Case const cases[] = {
        { "1." + rsaRoot.substr( 0, 10 ), "CN = rsa.example", "-sess_out", true },
        { "1." + rsaRoot.substr( 0, 10 ), "CN = rsa.example", "-sess_in", false },  // resumed
        { "leaf.example", "CN = leaf.example", "-sess_out", true },  // the default identity
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.serverName );
        OpenSSLProcess client( { "s_client", "-tls1_2", "-connect", "127.0.0.1:" + port,
                                 "-servername", c.serverName, c.session, "session.pem" } );
        ASSERT_TRUE( listener->IsReceivePending( 20000 ) ) << client.ReadAll();
        std::unique_ptr<Side> server = accept();
        EXPECT_NE( std::string::npos,
                   client.ReadUntil( "Verify return code" ).find( "subject=" + c.subject ) )
            << client.ReadUntil( "Verify return code" );
        client.Write( "echo:over TLS\n" );
        EXPECT_NE( std::string::npos, client.ReadUntil( "\nover TLS" ).find( "\nover TLS" ) );
        EXPECT_EQ( c.session == "-sess_in", server->Pipe().GetConnection().IsSessionReused() );
        if ( c.clientCloses ) {
            client.CloseInput();
        } else {
            client.Write( "stop\n" );
        }
        ASSERT_TRUE( server->clear->WaitUntil( []( ClearStream& s ) { return s.ends == 1; } ) )
            << server->clear->received;
        client.ReadAll();
        EXPECT_EQ( c.clientCloses ? "echo:over TLS\n" : "echo:over TLS\nstop\n",
                   server->clear->received );
    }
}

// Pipe against pipe: large sends arrive whole, an inner failure shuts the connection down.
TEST_F( SSLPipeTest, LargeSendsAndInnerFailures ) {
    CapturedLog log;  // outlives the pump threads that log
    NetworkTest::Fixture::Pair pair = fixture.Connect( IP4Loopback() );
    std::unique_ptr<Side> server = Start( pair.server.release(), pair.peer, false );
    SocketAddress const address = pair.listener->Address();
    std::unique_ptr<Side> client = Start( pair.client.release(), address, true );
    client->Pipe().Handshake( *client->pump->GetSharedEndpoint(), 20.0, stop );

    std::string big( 200000, '\0' );
    for ( std::size_t i = 0; i < big.size(); ++i ) {
        big[i] = static_cast<char>( 'a' + i % 23 );
    }
    SSLPipeEndpoint endpoint( client->pump->GetSharedEndpoint(), client->stream->GetPipe() );
    endpoint.Send( NetworkTest::Bytes( big ) );
    ASSERT_TRUE( server->clear->WaitUntil(
        [&]( ClearStream& s ) { return s.received.size() >= big.size(); } ) );
    EXPECT_EQ( big, server->clear->received );

    endpoint.Send( NetworkTest::Bytes( "throw" ) );
    // The failure asks for the TLS shutdown: the client answers the close notify and both
    // sides end.
    ASSERT_TRUE( server->clear->WaitUntil( []( ClearStream& s ) { return s.ends == 1; } ) );
    ASSERT_TRUE( client->clear->WaitUntil( []( ClearStream& s ) { return s.ends == 1; } ) );
    EXPECT_TRUE( log.Contains( "] data callback failed: inner failure" ) ) << log.AllText();
    EXPECT_TRUE( log.Contains( "] shutting down SSL." ) );
    EXPECT_TRUE( log.Contains( "] SSL was shutdown successfully." ) );
}

// A close asked for by one side completes on both, and a session closed so resumes.
TEST_F( SSLPipeTest, PipeAgainstPipeClosesBothWaysAndResumes ) {
    std::unique_ptr<ListeningSocket> listener(
        fixture.network.NewListeningSocket( IP4Loopback(), 16 ) );
    SocketAddress const address = listener->Address();
    for ( bool const resumed : { false, true } ) {
        SCOPED_TRACE( resumed ? "resumed" : "full" );
        StreamSocket* const clientSocket = fixture.network.NewStreamSocket( address, 5.0 );
        SocketAddress peer;
        std::unique_ptr<Side> server =
            Start( listener->NewAcceptedConnection( peer ), peer, false );
        std::unique_ptr<Side> client = Start( clientSocket, address, true );
        client->Pipe().Handshake( *client->pump->GetSharedEndpoint(), 20.0, stop );
        EXPECT_EQ( resumed, client->Pipe().GetConnection().IsSessionReused() );

        SSLPipeEndpoint endpoint( client->pump->GetSharedEndpoint(), client->stream->GetPipe() );
        endpoint.Send( NetworkTest::Bytes( "stop" ) );
        ASSERT_TRUE( server->clear->WaitUntil( []( ClearStream& s ) { return s.ends == 1; } ) );
        ASSERT_TRUE( client->clear->WaitUntil( []( ClearStream& s ) { return s.ends == 1; } ) );
        store.RemoveSSLConnection( client->Pipe().GetConnection() );
    }
}

TEST_F( SSLPipeTest, HandshakeFailures ) {
    NetworkTest::Fixture::Pair pair = fixture.Connect( IP4Loopback() );
    {
        SSLPipe pipe( fixture.clock, fixture.threadModel, std::make_shared<ClearStream>(),
                      clientContext );
        NullEndpoint plain;
        try {
            pipe.Handshake( plain, 1.0, stop );
            ADD_FAILURE() << "a handshake without an engine";
        } catch ( SSLPipeNotInitialized const& error ) {
            EXPECT_STREQ( "SSLPipeNotInitialized: ", error.what() );
        }
    }

    // A peer that never answers, with a short and with no time at all.
    for ( TimeDifference const timeout : { TimeDifference( 0.2 ), TimeDifference( 0 ) } ) {
        Listener silent;
        try {
            Connect( silent.Port(), timeout );
            ADD_FAILURE() << "the handshake completed";
        } catch ( SSLHandshakeTimedOut const& error ) {
            EXPECT_STREQ( "SSLHandshakeTimedOut:  Timed out", error.what() );
        }
    }

    // A peer that closes during the handshake.
    {
        Listener closing;
        // Closes only once the client's first flight has arrived, so that flush (whose failure
        // would reach the caller directly) has succeeded.
        std::thread closer( [&] {
            int const fd = closing.Accept();
            char first;
            (void)recv( fd, &first, 1, 0 );
            close( fd );
        } );

        struct Joiner {
            std::thread& thread;

            ~Joiner() { thread.join(); }
        } const joiner{ closer };

        try {
            Connect( closing.Port() );
            ADD_FAILURE() << "the handshake completed";
        } catch ( SSLHandshakeFailed const& error ) {
            EXPECT_STREQ( "SSLHandshakeFailed:  Connection closed", error.what() );
        }
    }

    // A server whose chain the client does not trust: the engine's text.
    {
        OpenSSLProcess server( { "s_server", "-tls1_2", "-accept", "127.0.0.1:0", "-cert",
                                 "plain.pem", "-key", "other.key" } );
        int const port = std::stoi( server.ReadLineAfter( "ACCEPT 127.0.0.1:" ) );
        try {
            Connect( port );
            ADD_FAILURE() << "the handshake completed";
        } catch ( SSLHandshakeFailed const& error ) {
            EXPECT_NE(
                std::string::npos,
                std::string( error.what() ).find( "SSLHandshakeFailed:  SSLReadWriteError" ) )
                << error.what();
        }
    }
}

}  // namespace
