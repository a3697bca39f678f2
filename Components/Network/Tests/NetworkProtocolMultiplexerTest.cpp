// NetworkProtocolMultiplexerTest.cpp - routing of accepted connections by their first bytes, with
// the real TLS and symmetric-cipher recognisers, and TLS through the multiplexer on loopback.

#include "Network/NetworkProtocolMultiplexer.h"

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Foundation/Hex.h"
#include "Network/RootCertificateSSLSelector.h"
#include "Network/SymmetricCipherPipe.h"
#include "Network/Tests/LoopbackServer.h"
#include "Runtime/Posix/SignalAction.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class NullEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
};

// What one stream was given: its data deliveries and its end calls, in order ("<end>").
class LoggingStream : public StreamPump::Stream {
public:
    LoggingStream( std::string name, std::vector<std::string>& log )
        : m_name( std::move( name ) ), m_log( log ) {}

    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        m_log.push_back( m_name + ":" + ( data.empty() ? "<end>" : HexEncode( data ) ) );
        return data.empty() ? 1 : 0;
    }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

// A real recogniser whose connections go to a logging stream named after it.
class TaggedDescriptor : public ProtocolDescriptor {
public:
    TaggedDescriptor( std::shared_ptr<ProtocolDescriptor> real,
                      std::string name,
                      std::vector<std::string>& log )
        : m_real( std::move( real ) ), m_name( std::move( name ) ), m_log( log ) {}

    unsigned RequiredBytes() override { return m_real->RequiredBytes(); }

    bool HeaderMatches( Range<std::uint8_t const*> data ) override {
        return m_real->HeaderMatches( data );
    }

    std::shared_ptr<StreamPump::Stream> GetStream( std::shared_ptr<StreamPump::Stream> ) override {
        return std::make_shared<LoggingStream>( m_name, m_log );
    }

private:
    std::shared_ptr<ProtocolDescriptor> m_real;
    std::string m_name;
    std::vector<std::string>& m_log;
};

// Matches every connection whose first byte is the given one.
class FirstByteDescriptor : public ProtocolDescriptor {
public:
    explicit FirstByteDescriptor( std::uint8_t byte ) : m_byte( byte ) {}

    unsigned RequiredBytes() override { return 1; }

    bool HeaderMatches( Range<std::uint8_t const*> data ) override {
        return data.begin()[0] == m_byte;
    }

    std::shared_ptr<StreamPump::Stream> GetStream( std::shared_ptr<StreamPump::Stream> ) override {
        return nullptr;
    }

private:
    std::uint8_t m_byte;
};

class NetworkProtocolMultiplexerTest : public ::testing::Test {
protected:
    NetworkProtocolMultiplexerTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        TLSTest::InstallCryptosystem();
    }

    // A multiplexer with the TLS recogniser first and the symmetric-cipher one second, as a
    // node installs them.
    std::shared_ptr<NetworkProtocolMultiplexer> Multiplexer( bool mustFind ) {
        auto multiplexer = std::make_shared<NetworkProtocolMultiplexer>();
        multiplexer->InstallProtocolDescriptor( std::make_shared<TaggedDescriptor>(
            std::make_shared<TLSProtocolDescriptor>( TLSTest::ServerConfiguration(), fixture.clock,
                                                     fixture.threadModel ),
            "tls", log ) );
        multiplexer->InstallProtocolDescriptor( std::make_shared<TaggedDescriptor>(
            std::make_shared<SymmetricCipherProtocolDescriptor>( fixture.threadModel, Key() ),
            "cipher", log ) );
        if ( mustFind ) {
            multiplexer->SetMustFindMatchingProtocol();
        }
        return multiplexer;
    }

    static SymmetricKey Key() {
        Bytes const key( 32, 7 );
        return SymmetricKey( AllAsArray( key ) );
    }

    NetworkTest::Fixture fixture;
    std::vector<std::string> log;
    NullEndpoint endpoint;
};

Bytes Unhex( std::string const& hex ) {
    Bytes bytes;
    for ( std::size_t i = 0; i + 1 < hex.size(); i += 2 ) {
        bytes.push_back(
            static_cast<std::uint8_t>( std::stoi( hex.substr( i, 2 ), nullptr, 16 ) ) );
    }
    return bytes;
}

