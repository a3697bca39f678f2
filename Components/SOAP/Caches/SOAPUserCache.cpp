// SOAPUserCache.cpp - the loaded state of the API's user cache.

#include "SOAP/Caches/SOAPUserCache.h"

#include "Foundation/LogStream.h"

void SOAPUserCache::Refresh() {
    m_refreshCount.fetch_add( 1 );
    m_loaded.exchange( 1 );
}

bool SOAPUserCache::IsLoaded() const {
    if ( m_loaded.load() != 0 ) {
        return true;
    }
    KORVEL_LOG( 80, "SOAPUserCache not loaded yet." );
    return false;
}
