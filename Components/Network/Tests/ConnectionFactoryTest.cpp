// ConnectionFactoryTest.cpp - outgoing connections in every mode against real listeners on
// 127.0.0.1, the fall-back from TLS with its back-off, and session resumption.

#include "Network/ConnectionFactory.h"

#include <signal.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "Cryptosystem/SSLConnection.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Logging/ActivityCounters.h"
#include "Network/NetworkProtocolMultiplexer.h"
#include "Network/SSLPipe.h"
#include "Network/StreamAdapters.h"
#include "Network/SymmetricCipherPipe.h"
#include "Network/Tests/LoopbackServer.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using NetworkTest::Bytes;
using NetworkTest::RecordingStream;

// The system's clocks with a monotonic offset the test moves forward.
class OffsetClock : public Clock {
public:
    AbsoluteTime Now() const override { return m_clock.Now(); }

    MonotonicTime NowMonotonic() const override {
        return m_clock.NowMonotonic() + TimeDifference( m_offset.load() );
    }

    void SleepFor( TimeDifference d ) const override { m_clock.SleepFor( d ); }

    void Advance( TimeDifference d ) { m_offset = m_offset.load() + d.Seconds(); }

private:
    CStandardClock m_clock;
    std::atomic<double> m_offset{ 0 };
};

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

// Hangs up on a TLS client hello, as a node's plain datagram reader does.
class TLSRefusingDescriptor : public ProtocolDescriptor {
public:
    unsigned RequiredBytes() override { return 3; }

    bool HeaderMatches( Range<std::uint8_t const*> data ) override {
        return TLSProtocolDescriptor::MatchesTLSHeader( data );
    }

    std::shared_ptr<StreamPump::Stream> GetStream( std::shared_ptr<StreamPump::Stream> ) override {
        return std::make_shared<HangupStreamer>();
    }
};

SymmetricKey Key() {
    std::vector<std::uint8_t> const key( 32, 9 );
    return SymmetricKey( AllAsArray( key ) );
}

class ConnectionFactoryTest : public ::testing::Test {
protected:
    ConnectionFactoryTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        TLSTest::InstallCryptosystem();
    }

    // A node's listener: TLS and the symmetric-cipher pipe recognised, plain bytes to the
    // default stream.
    std::unique_ptr<NetworkTest::LoopbackServer> NodeServer() {
        auto multiplexer = std::make_shared<NetworkProtocolMultiplexer>();
        multiplexer->InstallProtocolDescriptor( std::make_shared<TLSProtocolDescriptor>(
            TLSTest::ServerConfiguration().SetCipherSuite( kKorvelInternalSSLCipherSuite ), clock,
            fixture.threadModel ) );
        multiplexer->InstallProtocolDescriptor(
            std::make_shared<SymmetricCipherProtocolDescriptor>( fixture.threadModel, Key() ) );
        return std::make_unique<NetworkTest::LoopbackServer>( fixture, multiplexer );
    }

    // A listener that speaks plain framing only.
    std::unique_ptr<NetworkTest::LoopbackServer> PlainServer() {
        auto multiplexer = std::make_shared<NetworkProtocolMultiplexer>();
        multiplexer->InstallProtocolDescriptor( std::make_shared<TLSRefusingDescriptor>() );
        return std::make_unique<NetworkTest::LoopbackServer>( fixture, multiplexer );
    }

    Owned<ConnectionFactory::Connection*, DisposeByDeleting> Connect(
        SocketAddress const& address, std::shared_ptr<RecordingStream> receiver ) {
        return factory.Connect( address, std::move( receiver ), 5.0, 60.0 );
    }

    ConnectionFactory::History History( SocketAddress const& address ) {
        Potential<ConnectionFactory::History> const history =
            factory.GetHistoryForTesting( address );
        EXPECT_TRUE( history.Exists() );
        return history.Exists() ? history.Get() : ConnectionFactory::History();
    }

    // Declared first: pump threads of the servers log until they are gone.
    CapturedLog log;
    NetworkTest::Fixture fixture;
    OffsetClock clock;
    NeverStopped stop;
    ConnectionFactory factory{ fixture.network, clock, fixture.threadModel, stop };
};

