// ProtocolNetworkConfig.cpp - how a process protects its connections: the modes of its outgoing
// connection factories, its incoming protocol multiplexer and the reporting TLS identity.

#include "Topology/ProtocolNetworkConfig.h"

#include <limits>

#include "Config/AppConfig.h"
#include "Config/KeyLoaderSettings.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/KeyLoader.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/PKIPermissions.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Cryptosystem/SSLIdentity.h"
#include "Cryptosystem/SymmetricKey.h"
#include "Foundation/Exceptions.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/LogStream.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/UnixFileSource.h"
#include "Network/CertificateValidators.h"
#include "Network/NetworkProtocolMultiplexer.h"
#include "Network/SymmetricCipherPipe.h"
#include "Runtime/Cryptosystem.h"
#include "Topology/NetworkConfig.h"

namespace {

constexpr unsigned kNoPushedValue = std::numeric_limits<unsigned>::max();

char const* const kServerPushedNames[] = {
    "ReportingTLSMode",
    "OptionalTLSMinAttemptCount",
    "OptionalTLSBackoffIntervalSeconds",
    "OptionalTLSMaxBackoffSeconds",
    "SymmetricEncryptionEnabledToPeer",
    "SymmetricEncryptionEnabledToServer",
};

}  // namespace

ProtocolNetworkConfig::ProtocolNetworkConfig( Clock& clock,
                                              ThreadModel& threadModel,
                                              AppConfig& config,
                                              std::string const& folder,
                                              PublicKey const& rootPublicKey )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_config( config ),
      m_folder( folder ),
      m_rootPublicKey( rootPublicKey.NewClone() ) {}

ProtocolNetworkConfig::~ProtocolNetworkConfig() = default;

void ProtocolNetworkConfig::SetKorvelRootKey( PrivateKey const& key ) {
    m_rootPrivateKey = Owned<PrivateKey*, DisposeByDeleting>( key.NewClone() );
}

void ProtocolNetworkConfig::SetTLSServerIdentity( SSLIdentity const& identity ) {
    m_tlsServerIdentity = Owned<SSLIdentity*, DisposeByDeleting>( identity.NewClone() );
}

bool ProtocolNetworkConfig::HasTLSServerIdentity() const {
    return m_tlsServerIdentity.Get() != nullptr;
}

unsigned ProtocolNetworkConfig::ServerBackedNumber( std::string const& name,
                                                    unsigned builtIn,
                                                    unsigned low,
                                                    unsigned high ) const {
    Potential<unsigned> const pushed = m_config.GetNumeric( kServerPrefix + name );
    return m_config.GetNumericWith( name, pushed.Exists() ? pushed.Get() : builtIn )
        .Min( low )
        .Max( high )
        .Get();
}

unsigned ProtocolNetworkConfig::NetworkBackedFlag( std::string const& name,
                                                   unsigned builtIn,
                                                   OptionalRef<NetworkConfig> network ) const {
    unsigned fallback = builtIn;
    if ( network.Exists() ) {
        unsigned const pushed = network.Get().GetDefault( name, kNoPushedValue );
        if ( pushed != kNoPushedValue ) {
            fallback = pushed;
        }
    }
    return m_config.GetNumericWith( name, fallback ).Min( 0 ).Max( 1 ).Get();
}

ConnectionModes::Mode ProtocolNetworkConfig::GetModeForPeers() const {
    return ServerBackedNumber( "SymmetricEncryptionEnabledToPeer", 0, 0, 1 ) == 1
               ? ConnectionModes::kSymmetricCipher
               : ConnectionModes::kPlain;
}

ConnectionModes::Mode ProtocolNetworkConfig::GetModeForServer() const {
    if ( ServerBackedNumber( "SymmetricEncryptionEnabledToServer", 0, 0, 1 ) == 1 ) {
        return ConnectionModes::kSymmetricCipher;
    }
    Potential<unsigned> mode = m_config.GetNumeric( "ReportingTLSMode" );
    if ( !mode.Exists() ) {
        mode = m_config.GetNumeric( std::string( kServerPrefix ) + "ReportingTLSMode" );
    }
    return GetTLSConnectionMode( mode, ConnectionModes::kPlain );
}

