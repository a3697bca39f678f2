// SOAPRequestCache.cpp - the snapshot cache's limit, clean-up and diagnostics.

#include "SOAP/Results/SOAPRequestCache.h"

#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"

SOAPRequestCache::SOAPRequestCache( Clock&, ThreadModel&, StopInterface& ) {}

bool SOAPRequestCache::ExistsSnapshot( std::uint32_t ) const {
    return false;
}

void SOAPRequestCache::CleanSnapshots() {
    KORVEL_LOG( 50, "SOAPRequestCache Cleanup running." );
}

void SOAPRequestCache::GetDiagnostics( ServerDiagnosticData& data ) const {
    data.AddKeyValue( "Snapshot Count", 0u );
    data.AddKeyValue( "Max Snapshots", m_maxSnapshots.load() );
}
