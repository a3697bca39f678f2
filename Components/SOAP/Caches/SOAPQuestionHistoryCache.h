// SOAPQuestionHistoryCache.h - the API's cache of the questions asked recently.

#pragma once

#include "SOAP/Caches/SOAPRefreshingCache.h"

// Refreshes on a thread of its own between the API server's start and stop; holds no content
// yet, so it counts as loaded after its first pass.
class SOAPQuestionHistoryCache : public SOAPRefreshingCache {
public:
    SOAPQuestionHistoryCache( ThreadModel& threadModel, Clock& clock, StopInterface& stop )
        : SOAPRefreshingCache( "SOAPQuestionHistoryCache", stop, clock, threadModel ) {}
};