void ProtocolNetworkConfig::ConfigureConnectionFactory( ConnectionModes::Mode mode,
                                                        ConnectionFactory& factory ) {
    switch ( mode ) {
    case ConnectionModes::kPlain:
        factory.ResetToPlain();
        break;
    case ConnectionModes::kTLSRequired:
    case ConnectionModes::kTLSOptional: {
        SSLContextConfiguration configuration;
        configuration.SetCertChainValidator(
            std::make_shared<RootPublicKeyCertificateValidator>( *m_rootPublicKey, m_clock ) );
        factory.EnableTLS( configuration, mode );
        if ( mode == ConnectionModes::kTLSOptional ) {
            factory.SetTLSMinAttemptCount(
                ServerBackedNumber( "OptionalTLSMinAttemptCount", 3, 1, 100 ) );
            factory.SetTLSBackoffInterval( TimeDifference(
                ServerBackedNumber( "OptionalTLSBackoffIntervalSeconds", 1, 1, 86400 ) ) );
            factory.SetTLSMaxBackoffInterval( TimeDifference(
                ServerBackedNumber( "OptionalTLSMaxBackoffSeconds", 3600, 1, 86400 ) ) );
        }
        break;
    }
    case ConnectionModes::kSymmetricCipher: {
        // The key wipes its bytes when it goes.
        SymmetricKey const key = DeriveSymmetricKey( *m_rootPublicKey, SymmetricCipher::AES256GCM );
        factory.EnableSymmetricCipher( key );
        break;
    }
    default:
        break;
    }
}

void ProtocolNetworkConfig::ConfigureConnectionsToPeer( ConnectionFactory& factory ) {
    ConnectionModes::Mode const mode = GetModeForPeers();
    KORVEL_LOG( 0, "Mode for outgoing peer connections: " << ConnectionModeToString( mode ) );
    ConfigureConnectionFactory( mode, factory );
}

void ProtocolNetworkConfig::ConfigureConnectionsToServer( ConnectionFactory& factory ) {
    ConnectionModes::Mode const mode = GetModeForServer();
    KORVEL_LOG( 0, "Mode for outgoing server connections: " << ConnectionModeToString( mode ) );
    ConfigureConnectionFactory( mode, factory );
}

void ProtocolNetworkConfig::ConfigureConnections( ConnectionFactories& factories ) {
    ConfigureConnectionsToPeer( factories.Peer() );
    ConfigureConnectionsToServer( factories.Server() );
}

void ProtocolNetworkConfig::UpdateSettingsFromServer( NetworkConfig& network,
                                                      ConnectionFactories& factories ) {
    for ( char const* name : kServerPushedNames ) {
        unsigned const pushed = network.GetDefault( name, kNoPushedValue );
        std::string const key = std::string( kServerPrefix ) + name;
        if ( pushed == kNoPushedValue ) {
            m_config.Remove( key );
        } else {
            m_config.SetNumeric( key, pushed );
        }
    }
    ConnectionModes::Mode const serverMode = GetModeForServer();
    if ( serverMode != factories.Server().GetConnectionMode() ) {
        KORVEL_LOG( 0, "Changing mode for outgoing server connections: "
                           << ConnectionModeToString( serverMode ) );
        ConfigureConnectionFactory( serverMode, factories.Server() );
    }
    ConnectionModes::Mode const peerMode = GetModeForPeers();
    if ( peerMode != factories.Peer().GetConnectionMode() ) {
        KORVEL_LOG( 0, "Changing mode for outgoing peer connections: "
                           << ConnectionModeToString( peerMode ) );
        ConfigureConnectionFactory( peerMode, factories.Peer() );
    }
}

