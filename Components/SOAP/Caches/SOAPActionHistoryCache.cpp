// SOAPActionHistoryCache.cpp - the diagnostics of the action history cache.

#include "SOAP/Caches/SOAPActionHistoryCache.h"

#include "Foundation/ServerDiagnosticData.h"

void SOAPActionHistoryCache::GetDiagnostics( ServerDiagnosticData& data ) const {
    data.AddKeyValue( "Refresh Count", m_refreshCount.load() );
}
