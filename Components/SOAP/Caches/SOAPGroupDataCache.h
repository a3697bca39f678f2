// SOAPGroupDataCache.h - the API's cache of the computer groups and their select specs.

#pragma once

#include "SOAP/Caches/SOAPRefreshingCache.h"

// Refreshes on a thread of its own between the API server's start and stop; holds no content
// yet, so it counts as loaded after its first pass.
class SOAPGroupDataCache : public SOAPRefreshingCache {
public:
    SOAPGroupDataCache( ThreadModel& threadModel, Clock& clock, StopInterface& stop )
        : SOAPRefreshingCache( "SOAPGroupDataCache", stop, clock, threadModel ) {}
};
