// SOAPPluginCache.h - the API's cache of the installed plug-ins and the module servers' plug-ins.

#pragma once

#include "SOAP/Caches/SOAPRefreshingCache.h"

// Refreshes on a thread of its own between the API server's start and stop; holds no content
// yet, so it counts as loaded after its first pass.
class SOAPPluginCache : public SOAPRefreshingCache {
public:
    SOAPPluginCache( ThreadModel& threadModel, Clock& clock, StopInterface& stop )
        : SOAPRefreshingCache( "SOAPPluginCache", stop, clock, threadModel ) {}
};
