// TimedStopper.cpp - a stop interface that turns stopped at a deadline.

#include "Runtime/TimedStopper.h"

#include "Runtime/Clock.h"

TimedStopper::TimedStopper( Clock const& clock, TimeDifference d )
    : m_clock( clock ), m_deadline( clock.Now() + d ) {}

TimedStopper::TimedStopper( Clock const& clock, AbsoluteTime deadline )
    : m_clock( clock ), m_deadline( deadline ) {}

bool TimedStopper::IsStopped() const {
    return m_clock.Now() >= m_deadline.load();
}

void TimedStopper::RequestStop() {
    m_deadline.store( m_clock.Now() );
}
