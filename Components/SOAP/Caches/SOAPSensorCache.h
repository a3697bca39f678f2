// SOAPSensorCache.h - the API's cache of the sensors and of the preview sensors.

#pragma once

#include "SOAP/Caches/SOAPRefreshingCache.h"

// Refreshes on a thread of its own between the API server's start and stop; holds no content
// yet, so it counts as loaded after its first pass.
class SOAPSensorCache : public SOAPRefreshingCache {
public:
    SOAPSensorCache( ThreadModel& threadModel, Clock& clock, StopInterface& stop )
        : SOAPRefreshingCache( "SOAPSensorCache", stop, clock, threadModel ) {}

    // Rebuilds the preview sensors; there are none yet.
    void UpdatePreviewSensors() {}
};
