// TopologyKeepAliveLinks.cpp - the keep-alive check over the run's real peer links.

#include "Client/TopologyKeepAliveLinks.h"

#include "Client/ClientRun.h"
#include "Client/Downloads/DownloadManager.h"
#include "Client/ClientRunComponents.h"
#include "Client/NodeOutput.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Network/ConnectionAcceptingPump.h"
#include "Runtime/Clock.h"
#include "Runtime/MainWorkSchedule.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"
#include "Topology/Topology.h"

MonotonicTime TopologyKeepAliveLinks::LastPeerReceive() const {
    return m_acceptor.GetLastPeerReceiveTime();
}

MonotonicTime TopologyKeepAliveLinks::LastBackPeerReceive() const {
    return m_acceptor.GetLastBackPeerReceiveTime();
}

bool TopologyKeepAliveLinks::HasPeer( bool backward ) const {
    return !( m_topology.GetCurrentPeerAddress( backward ) == ClientAddress() );
}

bool TopologyKeepAliveLinks::IsPeerOnSlowLink( bool backward, AbsoluteTime now ) const {
    return m_config.IsPeerOnSlowLink( m_topology.GetCurrentPeerAddress( backward ), now );
}

ClientAddress TopologyKeepAliveLinks::OwnAddress() const {
    return m_config.GetSourceAddress();
}

void TopologyKeepAliveLinks::SendToPeerOnly( KeepAliveMessage const& message,
                                             bool& dropped,
                                             bool backward ) {
    NodeOutput( m_topology ).SendControlToPeerOnly( message, dropped, backward );
}

bool TopologyKeepAliveLinks::CanConnectReflector() const {
    return !m_pump.IsStoppedFlag() && !m_schedule.IsBlocked();
}

void TopologyKeepAliveLinks::ConnectReflector() {
    m_acceptor.ConnectServerReflector();
}

KeepAliveSettings ReadKeepAliveSettings( NetworkConfig const& config ) {
    KeepAliveSettings settings;
    settings.peerReceiveTimeout = config.GetPeerReceiveTimeout();
    settings.trueReflectorInterval = config.GetTrueReflectorInterval();
    settings.desiredNeighborhoodSize = config.desiredNeighborhoodSize.Get();
    settings.forceListen = config.GetForceListenForReflectionFlag();
    return settings;
}

WorkReply CheckKeepAlive( WorkEvent const& event, StopCheckArgs& args ) {
    if ( event.flushing ) {
        return WorkReply{ true, {} };
    }
    if ( args.keepAliveLinks == nullptr ) {
        KORVEL_LOG( 10, "No DatagramOnStreamAcceptor pointer defined... check again in one second."
                            << std::endl );
        return event.AgainAt( event.monotonicNow + TimeDifference( 1 ) );
    }
    try {
        TimeDifference const delay =
            RunKeepAliveCheck( TheKeepAliveState(), args.downloadManager.Flags(), *args.keepAliveLinks,
                               ReadKeepAliveSettings( args.networkConfig ), args.clock.Now(),
                               args.clock.NowMonotonic() );
        return event.AgainAt( event.monotonicNow + delay );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error in CheckKeepAlive: " << WhatOfCaughtException() << std::endl );
    }
    return WorkReply();
}
