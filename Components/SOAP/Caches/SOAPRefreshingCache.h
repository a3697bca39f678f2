// SOAPRefreshingCache.h - what the API's self-refreshing caches share while they hold no content
// of their own: the loaded state, the pass count and the intervals.

#pragma once

#include <atomic>
#include <string>

#include "SOAP/Caches/SOAPCacheRefresher.h"

class ServerDiagnosticData;

// A cache whose refresh thread marks it loaded after its first pass; until its content lands a
// pass loads nothing. IsLoaded logs "<name> not loaded yet." at level 80 while it is not.
// Refreshes every minute, at most once a second on request. Safe from any thread.
class SOAPRefreshingCache : public SOAPCacheRefresher {
public:
    SOAPRefreshingCache( std::string const& name,
                         StopInterface& stop,
                         Clock& clock,
                         ThreadModel& threadModel );
    // Stops the thread; a derived cache with members of its own stops it in its own destructor.
    ~SOAPRefreshingCache() override;

    bool IsLoaded() const;

    // Completed passes since construction.
    unsigned GetRefreshCount() const { return m_refreshCount.load(); }

    // "Loaded" and "Refresh Count".
    void GetDiagnostics( ServerDiagnosticData& data ) const;

    TimeDifference GetRefreshInterval() override;
    TimeDifference GetRefreshMinimumInterval() override;
    void DoRefresh() override;

    void SetLoadedForTesting( bool loaded ) { m_loaded.exchange( loaded ? 1 : 0 ); }

private:
    std::string m_cacheName;
    std::atomic<unsigned> m_loaded{ 0 };
    std::atomic<unsigned> m_refreshCount{ 0 };
};
