// ServerKeys.h - the server's start-up identity: its keys with the protocol configuration built
// around them, and its name, baton and fellow servers within the cluster.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "Runtime/AbsoluteTime.h"

class AppConfig;
class Clock;
class ConnectionFactory;
class DatabaseConnectionPool;
class KeyLoader;
class NetworkConfig;
class PrivateKey;
class ProtocolNetworkConfig;
class PublicKey;
class StopEvent;
class ThreadModel;

// What LoadPrivateKeys makes, for the server object to take over. The members carry the names of
// the server's own members, so that a failed check quotes the member it concerns.
struct ServerKeys {
    ServerKeys();
    ServerKeys( ServerKeys&& ) noexcept;
    ServerKeys& operator=( ServerKeys&& ) noexcept;
    ~ServerKeys();

    Owned<KeyLoader*, DisposeByDeleting> m_keyLoader;
    // The root key pair: signs messages and content (unless a content key is set), verifies.
    Owned<PrivateKey*, DisposeByDeleting> m_korvelPrivateKey;
    Owned<PublicKey*, DisposeByDeleting> m_korvelPublicKey;
    // A copy of the root private key when no content key is configured.
    Owned<PrivateKey*, DisposeByDeleting> m_contentPrivateKey;
    // The API's TLS key; null when none is found (the API server decides what that means).
    Owned<PrivateKey*, DisposeByDeleting> m_soapPrivateKey;
    Owned<ProtocolNetworkConfig*, DisposeByDeleting> m_protocolNetworkConfig;

private:
    friend ServerKeys LoadPrivateKeys(
        AppConfig&, Clock&, ThreadModel&, std::string const&, ConnectionFactory& );

    // Everything after the loader is made; any exception is the start-up failure's cause.
    void Load( AppConfig& config,
               Clock& clock,
               ThreadModel& threadModel,
               std::string const& configFolder,
               ConnectionFactory& connectionFactory );
};

// Loads the root private and public keys (PrivateKeyPath and PublicKeyPath, default the folder,
// "/", the server key name and ".pvk" or ".pub"), the content key (ContentPrivateKeyPath, no
// default) and the API key (SOAPKeyPath, default the folder and "/SOAPServer.key"; a key file
// named but missing fails like any other, only an empty location gives no key), makes the
// protocol configuration with the server's TLS identity, and sets the connection mode of the
// factory's connections to other servers. Any failure is logged at level 0 and thrown as
// KorvelServerInitFailed "... Error initializing private keys: <cause>". Logs the public key
// file's CRC at the end.
ServerKeys LoadPrivateKeys( AppConfig& config,
                            Clock& clock,
                            ThreadModel& threadModel,
                            std::string const& configFolder,
                            ConnectionFactory& connectionFactory );

// One row of the servers table.
struct ServerData {
    std::string name;
    AbsoluteTime heartBeat;
};

// What InitBatonAndServerNamelist found at start-up.
struct ServerClusterState {
    // ServerClusterName, default the host's FQDN, ":" and ServerPort.
    std::string serverName;
    // Whether this server held the cluster baton; false when the database gave no answer row.
    bool batonFlag = false;
    std::vector<ServerData> servers;
};

// Decides the server's cluster name, asks the database for the baton and reads the servers
// table, retrying every 60 s while the database fails; a stop requested meanwhile ends it with
// StopException. Then sets the network configuration's baton flag and server name, merges the
// cluster's server names into TrustedHostList and writes the executable's version to Version.
ServerClusterState InitBatonAndServerNamelist( AppConfig& config,
                                               DatabaseConnectionPool& pool,
                                               NetworkConfig& networkConfig,
                                               StopEvent& stopper );
