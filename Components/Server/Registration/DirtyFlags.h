// DirtyFlags.h - one pass of cheap change checks that sets the dirty flags of the loaders.

#pragma once

#include <functional>
#include <vector>

#include "SOAP/Results/AtomicExchangeable.h"

class StopInterface;

// A change check and the loader flag it sets when it reports a change; failureText is logged at
// level 10 when the check throws (the exception's own text is not).
struct DirtyFlagCheck {
    AtomicExchangeable<unsigned>* flag;
    char const* failureText;
    std::function<bool()> check;
};

// Runs the checks in order, each guarded on its own: a change stores 1 in its flag (flags are
// only ever set here, never cleared), a failure costs only that check. A stop seen before a
// check ends the pass; flags already set stay set.
void RunDirtyFlagChecks( std::vector<DirtyFlagCheck> const& checks, StopInterface& stop );