TEST_F( ConnectionFactoryTest, ModeTexts ) {
    struct Case {
        unsigned mode;
        char const* text;
    } const cases[] = {
        { 0, "PLAIN" },        { 1, "TLS REQUIRED" },
        { 2, "TLS OPTIONAL" }, { 3, "SYMMETRIC ENCRYPTION" },
        { 4, "UNKNOWN" },
    };

    for ( Case const& c : cases ) {
        EXPECT_EQ( c.text, ConnectionModeToString( static_cast<ConnectionModes::Mode>( c.mode ) ) );
    }
    ConnectionModes::Mode const fallback = ConnectionModes::kTLSOptional;
    EXPECT_EQ( fallback, GetTLSConnectionMode( Potential<unsigned>(), fallback ) );
    // A configured 3 never selects the symmetric-cipher mode here.
    EXPECT_EQ( fallback, GetTLSConnectionMode( 3u, fallback ) );
    for ( unsigned mode : { 0u, 1u, 2u } ) {
        EXPECT_EQ( mode, static_cast<unsigned>( GetTLSConnectionMode( mode, fallback ) ) );
    }
}

TEST_F( ConnectionFactoryTest, EveryModeCarriesClearBytesBothWays ) {
    std::unique_ptr<NetworkTest::LoopbackServer> const server = NodeServer();

    struct Case {
        ConnectionModes::Mode mode;
        bool tls;
    } const cases[] = {
        { ConnectionModes::kPlain, false },
        { ConnectionModes::kTLSRequired, true },
        { ConnectionModes::kTLSOptional, true },
        { ConnectionModes::kSymmetricCipher, false },
    };

    std::size_t accepted = 0;
    for ( Case const& c : cases ) {
        SCOPED_TRACE( ConnectionModeToString( c.mode ) );
        if ( c.mode == ConnectionModes::kSymmetricCipher ) {
            factory.EnableSymmetricCipher( Key() );
        } else if ( c.mode == ConnectionModes::kPlain ) {
            factory.ResetToPlain();
        } else {
            factory.EnableTLS( TLSTest::ClientConfiguration(), c.mode );
        }
        EXPECT_EQ( c.mode, factory.GetConnectionMode() );

        auto const receiver = std::make_shared<RecordingStream>();
        Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection =
            Connect( server->Address(), receiver );
        EXPECT_EQ( c.tls, connection->IsUsingTLS() );
        EXPECT_EQ( c.tls, connection->GetEndpoint().IsUsingTLS() );
        EXPECT_NE( 0, GetIP6PortAddress( connection->GetLocalAddress() ).Port() );
        connection->GetEndpoint().Send( Bytes( "echo:reply" ) );

        std::shared_ptr<RecordingStream> const far = server->Stream( accepted++ );
        ASSERT_TRUE( far );
        ASSERT_TRUE( far->WaitForText( "echo:reply" ) );
        EXPECT_EQ( "echo:reply", far->Received() );
        EXPECT_EQ( c.tls, far->UsingTLS() );
        ASSERT_TRUE( receiver->WaitForText( "reply" ) );
        EXPECT_EQ( "reply", receiver->Received() );
        if ( !c.tls ) {
            EXPECT_ASSERTION_FAILURE( connection->GetSSLPipe(), "sslStream != nullptr" );
            EXPECT_ASSERTION_FAILURE( connection->Handshake( 1.0, stop ),
                                      "sslEndpoint != nullptr" );
        }
        connection.Reset();
        EXPECT_TRUE( far->WaitForEnd() );
    }
    // The optional mode succeeded: the address's history holds no failure.
    ConnectionFactory::History const history = History( server->Address() );
    EXPECT_EQ( 0u, history.failureCount );
    EXPECT_EQ( 1.0, history.backoffInterval.Seconds() );
}

