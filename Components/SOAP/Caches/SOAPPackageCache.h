// SOAPPackageCache.h - the API's cache of the packages.

#pragma once

#include "SOAP/Caches/SOAPRefreshingCache.h"

// Refreshes on a thread of its own between the API server's start and stop; holds no content
// yet, so it counts as loaded after its first pass.
class SOAPPackageCache : public SOAPRefreshingCache {
public:
    SOAPPackageCache( ThreadModel& threadModel, Clock& clock, StopInterface& stop )
        : SOAPRefreshingCache( "SOAPPackageCache", stop, clock, threadModel ) {}
};
