// RespawnBackoff.h - the growing pause before a child that ended too soon is started again.

#pragma once

#include "Runtime/TimeDifference.h"

// 1 s doubling to 60 s while children keep ending within 10 minutes; a longer run starts over.
class RespawnBackoff {
public:
    static constexpr double kFirstPauseSeconds = 1;
    static constexpr double kLongestPauseSeconds = 60;
    static constexpr double kSettledRunSeconds = 600;

    // The pause after a child that ran this long; a run past the settled length resets the
    // pause and gives settledPause.
    TimeDifference After( TimeDifference ran, TimeDifference settledPause );

    // A child that ended because it was asked to: the next short run starts from the first pause.
    void Reset() { m_next = kFirstPauseSeconds; }

private:
    double m_next = kFirstPauseSeconds;
};
