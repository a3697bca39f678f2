// ProtocolNetworkConfigTest.cpp - connection modes from local and server-pushed settings, the
// incoming multiplexer per role, and the reporting TLS identity with its re-issued certificate.

#include "Topology/ProtocolNetworkConfig.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config/ClientSettings.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/KeyLoader.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/PKIPermissions.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/TempFiles.h"
#include "Foundation/UnixFileSink.h"
#include "Network/MessageEndpoint.h"
#include "Network/NetworkProtocolMultiplexer.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Network/SymmetricCipherPipe.h"
#include "Protobuf/Crypto.pb.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace {

Owned<PrivateKey*> NewKey() {
    Owned<KeyBuilder*> builder( KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
    builder->SetEllipticCurve( Crypto::PRIME256V1 );
    return Owned<PrivateKey*>( builder->Generate().Release() );
}

struct ProtocolNetworkConfigTest : ::testing::Test {
    static void SetUpTestSuite() { CryptoTest::InstallCryptosystemWithSystemIdentifiers(); }

    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ) };
    Posix::Network network{ threadModel, clock };
    ManualStopInterface stop;
    MockAppConfig settings;
    ScopedTempDir folder;
    NetworkConfig model{ clock, network, threadModel, folder.GetPath().string(),
                         Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 52311 ) };
    ConnectionFactories factories{ network, clock, threadModel, stop };
    Owned<PrivateKey*> rootKey = NewKey();
    Owned<PublicKey*> rootPublic{ rootKey->NewPublicKey() };
    ProtocolNetworkConfig config{ clock, threadModel, settings, folder.GetPath().string(),
                                  *rootPublic };

    void Push( std::map<std::string, unsigned> const& values ) {
        ClientSettings pushed;
        for ( auto const& [name, value] : values ) {
            pushed.SetSetting( name, value, false );
        }
        model.SetServerSettings( pushed );
    }
};

TEST_F( ProtocolNetworkConfigTest, ModesFollowLocalSettingsOverServerPushedCopies ) {
    struct Case {
        std::map<std::string, unsigned> local;
        ConnectionModes::Mode peer;
        ConnectionModes::Mode server;
    };

    Case const cases[] = {
        { {}, ConnectionModes::kPlain, ConnectionModes::kPlain },
        { { { "Server_SymmetricEncryptionEnabledToPeer", 1 } },
          ConnectionModes::kSymmetricCipher,
          ConnectionModes::kPlain },
        { { { "Server_SymmetricEncryptionEnabledToPeer", 1 },
            { "SymmetricEncryptionEnabledToPeer", 0 } },
          ConnectionModes::kPlain,
          ConnectionModes::kPlain },
        { { { "ReportingTLSMode", 2 } }, ConnectionModes::kPlain, ConnectionModes::kTLSOptional },
        { { { "ReportingTLSMode", 5 } }, ConnectionModes::kPlain, ConnectionModes::kPlain },
        { { { "Server_ReportingTLSMode", 1 } },
          ConnectionModes::kPlain,
          ConnectionModes::kTLSRequired },
        { { { "Server_ReportingTLSMode", 1 }, { "ReportingTLSMode", 0 } },
          ConnectionModes::kPlain,
          ConnectionModes::kPlain },
        { { { "SymmetricEncryptionEnabledToServer", 1 }, { "ReportingTLSMode", 1 } },
          ConnectionModes::kPlain,
          ConnectionModes::kSymmetricCipher },
    };
    for ( Case const& c : cases ) {
        MockAppConfig local;
        for ( auto const& [key, value] : c.local ) {
            local.SetNumeric( key, value );
        }
        ProtocolNetworkConfig subject( clock, threadModel, local, "/nonexistent", *rootPublic );
        ConnectionFactories made( network, clock, threadModel, stop );
        subject.ConfigureConnections( made );
        std::string const what = ::testing::PrintToString( c.local );
        EXPECT_EQ( made.Peer().GetConnectionMode(), c.peer ) << what;
        EXPECT_EQ( made.Server().GetConnectionMode(), c.server ) << what;
    }
}

