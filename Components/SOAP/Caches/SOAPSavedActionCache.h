// SOAPSavedActionCache.h - the API's saved actions, reloaded by a periodic job of the server.

#pragma once

#include <atomic>

// Holds no saved actions yet: a Refresh loads nothing and counts the pass. Safe from any thread.
class SOAPSavedActionCache {
public:
    SOAPSavedActionCache() = default;

    SOAPSavedActionCache( SOAPSavedActionCache const& ) = delete;
    SOAPSavedActionCache& operator=( SOAPSavedActionCache const& ) = delete;

    void Refresh() { m_refreshCount.fetch_add( 1 ); }

    unsigned GetRefreshCount() const { return m_refreshCount.load(); }

private:
    std::atomic<unsigned> m_refreshCount{ 0 };
};
