// TopologyKeepAliveLinks.h - the keep-alive check's view of a running client: the acceptor's
// receive times, the topology's current peers, the network configuration and the node output.

#pragma once

#include "Client/KeepAliveCheck.h"

class ConnectionAcceptingPump;
struct StopCheckArgs;
struct WorkEvent;
struct WorkReply;
class DatagramOnStreamAcceptor;
class MainWorkSchedule;
class NetworkConfig;
class Topology;

// Everything here is owned by the client run and outlives the links; used on the loop's thread.
class TopologyKeepAliveLinks : public KeepAliveLinks {
public:
    TopologyKeepAliveLinks( Topology& topology,
                            DatagramOnStreamAcceptor& acceptor,
                            NetworkConfig& config,
                            ConnectionAcceptingPump& pump,
                            MainWorkSchedule& schedule )
        : m_topology( topology ),
          m_acceptor( acceptor ),
          m_config( config ),
          m_pump( pump ),
          m_schedule( schedule ) {}

    MonotonicTime LastPeerReceive() const override;
    MonotonicTime LastBackPeerReceive() const override;
    bool HasPeer( bool backward ) const override;
    bool IsPeerOnSlowLink( bool backward, AbsoluteTime now ) const override;
    ClientAddress OwnAddress() const override;
    void SendToPeerOnly( KeepAliveMessage const& message, bool& dropped, bool backward ) override;
    bool CanConnectReflector() const override;
    void ConnectReflector() override;

private:
    Topology& m_topology;
    DatagramOnStreamAcceptor& m_acceptor;
    NetworkConfig& m_config;
    ConnectionAcceptingPump& m_pump;
    MainWorkSchedule& m_schedule;
};

// The check's settings as the network configuration holds them now.
KeepAliveSettings ReadKeepAliveSettings( NetworkConfig const& config );

// The keep-alive work item: one pass over the run's links, again after the delay the pass
// chose. A failure is logged and ends the checks for the rest of the run.
WorkReply CheckKeepAlive( WorkEvent const& event, StopCheckArgs& args );