std::shared_ptr<NetworkProtocolMultiplexer> ProtocolNetworkConfig::CreateNetworkMultiplexer(
    bool server, OptionalRef<NetworkConfig> network ) {
    bool const tls =
        server && HasTLSServerIdentity() && m_config.GetBoolOr( Settings::kTLSMultiplex, true );
    bool const symmetric =
        NetworkBackedFlag( Settings::kSymmetricEncryptionMultiplex, 1, network ) == 1;
    bool const required =
        NetworkBackedFlag( Settings::kRequireIncomingEncryption, 0, network ) == 1;
    if ( !tls && !symmetric ) {
        if ( !required ) {
            return nullptr;
        }
        // Accepting plain traffic here would quietly undo the setting: a multiplexer with no
        // protocol that must find one refuses every connection.
        KORVEL_LOG( 0,
                    "RequireIncomingEncryption is set but no encryption is enabled. Refusing "
                    "non-encrypted communication." );
        auto refusing = std::make_shared<NetworkProtocolMultiplexer>();
        refusing->SetMustFindMatchingProtocol();
        return refusing;
    }
    auto multiplexer = std::make_shared<NetworkProtocolMultiplexer>();
    if ( tls ) {
        KORVEL_LOG( 0, "TLS support for incoming communication is enabled" );
        SSLContextConfiguration configuration;
        configuration.SetIdentity( *m_tlsServerIdentity );
        configuration.SetHonorCipherOrderFlag( true );
        configuration.SetCipherSuite( kKorvelInternalSSLCipherSuite );
        configuration.SetMinTLSVersion( SSLContextConfiguration::TLSv1_2 );
        multiplexer->InstallProtocolDescriptor(
            std::make_shared<TLSProtocolDescriptor>( configuration, m_clock, m_threadModel ) );
    }
    if ( symmetric ) {
        KORVEL_LOG( 0, "Symmetric encryption support for incoming communication is enabled" );
        SymmetricKey const key = DeriveSymmetricKey( *m_rootPublicKey, SymmetricCipher::AES256GCM );
        multiplexer->InstallProtocolDescriptor(
            std::make_shared<SymmetricCipherProtocolDescriptor>( m_threadModel, key ) );
    }
    if ( required ) {
        KORVEL_LOG( 0, "Encryption is required for incoming communication" );
        multiplexer->SetMustFindMatchingProtocol();
    }
    return multiplexer;
}

std::shared_ptr<NetworkProtocolMultiplexer>
ProtocolNetworkConfig::CreateNetworkMultiplexerForServer() {
    return CreateNetworkMultiplexer( true, OptionalRef<NetworkConfig>() );
}

std::shared_ptr<NetworkProtocolMultiplexer>
ProtocolNetworkConfig::CreateNetworkMultiplexerForClient( NetworkConfig& network ) {
    return CreateNetworkMultiplexer( false, OptionalRef<NetworkConfig>( network ) );
}

bool ProtocolNetworkConfig::LoadTLSServerIdentity( KeyLoader& loader ) {
    Owned<PrivateKey*> key =
        loader.LoadKey( AppConfigKeyLoadSpec( m_config, "ReportingTLSKey", "" ) );
    if ( key.Get() == nullptr ) {
        return false;
    }
    std::string const path =
        m_config.GetStringOr( "ReportingTLSCertPath", m_folder + "/reporting.crt" );
    Owned<CertificateChain*> chain;
    try {
        UnixFileSource source( path );
        chain = Owned<CertificateChain*>( KorvelCryptosystem()->NewCertificateChain( source ) );
    } catch ( std::exception const& e ) {
        KORVEL_LOG(
            0, "Failed to load reporting TLS certificate from \"" << path << "\": " << e.what() );
        throw;
    }
    if ( !RootPublicKeyCertificateValidator( *m_rootPublicKey, m_clock )
              .MatchesRootKey( *chain ) ) {
        if ( m_rootPrivateKey.Get() == nullptr ) {
            throw DetailedException(
                "Fatal error: Reporting TLS Certificate does not match korvel public key. Please "
                "request a new certificate" );
        }
        FileUtils::RenameFileAsBackup( path );
        Owned<PublicKey*> const publicKey( key->NewPublicKey() );
        chain = IssueTLS314CertificateInternal( *m_rootPrivateKey, *publicKey );
        RenamingTempFileSink sink( path );
        chain->WritePEM( sink );
        sink.End();
    }
    m_tlsServerIdentity = Owned<SSLIdentity*, DisposeByDeleting>(
        KorvelCryptosystem()->NewSSLIdentity( *key, *chain ) );
    return true;
}
