// RespawnBackoff.cpp - the growing respawn pause.

#include "Client/RespawnBackoff.h"

#include <algorithm>

TimeDifference RespawnBackoff::After( TimeDifference ran, TimeDifference settledPause ) {
    if ( ran.Seconds() > kSettledRunSeconds ) {
        m_next = kFirstPauseSeconds;
        return settledPause;
    }
    double const pause = m_next;
    m_next = std::min( m_next * 2, kLongestPauseSeconds );
    return std::max( TimeDifference( pause ), settledPause );
}
