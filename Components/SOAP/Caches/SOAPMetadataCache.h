// SOAPMetadataCache.h - the API's cache of the metadata items of its objects.

#pragma once

#include "SOAP/Caches/SOAPRefreshingCache.h"

// Refreshes on a thread of its own between the API server's start and stop; holds no content
// yet, so it counts as loaded after its first pass.
class SOAPMetadataCache : public SOAPRefreshingCache {
public:
    SOAPMetadataCache( ThreadModel& threadModel, Clock& clock, StopInterface& stop )
        : SOAPRefreshingCache( "SOAPMetadataCache", stop, clock, threadModel ) {}
};
