// AgentMainChildServices.h - the agent's own main-child services: server-name selection, keys,
// the sensor database, the protocol network configuration and the node state.

#pragma once

#include <memory>
#include <string>

#include "Client/MainChildServices.h"
#include "Foundation/Owned.h"

class ConnectionFactories;
class MainChild;
class MainChildServiceOperations;
class NodeCollection;
class NodeCollectionState;
class NodeStatePersistence;
class PrivateKey;
class ProtocolNetworkConfig;
class SenderService;
class SensorDatabaseFile;
class SensorEnvironment;

// What the services reach of the service object and the main child that own them; all of it
// outlives the services.
struct AgentServiceParts {
    SenderService& service;
    MainChild& child;
    Network& network;
    // The service's; null members mean the feature is not configured.
    std::shared_ptr<ProtocolNetworkConfig> const& protocolNetworkConfig;
    std::shared_ptr<ConnectionFactories> const& connectionFactories;
    // The service's; made on first use when the service has none.
    std::shared_ptr<SensorEnvironment>& sensorEnvironment;
};

// Used on the main child's main thread only, like the operations it calls. The settings are
// reached on first use, as the service opens them after the main child is made. The string
// reporter and the registration exchange keep the defaults.
class AgentMainChildServices : public MainChildServices {
public:
    explicit AgentMainChildServices( AgentServiceParts const& parts );
    ~AgentMainChildServices() override;

    std::uint32_t LoadPublicKey( StopInterface& runStop ) override;
    std::shared_ptr<PublicKey> GetServerPublicKey() override;
    void LoadSOAPPrivateKey( std::string const& configFolder ) override;
    Owned<PrivateKey*> TakeSOAPPrivateKey() override;
    void SelectServerName( StopEvent& runStop ) override;
    void CheckDNS( StopInterface& runStop ) override;
    void BackupLastGoodServerNameIfChanged() override;
    void InitSensorDatabase() override;
    SensorDatabase* GetOpenSensorDatabase() override;
    void MigrateProtectedQueries() override;
    void InitProtocolNetworkConfig( NetworkConfig& config ) override;
    void UpdateProtocolNetworkConfig( NetworkConfig& config ) override;
    void SetServerNameScriptAndRegistrationCount( NetworkConfig& config ) override;
    void SavePeerInfo( NetworkConfig& config ) override;
    std::shared_ptr<StreamFilterFactory> CreateNetworkMultiplexerForClient(
        NetworkConfig& config ) override;
    void GenerateNewComputerID() override;
    void LoadNodeState( std::string const& path ) override;
    void SaveNodeState( std::string const& path ) override;
    // The main child's value system into the settings, so that a restart starts from it.
    void SaveVolumeControls() override;
    void SaveEventValues() override;

    MainChildServiceOperations& Operations();

    NodeCollection& GetNodeCollection() { return *m_nodes; }

    NodeCollection* GetRunNodeCollection() override { return m_nodes.get(); }

    // The sensor database once InitSensorDatabase has opened it.
    SensorDatabaseFile& GetSensorDatabase() { return *m_sensorDatabase; }

    // The local SOAP server's key once loaded; null before and once taken.
    PrivateKey const* GetSOAPPrivateKey() const { return m_soapKey.Get(); }

private:
    bool StateProtected() const;
    NodeStatePersistence& Persistence();

    AgentServiceParts m_parts;
    std::unique_ptr<MainChildServiceOperations> m_operations;
    std::unique_ptr<SensorDatabaseFile> m_sensorDatabase;
    std::unique_ptr<NodeCollection> m_nodes;
    std::unique_ptr<NodeCollectionState> m_nodeState;
    std::unique_ptr<NodeStatePersistence> m_persistence;
    Owned<PrivateKey*> m_soapKey;
};
