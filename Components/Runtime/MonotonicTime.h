// MonotonicTime.h - an instant of the operating system's monotonic clock.

#pragma once

#include <compare>
#include <iosfwd>

#include "Runtime/TimeDifference.h"

class LogStream;

// An instant of CLOCK_MONOTONIC held as one double, in seconds from that clock's origin. It has
// no relation to wall time; only differences between two such instants mean anything.
class MonotonicTime {
public:
    constexpr MonotonicTime() = default;

    constexpr explicit MonotonicTime( double seconds ) : m_seconds( seconds ) {}

    constexpr double Seconds() const { return m_seconds; }

    // Whole seconds as unsigned 32 bits, saturating at both ends; NaN throws
    // ConversionLostNaN<unsigned int, double>.
    unsigned int ToSeconds() const;

    constexpr bool IsNan() const { return m_seconds != m_seconds; }

    static constexpr MonotonicTime FromSeconds( unsigned int seconds ) {
        return MonotonicTime( static_cast<double>( seconds ) );
    }

    constexpr MonotonicTime& operator+=( TimeDifference d ) {
        m_seconds += d.Seconds();
        return *this;
    }

    constexpr MonotonicTime& operator-=( TimeDifference d ) {
        m_seconds -= d.Seconds();
        return *this;
    }

    friend constexpr MonotonicTime operator+( MonotonicTime t, TimeDifference d ) {
        return MonotonicTime( t.m_seconds + d.Seconds() );
    }

    friend constexpr MonotonicTime operator+( TimeDifference d, MonotonicTime t ) {
        return MonotonicTime( d.Seconds() + t.m_seconds );
    }

    friend constexpr MonotonicTime operator-( MonotonicTime t, TimeDifference d ) {
        return MonotonicTime( t.m_seconds - d.Seconds() );
    }

    friend constexpr TimeDifference operator-( MonotonicTime a, MonotonicTime b ) {
        return TimeDifference( a.m_seconds - b.m_seconds );
    }

    friend constexpr bool operator==( MonotonicTime a, MonotonicTime b ) {
        return a.m_seconds == b.m_seconds;
    }

    friend constexpr auto operator<=>( MonotonicTime a, MonotonicTime b ) {
        return a.m_seconds <=> b.m_seconds;
    }

private:
    double m_seconds = 0;
};

// The seconds as a plain double in the stream's current format.
std::ostream& operator<<( std::ostream& stream, MonotonicTime const& time );
LogStream& operator<<( LogStream& stream, MonotonicTime const& time );
