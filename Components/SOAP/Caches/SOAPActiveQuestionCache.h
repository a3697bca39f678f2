// SOAPActiveQuestionCache.h - the API's cache of the questions still being answered.

#pragma once

#include "SOAP/Caches/SOAPRefreshingCache.h"

// Refreshes on a thread of its own between the API server's start and stop; holds no content
// yet, so it counts as loaded after its first pass.
class SOAPActiveQuestionCache : public SOAPRefreshingCache {
public:
    SOAPActiveQuestionCache( ThreadModel& threadModel, Clock& clock, StopInterface& stop )
        : SOAPRefreshingCache( "SOAPActiveQuestionCache", stop, clock, threadModel ) {}
};
