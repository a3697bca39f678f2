// ClusterBatchSending.cpp - the peer addresses and the peer turn shared by the cluster jobs.

#include "Server/Cluster/ClusterBatchSending.h"

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Network/SocketAddress.h"
#include "Runtime/Clock.h"

std::set<std::string> PeerSendAddresses(
    std::vector<std::shared_ptr<ServerConnection>> const& peers ) {
    std::string const none = SocketAddress().AddressToString();
    std::set<std::string> addresses;
    for ( std::shared_ptr<ServerConnection> const& peer : peers ) {
        std::string address = peer->GetSendAddress().Address().AddressToString();
        if ( address != none ) {
            addresses.insert( std::move( address ) );
        }
    }
    return addresses;
}

PeerTurn TakePeerTurn( ServerConnection& peer,
                       Clock& clock,
                       std::function<void()> const& send,
                       std::exception_ptr* failure ) {
    if ( peer.failed ) {
        KORVEL_LOG( 40, "Failed flag set, skip server: " << peer.GetName() );
        return PeerTurn::Skipped;
    }
    if ( peer.IsDisconnected() ) {
        KORVEL_LOG( 40, "Null endpoint, skip server: " << peer.GetName() );
        return PeerTurn::Skipped;
    }
    try {
        send();
        peer.Disconnect();
        peer.lastConnectTime = clock.NowMonotonic();
        return PeerTurn::Sent;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Unable to Send to Cluster Server at " << peer.GetSendAddress().ToString()
                                                              << " : " << WhatOfCaughtException() );
        peer.failed = true;
        peer.failureTime = clock.NowMonotonic();
        if ( failure != nullptr && !*failure ) {
            *failure = std::current_exception();
        }
        return PeerTurn::Failed;
    }
}