// Against openssl s_server, which answers a close notify as the session cache needs.
TEST_F( ConnectionFactoryTest, SecondTLSConnectionResumesTheStoredSession ) {
    TLSTest::OpenSSLProcess server( { "s_server", "-tls1_2", "-accept", "127.0.0.1:0", "-cert",
                                      "leaf.pem", "-key", "leaf.key", "-cert_chain",
                                      "intermediate.pem" } );
    SocketAddress const address = NetworkTest::IP4Loopback(
        static_cast<unsigned short>( std::stoi( server.ReadLineAfter( "ACCEPT 127.0.0.1:" ) ) ) );
    factory.EnableTLS( TLSTest::ClientConfiguration(), ConnectionModes::kTLSRequired );
    for ( bool const resumed : { false, true } ) {
        SCOPED_TRACE( resumed ? "resumed" : "full" );
        log.Clear();
        auto const receiver = std::make_shared<RecordingStream>();
        Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection =
            Connect( address, receiver );
        EXPECT_EQ( resumed, connection->GetSSLPipe().GetConnection().IsSessionReused() );
        EXPECT_NE( nullptr, connection->GetSSLPipe().GetPeerCertificate().Get() );
        EXPECT_TRUE(
            log.Contains( ( resumed ? "ConnectionFactory: Found session for address: "
                                    : "ConnectionFactory: No session found for address: " ) +
                          address.ToString() ) );
        connection->GetEndpoint().Send( Bytes( "hello\n" ) );
        server.ReadUntil( "hello" );
        // The receiver ends the connection on "bye"; the server answers the close notify.
        server.Write( "bye\n" );
        ASSERT_TRUE( receiver->WaitForEnd() );
        EXPECT_EQ( "bye\n", receiver->Received() );
    }
}

TEST_F( ConnectionFactoryTest, RequiredTLSFailsAgainstAPlainListener ) {
    std::unique_ptr<NetworkTest::LoopbackServer> const server = PlainServer();
    factory.EnableTLS( TLSTest::ClientConfiguration(), ConnectionModes::kTLSRequired );
    auto const receiver = std::make_shared<RecordingStream>();
    EXPECT_THROW( Connect( server->Address(), receiver ), SSLHandshakeFailed );
    EXPECT_FALSE( factory.GetHistoryForTesting( server->Address() ).Exists() );
    EXPECT_EQ( "", receiver->Received() );
}

TEST_F( ConnectionFactoryTest, UnreachableAddressFailsInEveryModeWithoutHistory ) {
    SocketAddress closed;
    {
        std::unique_ptr<ListeningSocket> listener(
            fixture.network.NewListeningSocket( NetworkTest::IP4Loopback(), 1 ) );
        closed = listener->Address();
    }
    factory.EnableTLS( TLSTest::ClientConfiguration(), ConnectionModes::kTLSOptional );
    EXPECT_ANY_THROW( Connect( closed, std::make_shared<RecordingStream>() ) );
    EXPECT_FALSE( factory.GetHistoryForTesting( closed ).Exists() );
    EXPECT_TRUE( log.Contains( "Failed to connect: " ) );
}

