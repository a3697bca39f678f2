// ControlThrottle.h - the pacing of producers of control messages to MessagesPerSecond.

#pragma once

#include <cstdint>

#include "Runtime/AbsoluteTime.h"

class Clock;
class NetworkConfig;
class StopInterface;

// Every 101st control message in one direction makes its producer wait until 100 /
// MessagesPerSecond seconds have passed since the previous such point; a rate of 0 paces
// nothing. The counts only pace the producer, so they are not guarded: one producer thread.
class ControlThrottle {
public:
    ControlThrottle( Clock& clock, NetworkConfig const& config, StopInterface const& stop );

    void ThrottleMessageSpeed( bool back );

private:
    struct Direction {
        std::uint32_t count = 0;
        AbsoluteTime mark;
    };

    Clock& m_clock;
    NetworkConfig const& m_config;
    StopInterface const& m_stop;
    Direction m_forward;
    Direction m_back;
};
