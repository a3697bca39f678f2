// MainChild.h - the main child: it watches its parent, configures the client again and again as
// its recorded server-name failures decide, and owns what one configuration builds.

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Client/ClientSettingsApplier.h"
#include "Client/ConfigurationRefresh.h"
#include "Client/MainChildConfiguration.h"

class AcceptLimiter;
class CachingSignatureVerifier;
class ClientRunComponentFactory;
class ConnectionFactory;
class ControlMessageDoor;
class NetworkConfigHandlers;
class ValueSystem;
template <typename T>
class MutexGuarded;
class ClientSOAPServer;
class ConnectionAcceptingPump;
class ConnectionFactories;
class MainChildServices;
class NetworkConfig;
class SenderService;
class StopEvent;
class StreamFileBufferCache;
class StreamPumpFactory;
class StringReporterDatabase;
class Topology;

namespace Posix {
class Network;
}  // namespace Posix

// Failed attempts per server name: a name that did not resolve or whose registration failed.
// Emptied by a successful registration; while it holds any, the main child configures again.
// Process-wide, touched only on the main child's main thread.
std::map<std::string, unsigned>& ServerNameFailureCount();

// The main child of one process. The services of later parts and the run's components come
// through MainChildServices and ClientRunComponentFactory, set before RunChild.
class MainChild {
public:
    explicit MainChild( SenderService& service );
    ~MainChild();
    MainChild( MainChild const& ) = delete;
    MainChild& operator=( MainChild const& ) = delete;

    void SetServices( std::unique_ptr<MainChildServices> services );
    void SetComponentFactory( std::unique_ptr<ClientRunComponentFactory> components );

    MainChildServices& GetServices() { return *m_services; }

    ClientRunComponentFactory& GetComponentFactory() { return *m_components; }

    // Runs configurations until the process is asked to stop or a run ends without a recorded
    // failure; an exception is logged. Always 0.
    int RunChild();

    // One configuration and client run; returns when the run has ended. The registration
    // back-off base grows with every call that reaches registration.
    void ConfigureAndRun( StopEvent& runStop );

    // The running client's periodic refresh.
    void RefreshConfiguration( StopEvent& runStop );

    // The value system registrations keep up to date; null before the first run.
    ValueSystem const* GetValueSystem() const { return m_valueSystem.get(); }

    NetworkConfig* GetNetworkConfigPtr() { return m_networkConfig.get(); }

    std::string const& GetNodeStatePath() const { return m_nodeStatePath; }

    // The run's registration handlers; null between runs.
    NetworkConfigHandlers* GetRegistrationHandlers() { return m_registration.get(); }

private:
    class RunServices;

    // Empties the members a run built, in their order.
    void DestroyRunMembers();
    // The registration handlers of one run, with their connection factory, verifier and door.
    void BuildRegistration( NetworkConfig& config, StopEvent& runStop );

    SenderService& m_service;
    std::unique_ptr<MainChildServices> m_services;
    std::unique_ptr<ClientRunComponentFactory> m_components;
    std::unique_ptr<Posix::Network> m_network;
    // The service's, or the child's own when the service has none.
    std::shared_ptr<ConnectionFactories> m_connectionFactories;
    bool m_ownsConnectionFactories = false;
    std::shared_ptr<AcceptLimiter> m_acceptLimiter;
    std::shared_ptr<StreamFileBufferCache> m_fileBufferCaches[2];
    ClientSettingsApplier m_settingsApplier;
    ConfigurationRefresh m_refresh;
    std::optional<RegistrationBackoff> m_registrationBackoff;

    std::unique_ptr<StreamPumpFactory> m_soapStreamPumpFactory;
    std::unique_ptr<ConnectionAcceptingPump> m_soapAcceptingPump;
    std::unique_ptr<ConnectionAcceptingPump> m_peerAcceptingPump;
    std::unique_ptr<StreamPumpFactory> m_peerStreamPumpFactory;
    std::unique_ptr<StringReporterDatabase> m_stringReporterDatabase;
    std::unique_ptr<NetworkConfig> m_networkConfig;
    std::unique_ptr<Topology> m_topology;
    // The value system question processing uses; it outlives the runs.
    std::unique_ptr<ValueSystem> m_valueSystem;
    std::unique_ptr<MutexGuarded<CachingSignatureVerifier>> m_verifier;
    std::unique_ptr<ConnectionFactory> m_serverConnections;
    std::unique_ptr<ControlMessageDoor> m_controlDoor;
    std::unique_ptr<NetworkConfigHandlers> m_registration;
    std::string m_nodeStatePath;
};
