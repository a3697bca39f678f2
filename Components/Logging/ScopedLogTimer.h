// ScopedLogTimer.h - the timing mark around the handling of a request.

#pragma once

#include <string>

#include "Runtime/Timer.h"

class Clock;

// Marks a scope for timing, naming what is timed. Timing output is switched off in this system:
// the timer is made stopped and nothing starts it, so neither LogTime nor the destructor reads
// the clock or writes anything.
class ScopedLogTimer {
public:
    ScopedLogTimer( Clock& clock, std::string const& label, std::string const& detail );
    ~ScopedLogTimer();

    ScopedLogTimer( ScopedLogTimer const& ) = delete;
    ScopedLogTimer& operator=( ScopedLogTimer const& ) = delete;

    // Does nothing while the timer is stopped.
    void LogTime( std::string const& text );

    std::string const& GetLabel() const { return m_label; }

    std::string const& GetDetail() const { return m_detail; }

    bool IsRunning() const { return m_running; }

private:
    Timer m_timer;
    Clock& m_clock;
    std::string m_label;
    std::string m_detail;
    bool m_running = false;
};
