// ScopedLogTimer.cpp - the switched-off request timer.

#include "Logging/ScopedLogTimer.h"

ScopedLogTimer::ScopedLogTimer( Clock& clock, std::string const& label, std::string const& detail )
    : m_clock( clock ), m_label( label ), m_detail( detail ) {}

ScopedLogTimer::~ScopedLogTimer() = default;

void ScopedLogTimer::LogTime( std::string const& /*text*/ ) {
    // Nothing starts the timer in this system, so there is never a time to report.
}
