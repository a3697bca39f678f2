// TimedStopper.h - a stop interface that turns stopped at a deadline.

#pragma once

#include <atomic>

#include "Runtime/AbsoluteTime.h"
#include "Runtime/StopInterface.h"
#include "Runtime/TimeDifference.h"

class Clock;

// Stopped once the clock's wall time reaches the deadline; RequestStop moves the deadline to
// now. Safe from any thread.
class TimedStopper : public StopInterface {
public:
    TimedStopper( Clock const& clock, TimeDifference d );
    TimedStopper( Clock const& clock, AbsoluteTime deadline );

    bool IsStopped() const override;
    void RequestStop() override;

private:
    Clock const& m_clock;
    std::atomic<AbsoluteTime> m_deadline;
};
