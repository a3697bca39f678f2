// SOAPTimer.cpp - the stopwatch on an injected clock.

#include "SOAP/Commands/SOAPTimer.h"

#include "Runtime/Clock.h"

void SOAPTimer::Start() {
    m_start = m_clock.NowMonotonic();
    m_running = true;
}

void SOAPTimer::Stop() {
    m_stop = m_clock.NowMonotonic();
    m_running = false;
}

double SOAPTimer::ElapsedTime() const {
    MonotonicTime const end = m_running ? m_clock.NowMonotonic() : m_stop;
    return ( end - m_start ).Seconds();
}
