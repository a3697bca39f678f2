// ClusterPeerAddresses.cpp - the cluster's current peer addresses under a read/write lock.

#include "Server/Cluster/ClusterPeerAddresses.h"

#include "Network/MessageEndpoint.h"
#include "Runtime/ThreadModel.h"

ClusterPeerAddresses::ClusterPeerAddresses( ThreadModel& threadModel )
    : m_lock( threadModel.NewReadWriteLock() ) {}

void ClusterPeerAddresses::Set( std::set<std::string> addresses ) {
    WriteLock const lock = LockForWriting( *m_lock );
    m_addresses.swap( addresses );
}

bool ClusterPeerAddresses::Contains( MessageEndpoint const& from ) const {
    std::string address;
    try {
        address = from.GetSendAddress().Address().AddressToString();
    } catch ( ... ) {
        return false;
    }
    ReadLock const lock = LockForReading( *m_lock );
    return m_addresses.count( address ) != 0;
}