TEST_F( NetworkProtocolMultiplexerTest, FirstBytesChooseTheStream ) {
    struct Case {
        char const* name;
        bool mustFind;
        // Hexadecimal chunks; "" is the end of the connection.
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    } const cases[] = {
        { "TLS 1.0 record", false, { "16030100", "aa" }, { "tls:16030100", "tls:aa" } },
        { "TLS 1.2 record", false, { "160303" }, { "tls:160303" } },
        // Two bytes cannot decide TLS; the cipher recogniser has said no already.
        { "header split", false, { "1603", "0105" }, { "tls:16030105" } },
        { "TLS 1.3 record version", false, { "16030400" }, { "default:16030400" } },
        { "SSL 3.0 record version", false, { "16030000" }, { "default:16030000" } },
        { "cipher pipe", false, { "fffc0001" }, { "cipher:fffc0001" } },
        // Two bytes decide for the cipher recogniser only; the third decides for the default.
        { "plain framing",
          false,
          { "0005", "68656c6c6f", "0000", "" },
          { "default:000568656c6c6f", "default:0000", "default:<end>" } },
        { "closed at once", false, { "" }, { "default:<end>" } },
        // Undecided bytes reach the default stream as data before the end.
        { "closed undecided", false, { "16", "" }, { "default:16", "default:<end>" } },
        { "closed undecided, required match", true, { "1603", "" }, {} },
        { "closed at once, required match", true, { "" }, {} },
        { "required match found", true, { "fffc" }, { "cipher:fffc" } },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        log.clear();
        auto const multiplexer = Multiplexer( c.mustFind );
        std::shared_ptr<StreamPump::Stream> const instance =
            multiplexer->NewStreamFilter( std::make_shared<LoggingStream>( "default", log ) );
        for ( std::string const& chunk : c.chunks ) {
            Bytes const bytes = Unhex( chunk );
            int const result = instance->Receive( AllAsArray( bytes ), endpoint, nullptr );
            EXPECT_EQ( chunk.empty() ? 1 : 0, result ) << chunk;
        }
        EXPECT_EQ( c.expected, log );
    }
}

TEST_F( NetworkProtocolMultiplexerTest, UnrecognisedBytesWithARequiredMatchEndTheConnection ) {
    CapturedLog captured;
    auto const multiplexer = Multiplexer( true );
    std::shared_ptr<StreamPump::Stream> const instance =
        multiplexer->NewStreamFilter( std::make_shared<LoggingStream>( "default", log ) );
    Bytes const bytes = Unhex( "0005" );
    // The cipher recogniser can decide on two bytes, TLS cannot yet.
    EXPECT_EQ( 0, instance->Receive( AllAsArray( bytes ), endpoint, nullptr ) );
    EXPECT_THROW( instance->Receive( AllAsArray( bytes ), endpoint, nullptr ),
                  NetworkProtocolMultiplexerUnidentifiedProtocol );
    EXPECT_TRUE( log.empty() );
    EXPECT_TRUE(
        captured.Contains( "MultiplexerInstance::ReadIdentifierBytes: no protocol identifier" ) );
}

TEST_F( NetworkProtocolMultiplexerTest, ConfigurationIsCopiedIntoEachFilter ) {
    NetworkProtocolMultiplexer multiplexer;
    EXPECT_FALSE( multiplexer.HasProtocolDescriptor( typeid( FirstByteDescriptor ) ) );
    std::shared_ptr<StreamPump::Stream> const early =
        multiplexer.NewStreamFilter( std::make_shared<LoggingStream>( "early", log ) );
    multiplexer.InstallProtocolDescriptor( std::make_shared<FirstByteDescriptor>( 'x' ) );
    multiplexer.SetMustFindMatchingProtocol();
    EXPECT_TRUE( multiplexer.HasProtocolDescriptor( typeid( FirstByteDescriptor ) ) );
    EXPECT_FALSE( multiplexer.HasProtocolDescriptor( typeid( TLSProtocolDescriptor ) ) );

    // The early filter has no descriptor and no required match: the default stream from the
    // first byte on.
    Bytes const x = Unhex( "78" );
    early->Receive( AllAsArray( x ), endpoint, nullptr );
    EXPECT_EQ( std::vector<std::string>{ "early:78" }, log );

    // A descriptor that is missing is a failed check.
    multiplexer.InstallProtocolDescriptor( nullptr );
    std::shared_ptr<StreamPump::Stream> const late =
        multiplexer.NewStreamFilter( std::make_shared<LoggingStream>( "late", log ) );
    EXPECT_ASSERTION_FAILURE( late->Receive( AllAsArray( x ), endpoint, nullptr ), "protocol" );
}

