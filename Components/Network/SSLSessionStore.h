// SSLSessionStore.h - the last TLS session per peer address, offered again by outgoing connections.

#pragma once

#include <map>
#include <memory>

#include "Cryptosystem/SSLContext.h"
#include "Foundation/Owned.h"
#include "Network/SocketAddress.h"
#include "Runtime/ReadWriteLock.h"

class SSLConnection;
class ThreadModel;

// Maps live engines to their peers and peers to their newest session. Its callback holds a
// plain pointer to it: the store must outlive every context given its callback.
class SSLSessionStore {
public:
    struct Maps {
        std::map<SSLConnection const*, SocketAddress> connections;
        std::map<SocketAddress, std::shared_ptr<SSLSession>> sessions;
        // Never shrinks: an address once used keeps its entry, possibly 0.
        std::map<SocketAddress, unsigned> liveCounts;
    };

    explicit SSLSessionStore( ThreadModel const& threadModel );
    SSLSessionStore( SSLSessionStore const& ) = delete;
    SSLSessionStore& operator=( SSLSessionStore const& ) = delete;

    std::shared_ptr<SSLSession> TryGetSession( SocketAddress const& peer ) const;
    void AddSSLConnection( SSLConnection const& connection, SocketAddress const& peer );
    // False, leaving the session with the caller, when the connection was never added.
    bool StoreSession( SSLConnection const& connection, OwnedSSLSession& session );
    void RemoveSSLConnection( SSLConnection const& connection );
    // Drops the sessions of peers without a live engine.
    void FlushInactiveSessions();

    // For SSLContextConfiguration::SetSessionCallback.
    std::shared_ptr<SSLSessionCallback> const& GetCallback() const { return m_callback; }

private:
    Maps m_maps;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    std::shared_ptr<SSLSessionCallback> m_callback;
};
