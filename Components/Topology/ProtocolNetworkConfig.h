// ProtocolNetworkConfig.h - how a process protects its connections: the modes of its outgoing
// connection factories, its incoming protocol multiplexer and the reporting TLS identity.

#pragma once

#include <memory>
#include <string>

#include "Foundation/OptionalRef.h"
#include "Foundation/Owned.h"
#include "Network/ConnectionFactory.h"

class AppConfig;
class Clock;
class KeyLoader;
class NetworkConfig;
class NetworkProtocolMultiplexer;
class PrivateKey;
class PublicKey;
class SSLIdentity;
class ThreadModel;

class ProtocolNetworkConfig {
public:
    struct Settings {
        static constexpr char const* kTLSMultiplex = "ReportingTLSMultiplexEnabled";
        static constexpr char const* kSymmetricEncryptionMultiplex =
            "SymmetricEncryptionMultiplexEnabled";
        static constexpr char const* kRequireIncomingEncryption = "RequireIncomingEncryption";
    };

    // The prefix of the keys that keep what the server last pushed.
    static constexpr char const* kServerPrefix = "Server_";

    ProtocolNetworkConfig( Clock& clock,
                           ThreadModel& threadModel,
                           AppConfig& config,
                           std::string const& folder,
                           PublicKey const& rootPublicKey );
    virtual ~ProtocolNetworkConfig();

    ProtocolNetworkConfig( ProtocolNetworkConfig const& ) = delete;
    ProtocolNetworkConfig& operator=( ProtocolNetworkConfig const& ) = delete;

    void SetKorvelRootKey( PrivateKey const& key );
    void SetTLSServerIdentity( SSLIdentity const& identity );
    bool HasTLSServerIdentity() const;

    // False when no reporting key is configured. A certificate that does not match the root key
    // is re-issued when the root private key is held, and is fatal otherwise.
    bool LoadTLSServerIdentity( KeyLoader& loader );

    // Null when plain traffic only is accepted. When encryption is required but none is offered
    // the multiplexer matches nothing, so every incoming connection is refused.
    std::shared_ptr<NetworkProtocolMultiplexer> CreateNetworkMultiplexer(
        bool server, OptionalRef<NetworkConfig> network );
    std::shared_ptr<NetworkProtocolMultiplexer> CreateNetworkMultiplexerForServer();
    std::shared_ptr<NetworkProtocolMultiplexer> CreateNetworkMultiplexerForClient(
        NetworkConfig& network );

    void ConfigureConnectionFactory( ConnectionModes::Mode mode, ConnectionFactory& factory );
    void ConfigureConnectionsToPeer( ConnectionFactory& factory );
    void ConfigureConnectionsToServer( ConnectionFactory& factory );
    void ConfigureConnections( ConnectionFactories& factories );

    void UpdateSettingsFromServer( NetworkConfig& network, ConnectionFactories& factories );

    ConnectionModes::Mode GetModeForPeers() const;
    ConnectionModes::Mode GetModeForServer() const;

private:
    unsigned ServerBackedNumber( std::string const& name,
                                 unsigned builtIn,
                                 unsigned low,
                                 unsigned high ) const;
    unsigned NetworkBackedFlag( std::string const& name,
                                unsigned builtIn,
                                OptionalRef<NetworkConfig> network ) const;

    Clock& m_clock;
    ThreadModel& m_threadModel;
    AppConfig& m_config;
    std::string m_folder;
    Owned<PublicKey*, DisposeByDeleting> m_rootPublicKey;
    Owned<PrivateKey*, DisposeByDeleting> m_rootPrivateKey;
    Owned<SSLIdentity*, DisposeByDeleting> m_tlsServerIdentity;
};
