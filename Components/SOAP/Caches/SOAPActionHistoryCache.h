// SOAPActionHistoryCache.h - the API's cache of the actions issued recently, refreshed by a
// periodic job of the server.

#pragma once

#include <atomic>

class ServerDiagnosticData;

// Holds no actions yet: a Refresh loads nothing and counts the pass. Safe from any thread.
class SOAPActionHistoryCache {
public:
    SOAPActionHistoryCache() = default;

    SOAPActionHistoryCache( SOAPActionHistoryCache const& ) = delete;
    SOAPActionHistoryCache& operator=( SOAPActionHistoryCache const& ) = delete;

    void Refresh() { m_refreshCount.fetch_add( 1 ); }

    unsigned GetRefreshCount() const { return m_refreshCount.load(); }

    // "Refresh Count".
    void GetDiagnostics( ServerDiagnosticData& data ) const;

private:
    std::atomic<unsigned> m_refreshCount{ 0 };
};
