// Clock.cpp - the plain standard clock.

#include "Runtime/Clock.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "Foundation/NumericConversion.h"

AbsoluteTime CStandardClock::Now() const {
    return AbsoluteTime( difftime( time( nullptr ), 0 ) + Zero_of_time_t().Seconds() );
}

MonotonicTime CStandardClock::NowMonotonic() const {
    return m_monotonic.Now();
}

void CStandardClock::SleepFor( TimeDifference d ) const {
    if ( d < 0 ) {
        usleep( 0 );
        return;
    }
    // usleep takes less than one second; longer sleeps take whole seconds first and then the
    // fraction, which must not be dropped.
    unsigned long const microseconds = Nearby<unsigned long>( d.Seconds() / 1e-6 );
    if ( microseconds < 1000000UL ) {
        usleep( static_cast<useconds_t>( microseconds ) );
        return;
    }
    unsigned int const seconds = static_cast<unsigned int>( std::min<unsigned long>(
        microseconds / 1000000UL, std::numeric_limits<unsigned int>::max() ) );
    if ( sleep( seconds ) != 0 ) {
        // Interrupted by a signal: end early, as a signal is meant to.
        return;
    }
    usleep( static_cast<useconds_t>( microseconds % 1000000UL ) );
}
