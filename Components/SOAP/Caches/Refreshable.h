// Refreshable.h - what a component holds of a cache that it asks to refresh after writing.

#pragma once

#include "Runtime/TimeDifference.h"

// A cache that can be asked for a refresh and waited for: true when a refresh completed within
// attempts waits of timeout each, or when none was needed (see SOAPCacheRefresher).
class Refreshable {
public:
    virtual bool Refresh( TimeDifference timeout, unsigned int attempts, bool force ) = 0;

protected:
    ~Refreshable() = default;
};