TEST_F( ProtocolNetworkConfigTest, ServerUpdateStoresPushedValuesAndReconfiguresOnlyChangedModes ) {
    config.ConfigureConnections( factories );
    settings.SetNumeric( "Server_OptionalTLSMinAttemptCount", 7 );

    Push( { { "SymmetricEncryptionEnabledToPeer", 1 }, { "ReportingTLSMode", 2 } } );
    {
        CapturedLog log;
        config.UpdateSettingsFromServer( model, factories );
        EXPECT_TRUE(
            log.Contains( "Changing mode for outgoing server connections: TLS OPTIONAL" ) );
        EXPECT_TRUE(
            log.Contains( "Changing mode for outgoing peer connections: SYMMETRIC ENCRYPTION" ) );
    }
    EXPECT_EQ( settings.GetNumeric( "Server_SymmetricEncryptionEnabledToPeer" ).Get(), 1u );
    EXPECT_EQ( settings.GetNumeric( "Server_ReportingTLSMode" ).Get(), 2u );
    // A name the server no longer pushes loses its stored copy.
    EXPECT_FALSE( settings.GetNumeric( "Server_OptionalTLSMinAttemptCount" ).Exists() );
    EXPECT_EQ( factories.Peer().GetConnectionMode(), ConnectionModes::kSymmetricCipher );
    EXPECT_EQ( factories.Server().GetConnectionMode(), ConnectionModes::kTLSOptional );

    CapturedLog log;
    config.UpdateSettingsFromServer( model, factories );
    EXPECT_FALSE( log.Contains( "Changing mode" ) );
}

// Bytes that are neither a TLS record nor a cipher envelope: a plain datagram frame.
int FeedPlain( NetworkProtocolMultiplexer& multiplexer ) {
    struct Sink : StreamPump::Stream {
        int Receive( Range<std::uint8_t const*>, MessageEndpoint&, StopInterface* ) override {
            return 0;
        }
    };

    struct NoEndpoint : MessageEndpoint {
        void Send( Range<std::uint8_t const*> ) override {}

        void Shutdown() override {}

        std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
    };

    std::shared_ptr<StreamPump::Stream> stream =
        multiplexer.NewStreamFilter( std::make_shared<Sink>() );
    std::vector<std::uint8_t> const frame = { 0, 4, 1, 2, 3, 4 };
    NoEndpoint endpoint;
    return stream->Receive( AllAsArray( frame ), endpoint, nullptr );
}

TEST_F( ProtocolNetworkConfigTest, AgentMultiplexerOffersSymmetricEncryptionButNeverTLS ) {
    settings.SetBool( ProtocolNetworkConfig::Settings::kTLSMultiplex, true );
    std::shared_ptr<NetworkProtocolMultiplexer> const multiplexer =
        config.CreateNetworkMultiplexerForClient( model );
    ASSERT_TRUE( multiplexer );
    EXPECT_TRUE(
        multiplexer->HasProtocolDescriptor( typeid( SymmetricCipherProtocolDescriptor ) ) );
    EXPECT_FALSE( multiplexer->HasProtocolDescriptor( typeid( TLSProtocolDescriptor ) ) );
    EXPECT_EQ( FeedPlain( *multiplexer ), 0 );

    settings.SetNumeric( ProtocolNetworkConfig::Settings::kSymmetricEncryptionMultiplex, 0 );
    EXPECT_FALSE( config.CreateNetworkMultiplexerForClient( model ) );
}

