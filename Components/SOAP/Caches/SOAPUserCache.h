// SOAPUserCache.h - the API's users, reloaded by a periodic job of the server.

#pragma once

#include <atomic>

class ServerDiagnosticData;

// Holds no users yet: a Refresh loads nothing and marks the cache loaded. IsLoaded logs
// "SOAPUserCache not loaded yet." at level 80 while it is not. Safe from any thread.
class SOAPUserCache {
public:
    SOAPUserCache() = default;

    SOAPUserCache( SOAPUserCache const& ) = delete;
    SOAPUserCache& operator=( SOAPUserCache const& ) = delete;

    void Refresh();
    bool IsLoaded() const;

    unsigned GetRefreshCount() const { return m_refreshCount.load(); }

    void SetLoadedForTesting( bool loaded ) { m_loaded.exchange( loaded ? 1 : 0 ); }

private:
    std::atomic<unsigned> m_loaded{ 0 };
    std::atomic<unsigned> m_refreshCount{ 0 };
};
