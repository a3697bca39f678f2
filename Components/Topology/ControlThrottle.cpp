// ControlThrottle.cpp - windows of 100 control messages per direction.

#include "Topology/ControlThrottle.h"

#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Topology/NetworkConfig.h"

ControlThrottle::ControlThrottle( Clock& clock,
                                  NetworkConfig const& config,
                                  StopInterface const& stop )
    : m_clock( clock ), m_config( config ), m_stop( stop ) {
    m_forward.mark = clock.Now();
    m_back.mark = AbsoluteTime( 0 );
}

void ControlThrottle::ThrottleMessageSpeed( bool back ) {
    unsigned const rate = m_config.GetMessagesPerSecond();
    if ( rate == 0 || m_stop.IsStopped() ) {
        return;
    }
    Direction& direction = back ? m_back : m_forward;
    TimeDifference elapsed( 86400 );
    if ( direction.count + 1 <= 100 ) {
        ++direction.count;
    } else {
        direction.count = 0;
        AbsoluteTime const t = m_clock.Now();
        if ( t > direction.mark ) {
            elapsed = t - direction.mark;
        }
        direction.mark = t;
    }
    TimeDifference const window( 100.0 / rate );
    if ( window > elapsed ) {
        TimeDifference const wait = window - elapsed;
        KORVEL_LOG( 40,
                    "Throttle Messages, sleep for " << wait.Seconds() / 0.001 << " milliseconds." );
        if ( wait > TimeDifference( 0.001 ) ) {
            m_clock.SleepFor( wait );
        }
    }
}
