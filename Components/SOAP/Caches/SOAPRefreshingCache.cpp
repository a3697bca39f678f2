// SOAPRefreshingCache.cpp - the loaded state and pass count of the API's self-refreshing caches.

#include "SOAP/Caches/SOAPRefreshingCache.h"

#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"

namespace {

constexpr unsigned kMinimumIntervalMs = 1000;

}  // namespace

SOAPRefreshingCache::SOAPRefreshingCache( std::string const& name,
                                          StopInterface& stop,
                                          Clock& clock,
                                          ThreadModel& threadModel )
    : SOAPCacheRefresher( name, kMinimumIntervalMs, stop, clock, threadModel ),
      m_cacheName( name ) {}

SOAPRefreshingCache::~SOAPRefreshingCache() {
    Stop();
}

bool SOAPRefreshingCache::IsLoaded() const {
    if ( m_loaded.load() != 0 ) {
        return true;
    }
    KORVEL_LOG( 80, m_cacheName << " not loaded yet." );
    return false;
}

void SOAPRefreshingCache::GetDiagnostics( ServerDiagnosticData& data ) const {
    data.AddKeyValue( "Loaded", m_loaded.load() != 0 );
    data.AddKeyValue( "Refresh Count", m_refreshCount.load() );
}

TimeDifference SOAPRefreshingCache::GetRefreshInterval() {
    return TimeDifference( 60 );
}

TimeDifference SOAPRefreshingCache::GetRefreshMinimumInterval() {
    return TimeDifference( kMinimumIntervalMs * 0.001 );
}

void SOAPRefreshingCache::DoRefresh() {
    m_refreshCount.fetch_add( 1 );
    m_loaded.exchange( 1 );
}