// Optional TLS against a listener that only speaks plain: three TLS attempts, then plain
// connections, each logged as a warning with the address and counted, and one TLS attempt per
// doubling back-off period, never longer than the maximum.
TEST_F( ConnectionFactoryTest, OptionalTLSFallsBackToPlainWithBackOff ) {
    std::unique_ptr<NetworkTest::LoopbackServer> const server = PlainServer();
    SocketAddress const address = server->Address();
    std::string const warning =
        "ConnectionFactory: Connecting to " + address.ToString() + " without TLS";
    factory.EnableTLS( TLSTest::ClientConfiguration(), ConnectionModes::kTLSOptional );
    std::uint32_t const fallbacks = TheActivityCounters().Get( ActivityCounters::TLSFallbacks );

    // Returns the plain connection after checking that it works.
    auto connectPlainly = [&]( std::size_t expectedAccepted ) {
        auto const receiver = std::make_shared<RecordingStream>();
        Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection =
            Connect( address, receiver );
        EXPECT_FALSE( connection->IsUsingTLS() );
        connection->GetEndpoint().Send( Bytes( "echo:plain" ) );
        EXPECT_TRUE( receiver->WaitForText( "plain" ) );
        EXPECT_EQ( expectedAccepted, server->Accepted() );
        return connection;
    };

    connectPlainly( 4 );
    EXPECT_EQ( 3u, History( address ).failureCount );
    EXPECT_EQ( 4.0, History( address ).backoffInterval.Seconds() );
    std::vector<CapturedStatement> const statements = log.Statements();
    int attempts = 0;
    for ( CapturedStatement const& statement : statements ) {
        if ( statement.text.find( "Failed to connect using TLS to " + address.ToString() ) !=
             std::string::npos ) {
            ++attempts;
            bool const last = attempts == 3;
            EXPECT_EQ( last ? 0u : 20u, statement.level ) << statement.text;
            EXPECT_EQ( last, statement.text.find( ", falling back to plain connection: " ) !=
                                 std::string::npos )
                << statement.text;
        }
        if ( statement.text.find( warning ) != std::string::npos ) {
            EXPECT_EQ( 10u, statement.level );
        }
    }
    EXPECT_EQ( 3, attempts );
    EXPECT_TRUE( log.Contains( warning ) );
    EXPECT_EQ( fallbacks + 1, TheActivityCounters().Get( ActivityCounters::TLSFallbacks ) );

    // Within the back-off period: plain at once, and again logged and counted.
    log.Clear();
    clock.Advance( 3.5 );
    connectPlainly( 5 );
    EXPECT_TRUE( log.Contains( warning ) );
    EXPECT_FALSE( log.Contains( "Failed to connect using TLS to " ) );
    EXPECT_EQ( fallbacks + 2, TheActivityCounters().Get( ActivityCounters::TLSFallbacks ) );

    // Each period that passes buys one more TLS attempt; the period doubles up to 3600 s.
    std::size_t accepted = 5;
    for ( unsigned failures = 4; failures <= 13; ++failures ) {
        SCOPED_TRACE( failures );
        clock.Advance( History( address ).backoffInterval );
        accepted += 2;
        connectPlainly( accepted );
        EXPECT_EQ( failures, History( address ).failureCount );
        EXPECT_EQ( failures == 13 ? 3600.0 : double( 1u << ( failures - 1 ) ),
                   History( address ).backoffInterval.Seconds() );
    }
}

// After a success the back-off starts from the configured interval again.
TEST_F( ConnectionFactoryTest, SuccessResetsTheHistory ) {
    std::unique_ptr<NetworkTest::LoopbackServer> const plain = PlainServer();
    std::unique_ptr<NetworkTest::LoopbackServer> const node = NodeServer();
    factory.EnableTLS( TLSTest::ClientConfiguration(), ConnectionModes::kTLSOptional );
    factory.SetTLSMinAttemptCount( 1 );
    factory.SetTLSBackoffInterval( 2.0 );
    factory.SetTLSMaxBackoffInterval( 5.0 );
    Connect( plain->Address(), std::make_shared<RecordingStream>() );
    EXPECT_EQ( 2.0, History( plain->Address() ).backoffInterval.Seconds() );
    // The accepting thread may not have recorded the plain retry yet: wait for it.
    EXPECT_NE( nullptr, plain->Stream( 1 ) );
    EXPECT_EQ( 2u, plain->Accepted() );

    Connect( node->Address(), std::make_shared<RecordingStream>() );
    ConnectionFactory::History const success = History( node->Address() );
    EXPECT_EQ( 0u, success.failureCount );
    EXPECT_EQ( 2.0, success.backoffInterval.Seconds() );
    EXPECT_NE( 0.0, success.lastSuccess.Seconds() );
    EXPECT_EQ( 0.0, success.lastFailure.Seconds() );
}

}  // namespace