TEST_F( NetworkProtocolMultiplexerTest, LaterMatchWins ) {
    NetworkProtocolMultiplexer multiplexer;
    auto const first = std::make_shared<TaggedDescriptor>(
        std::make_shared<FirstByteDescriptor>( 'x' ), "first", log );
    auto const second = std::make_shared<TaggedDescriptor>(
        std::make_shared<FirstByteDescriptor>( 'x' ), "second", log );
    multiplexer.InstallProtocolDescriptor( first );
    multiplexer.InstallProtocolDescriptor( second );
    std::shared_ptr<StreamPump::Stream> const instance =
        multiplexer.NewStreamFilter( std::make_shared<LoggingStream>( "default", log ) );
    Bytes const x = Unhex( "78" );
    instance->Receive( AllAsArray( x ), endpoint, nullptr );
    EXPECT_EQ( std::vector<std::string>{ "second:78" }, log );
}

Owned<OpenSSLCertificateChain*> ChainOf( std::vector<std::string> const& names ) {
    OpenSSLCertificateStackBuilder builder;
    for ( std::string const& name : names ) {
        builder.PushBack( *TLSTest::LoadCertificate( name ) );
    }
    return builder.BuildChain();
}

// The server name a client sends to announce the one root key it trusts.
std::string AnnouncedRoot( std::string const& certificate ) {
    PublicKeyStore store;
    store.AddKey( TLSTest::LoadCertificate( certificate )->GetPublicKey() );
    return RootCertificateSSLSelector::SerializeKeyFingerprints( store );
}

// One listening port, several protocols: openssl s_client reaches the clear stream through TLS
// and gets the identity whose root its server name announces; plain bytes are refused because
// a match is required.
TEST_F( NetworkProtocolMultiplexerTest, TLSClientsAnnounceTheirRootsOnASharedPort ) {
    // Outlives the server, whose pump threads log.
    CapturedLog captured;
    auto const selector = std::make_shared<RootCertificateSSLSelector>();
    selector->AddIdentity( *TLSTest::LoadKey( "leaf.key" ),
                           *ChainOf( { "leaf.pem", "intermediate.pem", "root.pem" } ) );
    selector->AddIdentity( *TLSTest::LoadKey( "rsa.key" ), *ChainOf( { "rsa.pem" } ) );
    SSLContextConfiguration configuration;
    configuration.SetIdentitySelector( selector ).SetCipherSuite( kKorvelInternalSSLCipherSuite );
    auto const multiplexer = std::make_shared<NetworkProtocolMultiplexer>();
    multiplexer->InstallProtocolDescriptor( std::make_shared<TLSProtocolDescriptor>(
        configuration, fixture.clock, fixture.threadModel ) );
    multiplexer->SetMustFindMatchingProtocol();
    NetworkTest::LoopbackServer server( fixture, multiplexer );
    std::string const port = std::to_string( server.Port() );

    struct Case {
        char const* root;
        char const* subject;
    } const cases[] = {
        { "rsa.pem", "CN = rsa.example" },
        { "root.pem", "CN = leaf.example" },
    };

    for ( std::size_t i = 0; i < std::size( cases ); ++i ) {
        SCOPED_TRACE( cases[i].root );
        TLSTest::OpenSSLProcess client( { "s_client", "-tls1_2", "-connect", "127.0.0.1:" + port,
                                          "-servername", AnnouncedRoot( cases[i].root ) } );
        std::string const said = client.ReadUntil( "Verify return code" );
        EXPECT_NE( std::string::npos, said.find( cases[i].subject ) ) << said;
        client.Write( "echo:over TLS\n" );
        std::shared_ptr<NetworkTest::RecordingStream> const stream = server.Stream( i );
        ASSERT_TRUE( stream );
        ASSERT_TRUE( stream->WaitForText( "over TLS" ) );
        EXPECT_TRUE( stream->UsingTLS() );
        client.ReadUntil( "over TLS\n" );
    }
    EXPECT_TRUE(
        captured.Contains( "TLSProtocolDescriptor::GetStream: Identified TLS connection" ) );

    // Without a required match plain bytes would reach the stream; with it they end the
    // connection unseen.
    std::unique_ptr<StreamSocket> plain( fixture.network.NewStreamSocket( server.Address(), 5.0 ) );
    plain->Send( NetworkTest::Bytes( "plain" ) );
    EXPECT_EQ( "", NetworkTest::Fixture::ReceiveText( *plain, 1 ) );
    std::shared_ptr<NetworkTest::RecordingStream> const third = server.Stream( 2 );
    ASSERT_TRUE( third );
    EXPECT_EQ( "", third->Received() );
}

}  // namespace
