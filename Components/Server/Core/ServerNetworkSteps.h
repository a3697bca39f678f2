// ServerNetworkSteps.h - the server's start-up steps that give it sockets and threads: thread
// affinity, memory and engine flags, the two networks, their completion ports, the acceptors and
// pump factories, and the listening addresses.

#pragma once

#include <functional>
#include <string>

#include "Foundation/Owned.h"
#include "Network/IOCPSettings.h"
#include "Network/SocketAddress.h"
#include "Runtime/ThreadAffinity.h"
#include "Runtime/TimeDifference.h"

class AppConfig;
class Clock;
class ConnectionFactory;
class IOCPNetwork;
class Network;
class Pseudorandomizer;
class StopEvent;
class StopInterface;
class ThreadModel;

namespace Linux {
class ConnectionAcceptingPump;
class Network;
class StreamPumpFactory;
}  // namespace Linux

// Records a processor range for a thread kind: (seed word, kind, begin, end).
using ThreadAffinitySetter = std::function<void( unsigned, KorvelThreadType, double, double )>;

// With "SetThreadAffinityFlag" set, reads the ten range settings (percentages, 0..100; the
// detached, log and script kinds default to the normal range) and records the ranges of the
// normal, detached, log, script and completion-port kinds, in that order, each with a fresh word
// of the generator. Without the flag nothing is read or recorded.
void InitServerThreadAffinity(
    AppConfig const& config,
    Pseudorandomizer& random,
    ThreadAffinitySetter const& setAffinity = &SetKorvelThreadAffinitySettings );

// Hands the settings to the memory pool set-up.
void InitServerMemoryConfig( AppConfig const& config );

// Sets the process-wide recycling of read-until-closed operations from
// "RecycleReadUntilClosedOps" (default on); call before any network starts.
void SetServerGlobalConfigFlags( AppConfig const& config );

// The client network (agents and other servers), the API network and the maker of outgoing
// connections over the client network. Destroyed in reverse order: the factory first.
struct ServerNetworks {
    ServerNetworks();
    ServerNetworks( ServerNetworks&& ) noexcept;
    ServerNetworks& operator=( ServerNetworks&& ) noexcept;
    ~ServerNetworks();

    Owned<Linux::Network*> network;
    Owned<Linux::Network*> soapNetwork;
    Owned<ConnectionFactory*> connectionFactory;
};

// Reads the send, throttle and send-operation settings of both networks and makes them, each
// with a network number drawn from the generator. The networks are not started.
ServerNetworks InitServerNetworks( AppConfig const& config,
                                   Clock& clock,
                                   ThreadModel& threadModel,
                                   StopInterface& stop,
                                   Pseudorandomizer& random,
                                   std::string const& serverFolder );

// The completion-port settings of both networks.
struct ServerIOCPSettings {
    IOCPSettings network;
    IOCPSettings soapNetwork;
};

ServerIOCPSettings ReadServerIOCPSettings( AppConfig const& config, unsigned processorCount );

// Called once a network has started, with its shutdown name ("Network", "SOAP Network"), so the
// owner registers its stop before the next network is touched.
using NetworkStarted = std::function<void( char const* name, Linux::Network& network )>;

// Configures the completion port of the client network and starts it, then the same for the API
// network, with the settings read for this machine's processor count.
void ConfigServerIOCP( AppConfig const& config,
                       Linux::Network& network,
                       Linux::Network& soapNetwork,
                       NetworkStarted const& started );

// The acceptors of the server address, the API address and the API's IPv6 address, and the pump
// factories of client and API connections, all over the client network. Destroyed in reverse
// order: the factories first.
struct ServerPumps {
    ServerPumps();
    ServerPumps( ServerPumps&& ) noexcept;
    ServerPumps& operator=( ServerPumps&& ) noexcept;
    ~ServerPumps();

    Owned<Linux::ConnectionAcceptingPump*> caPump;
    Owned<Linux::ConnectionAcceptingPump*> soapPump;
    Owned<Linux::ConnectionAcceptingPump*> soapIP6Pump;
    Owned<Linux::StreamPumpFactory*> streamPumpFactory;
    Owned<Linux::StreamPumpFactory*> soapStreamPumpFactory;
};

// Reads "StreamPumpRetryCount" and "StreamPumpInitialCount" and makes the five objects; their
// accept-operation counts and stop waits come with the configuration refresh.
ServerPumps CreateServerPumps( AppConfig const& config,
                               Linux::Network& network,
                               ThreadModel& threadModel,
                               Clock& clock );

// Where the server listens: the peer protocol, the API, and the API's IPv6 address (an address
// of no family when the API does not listen on IPv6).
struct ServerListenAddresses {
    SocketAddress server;
    SocketAddress soap;
    SocketAddress soapIPv6;
};

// Resolves "ServerName" and "ServerSOAPName" with their ports over the network and logs the
// three addresses. A name that does not resolve is logged, then the stop event is waited on for
// up to retryWait: still clear, KorvelServerInitFailed carries the resolver's text; set,
// StopException is thrown, as it is whenever the event is set after a resolution.
ServerListenAddresses InitServerListenSockets( AppConfig const& config,
                                               Network& network,
                                               StopEvent& stop,
                                               TimeDifference retryWait = TimeDifference( 60.0 ) );
