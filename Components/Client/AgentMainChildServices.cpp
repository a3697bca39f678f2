// AgentMainChildServices.cpp - the agent's main-child services over the operations, the server-name
// selection, the sensor database and the node state.

#include "Client/AgentMainChildServices.h"

#include "Client/MainChild.h"
#include "Client/MainChildServiceOperations.h"
#include "Client/NodeState.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/ValueSystem.h"
#include "Client/SenderService.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorDatabaseFile.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/ServerNameSelection.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/ExecutableInfo.h"
#include "Network/ConnectionFactory.h"
#include "Network/NetworkProtocolMultiplexer.h"
#include "Runtime/StopEvent.h"
#include "Topology/NetworkConfig.h"
#include "Topology/ProtocolNetworkConfig.h"

AgentMainChildServices::AgentMainChildServices( AgentServiceParts const& parts )
    : m_parts( parts ),
      m_sensorDatabase( std::make_unique<SensorDatabaseFile>() ),
      m_nodes( std::make_unique<NodeCollection>() ) {
    m_nodeState = std::make_unique<NodeCollectionState>( *m_nodes );
}

AgentMainChildServices::~AgentMainChildServices() {
    // A running save reads the operations' settings.
    m_persistence.reset();
}

MainChildServiceOperations& AgentMainChildServices::Operations() {
    if ( !m_operations ) {
        m_operations = std::make_unique<MainChildServiceOperations>(
            m_parts.service.GetAppConfig(), m_parts.service.GetClock(),
            m_parts.service.GetThreadModel() );
    }
    return *m_operations;
}

std::uint32_t AgentMainChildServices::LoadPublicKey( StopInterface& runStop ) {
    return Operations().LoadPublicKey( m_parts.service.GetConfigFolderPath(), runStop );
}

std::shared_ptr<PublicKey> AgentMainChildServices::GetServerPublicKey() {
    return Operations().SharePublicKey();
}

void AgentMainChildServices::LoadSOAPPrivateKey( std::string const& configFolder ) {
    m_soapKey = Operations().LoadSOAPPrivateKey( configFolder );
}

Owned<PrivateKey*> AgentMainChildServices::TakeSOAPPrivateKey() {
    return std::move( m_soapKey );
}

void AgentMainChildServices::SelectServerName( StopEvent& runStop ) {
    if ( !m_parts.sensorEnvironment ) {
        m_parts.sensorEnvironment =
            std::make_shared<SensorEnvironment>( m_parts.service.GetThreadModel() );
    }
    UnixServerNameScriptRunner runner( m_parts.service.GetChildProcessModel(),
                                       m_parts.service.GetClock(), *m_parts.sensorEnvironment );
    ServerSelectionContext const context{ m_parts.service.GetConfigFolderPath(),
                                          ExecutableInfo::GetExecutableFolderPath(),
                                          runner,
                                          runStop,
                                          ServerNameFailureCount(),
                                          &ResolveServerName };
    ::SelectServerName( m_parts.service.GetAppConfig(), context );
}

void AgentMainChildServices::CheckDNS( StopInterface& runStop ) {
    // Only a running configuration has an address to compare with.
    if ( NetworkConfig* const config = m_parts.child.GetNetworkConfigPtr() ) {
        ::CheckDNS( m_parts.service.GetAppConfig(), m_parts.network, *config, runStop );
    }
}

void AgentMainChildServices::BackupLastGoodServerNameIfChanged() {
    ::BackupLastGoodServerNameIfChanged( m_parts.service.GetAppConfig(),
                                         ExecutableInfo::GetExecutableFolderPath() );
}

SensorDatabase* AgentMainChildServices::GetOpenSensorDatabase() {
    return &m_sensorDatabase->Get();
}

void AgentMainChildServices::InitSensorDatabase() {
    Operations().InitSensorDatabase( m_parts.service.GetConfigFolderPath(), *m_sensorDatabase );
}

void AgentMainChildServices::MigrateProtectedQueries() {
    m_sensorDatabase->Get().MigrateProtectedQueries();
}

void AgentMainChildServices::InitProtocolNetworkConfig( NetworkConfig& /*config*/ ) {
    if ( m_parts.protocolNetworkConfig && m_parts.connectionFactories ) {
        m_parts.protocolNetworkConfig->ConfigureConnections( *m_parts.connectionFactories );
    }
}

void AgentMainChildServices::UpdateProtocolNetworkConfig( NetworkConfig& config ) {
    if ( m_parts.protocolNetworkConfig && m_parts.connectionFactories ) {
        m_parts.protocolNetworkConfig->UpdateSettingsFromServer( config,
                                                                 *m_parts.connectionFactories );
    }
}

void AgentMainChildServices::SetServerNameScriptAndRegistrationCount( NetworkConfig& config ) {
    Operations().SetServerNameScriptAndRegistrationCount( config );
}

void AgentMainChildServices::SavePeerInfo( NetworkConfig& config ) {
    Operations().SavePeerInfo( config );
}

std::shared_ptr<StreamFilterFactory> AgentMainChildServices::CreateNetworkMultiplexerForClient(
    NetworkConfig& config ) {
    if ( !m_parts.protocolNetworkConfig ) {
        return MainChildServices::CreateNetworkMultiplexerForClient( config );
    }
    return m_parts.protocolNetworkConfig->CreateNetworkMultiplexerForClient( config );
}

void AgentMainChildServices::GenerateNewComputerID() {
    std::uint32_t const id =
        Operations().GenerateNewComputerID( MainChildServiceOperations::ComputerIdKey() );
    m_nodeState->AddNode( m_nodes->NodeOrder().empty() ? 0 : m_nodes->DefaultNodeAddress(), id );
}

bool AgentMainChildServices::StateProtected() const {
    NetworkConfig* const config = m_parts.child.GetNetworkConfigPtr();
    return config != nullptr && config->stateProtectedFlag.Get();
}

NodeStatePersistence& AgentMainChildServices::Persistence() {
    if ( !m_persistence ) {
        m_persistence = std::make_unique<NodeStatePersistence>( Operations(),
                                                                m_parts.service.GetThreadModel() );
    }
    return *m_persistence;
}

void AgentMainChildServices::LoadNodeState( std::string const& path ) {
    Persistence().LoadNodeState( path, MainChildServiceOperations::ComputerIdKey(), *m_nodeState,
                                 StateProtected() );
}

void AgentMainChildServices::SaveNodeState( std::string const& path ) {
    Persistence().SaveNodeState( path, *m_nodeState, StateProtected() );
    m_persistence->WaitForNodeStateSave();
}

void AgentMainChildServices::SaveVolumeControls() {
    if ( ValueSystem const* const values = m_parts.child.GetValueSystem() ) {
        Persistence().SaveVolumeControls( values->GetVolumeControls() );
    }
}

void AgentMainChildServices::SaveEventValues() {
    if ( ValueSystem const* const values = m_parts.child.GetValueSystem() ) {
        Persistence().SaveEventValues( values->EventValues() );
    }
}
