// SSLSessionStore.cpp - the per-peer TLS session store and the context callback that fills it.

#include "Network/SSLSessionStore.h"

#include "Foundation/LogStream.h"
#include "Runtime/ThreadModel.h"

namespace {

class SSLSessionStoreCallback : public SSLSessionCallback {
public:
    explicit SSLSessionStoreCallback( SSLSessionStore* store ) : m_store( store ) {}

    // A session the store refuses is deleted on return.
    void OnNewSession( SSLConnection const& connection, OwnedSSLSession session ) override {
        m_store->StoreSession( connection, session );
    }

private:
    SSLSessionStore* m_store;
};

}  // namespace

SSLSessionStore::SSLSessionStore( ThreadModel const& threadModel )
    : m_lock( threadModel.NewReadWriteLock() ),
      m_callback( std::make_shared<SSLSessionStoreCallback>( this ) ) {}

std::shared_ptr<SSLSession> SSLSessionStore::TryGetSession( SocketAddress const& peer ) const {
    ReadLock const lock = LockForReading( *m_lock );
    auto const found = m_maps.sessions.find( peer );
    return found == m_maps.sessions.end() ? std::shared_ptr<SSLSession>() : found->second;
}

void SSLSessionStore::AddSSLConnection( SSLConnection const& connection,
                                        SocketAddress const& peer ) {
    WriteLock const lock = LockForWriting( *m_lock );
    m_maps.connections.insert_or_assign( &connection, peer );
    ++m_maps.liveCounts[peer];
}

bool SSLSessionStore::StoreSession( SSLConnection const& connection, OwnedSSLSession& session ) {
    WriteLock const lock = LockForWriting( *m_lock );
    auto const found = m_maps.connections.find( &connection );
    if ( found == m_maps.connections.end() ) {
        KORVEL_LOG( 20, "Received SSL session for unknown connection instance" );
        return false;
    }
    KORVEL_LOG( 40, "Received SSL session for peer address: " << found->second.ToString() );
    m_maps.sessions[found->second] = std::shared_ptr<SSLSession>( session.Release() );
    return true;
}

void SSLSessionStore::RemoveSSLConnection( SSLConnection const& connection ) {
    WriteLock const lock = LockForWriting( *m_lock );
    auto const found = m_maps.connections.find( &connection );
    if ( found == m_maps.connections.end() ) {
        return;
    }
    unsigned& count = m_maps.liveCounts[found->second];
    if ( count > 0 ) {
        --count;
    }
    m_maps.connections.erase( found );
}

void SSLSessionStore::FlushInactiveSessions() {
    WriteLock const lock = LockForWriting( *m_lock );
    for ( auto it = m_maps.sessions.begin(); it != m_maps.sessions.end(); ) {
        if ( m_maps.liveCounts[it->first] == 0 ) {
            it = m_maps.sessions.erase( it );
        } else {
            ++it;
        }
    }
}
