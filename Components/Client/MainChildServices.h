// MainChildServices.h - what the main child's configuration uses of the agent's services that
// come with later parts: server-name selection, keys, the sensor database, node state, the
// string reporter and the registration exchange. The defaults stand for services not yet built.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Owned.h"
#include "Runtime/AdjustableClock.h"

class Network;
class NetworkConfig;
class NodeCollection;
class NetworkConfigHandlers;
class PrivateKey;
class PublicKey;
class SensorDatabase;
class SocketAddress;
class StopEvent;
class StopInterface;
class StreamFilterFactory;

class MainChildServices {
public:
    virtual ~MainChildServices() = default;

    // The run's registration handlers, which the defaults of the registration operations below
    // use; null between runs.
    void UseRegistrationHandlers( NetworkConfigHandlers* handlers ) { m_registration = handlers; }

    virtual void InitializeClientPython() {}

    // Waits until the server's public key can be read or runStop is set; its CRC-32.
    virtual std::uint32_t LoadPublicKey( StopInterface& runStop );

    // The key LoadPublicKey read, which checks the server's signatures; null when none was read.
    virtual std::shared_ptr<PublicKey> GetServerPublicKey() { return nullptr; }

    virtual void LoadSOAPPrivateKey( std::string const& /*configFolder*/ ) {}

    // The key LoadSOAPPrivateKey read, handed over to the local SOAP server; null when none.
    virtual Owned<PrivateKey*> TakeSOAPPrivateKey();

    // Chooses the server name and writes it into ServerName; waits end early on runStop.
    virtual void SelectServerName( StopEvent& /*runStop*/ ) {}

    // Resolves the name; throws when it does not resolve. The default asks the system resolver.
    virtual SocketAddress GetDNS( Network& network,
                                  std::string const& name,
                                  unsigned port,
                                  StopInterface& runStop );

    virtual void CheckDNS( StopInterface& /*runStop*/ ) {}

    virtual void BackupLastGoodServerNameIfChanged() {}

    virtual void InitSensorDatabase() {}

    // The database InitSensorDatabase opened; null when these services keep none, and the run
    // then evaluates sensors over a database of its own.
    virtual SensorDatabase* GetOpenSensorDatabase() { return nullptr; }

    virtual void MigrateProtectedQueries() {}

    virtual void InitProtocolNetworkConfig( NetworkConfig& /*config*/ ) {}

    virtual void UpdateProtocolNetworkConfig( NetworkConfig& /*config*/ ) {}

    virtual void SetServerNameScriptAndRegistrationCount( NetworkConfig& /*config*/ ) {}

    virtual void SavePeerInfo( NetworkConfig& /*config*/ ) {}

    // Recognises the protocols of accepted peer connections; none by default.
    virtual std::shared_ptr<StreamFilterFactory> CreateNetworkMultiplexerForClient(
        NetworkConfig& config );

    // One start-up registration exchange with the server; throws NetConfigBadVersion,
    // NetConfigResetRequired, NetConfigTimeOut or another failure. The default runs it with the
    // run's registration handlers and throws when there are none.
    virtual void DownloadNetConfig( NetworkConfig& config, StopInterface& runStop );

    // The server-name script of the last exchange; empty when none.
    virtual std::string GetServerNameScript();

    // The service clock's adjustment to the server's time, as the last exchange computed it.
    virtual std::optional<AdjustableClock::Adjustment> GetClockAdjustment();

    // Whether the server reported another computer with this computer id; clears the report.
    virtual bool TakeComputerIdCollision( NetworkConfig& config );

    // Makes and stores a new computer id and adds its node to the node collection.
    virtual void GenerateNewComputerID() {}

    // Makes the string reporter report every string again.
    virtual void ResetStringEpoch() {}

    virtual void SaveStringReporter() {}

    // Saves and cleans the string reporter at the client-state interval.
    virtual void SaveAndCleanStringReporter() {}

    virtual void LoadNodeState( std::string const& /*path*/ ) {}

    // Saves the node state and waits for the save to finish.
    virtual void SaveNodeState( std::string const& /*path*/ ) {}

    virtual void SaveVolumeControls() {}

    // The node collection the node state is loaded into and the runs process questions over;
    // null lets each run keep its own.
    virtual NodeCollection* GetRunNodeCollection() { return nullptr; }

    virtual void SaveEventValues() {}

private:
    NetworkConfigHandlers* m_registration = nullptr;
};
