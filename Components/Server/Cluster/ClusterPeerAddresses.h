// ClusterPeerAddresses.h - the addresses of the cluster's current peer servers, which the cluster
// jobs set and the message handlers consult.

#pragma once

#include <set>
#include <string>

#include "Foundation/Owned.h"
#include "Runtime/ReadWriteLock.h"

class MessageEndpoint;
class ThreadModel;

// Trust in data marked as forwarded by a peer server rests on where the connection comes from
// (its send address), never on what the sender's label claims.
class ClusterPeerAddresses {
public:
    explicit ClusterPeerAddresses( ThreadModel& threadModel );

    // Replaces the addresses (IP address texts, no port).
    void Set( std::set<std::string> addresses );

    // Whether the connection comes from one of them; false when its address cannot be read.
    bool Contains( MessageEndpoint const& from ) const;

private:
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    std::set<std::string> m_addresses;
};