TEST_F( ProtocolNetworkConfigTest, RequiredEncryptionWithoutAnyRefusesPlainConnections ) {
    settings.SetNumeric( ProtocolNetworkConfig::Settings::kSymmetricEncryptionMultiplex, 0 );
    // The requirement may come from the server's pushed settings.
    Push( { { ProtocolNetworkConfig::Settings::kRequireIncomingEncryption, 1 } } );
    CapturedLog log;
    std::shared_ptr<NetworkProtocolMultiplexer> const multiplexer =
        config.CreateNetworkMultiplexerForClient( model );
    EXPECT_TRUE(
        log.Contains( "RequireIncomingEncryption is set but no encryption is enabled. "
                      "Refusing non-encrypted communication." ) );
    ASSERT_TRUE( multiplexer );
    EXPECT_THROW( FeedPlain( *multiplexer ), NetworkProtocolMultiplexerUnidentifiedProtocol );
}

struct ReportingIdentityTest : ProtocolNetworkConfigTest {
    std::string keyPath = ( folder.GetPath() / "reporting.key" ).string();
    std::string certPath = ( folder.GetPath() / "reporting.crt" ).string();
    KeyLoader loader{ threadModel, folder.GetPath().string() };

    // The reporting key and a certificate for it under some other root.
    void WriteKeyAndForeignCertificate() {
        Owned<PrivateKey*> const key = NewKey();
        {
            UnixFileSink sink( keyPath, UnixFileSink::Create );
            key->WritePEM( sink, Range<std::uint8_t const*>() );
            sink.End();
        }
        Owned<PrivateKey*> const otherRoot = NewKey();
        Owned<PublicKey*> const publicKey( key->NewPublicKey() );
        Owned<CertificateChain*> const chain =
            IssueTLS314CertificateInternal( *otherRoot, *publicKey );
        UnixFileSink sink( certPath, UnixFileSink::Create );
        chain->WritePEM( sink );
        sink.End();
        settings.SetString( "ReportingTLSKeyPath", keyPath );
    }
};

TEST_F( ReportingIdentityTest, NoKeyMeansNoIdentity ) {
    EXPECT_FALSE( config.LoadTLSServerIdentity( loader ) );
    EXPECT_FALSE( config.HasTLSServerIdentity() );
}

TEST_F( ReportingIdentityTest, ForeignCertificateIsFatalWithoutTheRootKey ) {
    WriteKeyAndForeignCertificate();
    try {
        config.LoadTLSServerIdentity( loader );
        FAIL() << "no exception";
    } catch ( DetailedException const& e ) {
        EXPECT_STREQ( e.what(),
                      "Fatal error: Reporting TLS Certificate does not match korvel public key. "
                      "Please request a new certificate" );
    }
}

TEST_F( ReportingIdentityTest, ForeignCertificateIsReissuedWithTheRootKeyAndTLSIsOffered ) {
    WriteKeyAndForeignCertificate();
    config.SetKorvelRootKey( *rootKey );
    ASSERT_TRUE( config.LoadTLSServerIdentity( loader ) );
    EXPECT_TRUE( config.HasTLSServerIdentity() );

    // The new certificate on disk now matches the root, so a second load takes it as it is.
    ProtocolNetworkConfig again( clock, threadModel, settings, folder.GetPath().string(),
                                 *rootPublic );
    EXPECT_TRUE( again.LoadTLSServerIdentity( loader ) );
    std::size_t files = 0;
    for ( auto const& entry : boost::filesystem::directory_iterator( folder.GetPath() ) ) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ( files, 3u ) << "key, certificate and the backup of the old certificate";

    std::shared_ptr<NetworkProtocolMultiplexer> const multiplexer =
        config.CreateNetworkMultiplexerForServer();
    ASSERT_TRUE( multiplexer );
    EXPECT_TRUE( multiplexer->HasProtocolDescriptor( typeid( TLSProtocolDescriptor ) ) );
    EXPECT_TRUE(
        multiplexer->HasProtocolDescriptor( typeid( SymmetricCipherProtocolDescriptor ) ) );
}

}  // namespace
