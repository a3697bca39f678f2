// TimeDifference.h - a signed duration in seconds.

#pragma once

#include <compare>

// A signed length of time held as one double number of seconds; fractions, NaN and the
// infinities pass through the arithmetic unchanged. Implicitly made from a number of seconds, so
// time-outs read naturally (SleepFor( 0.5 )).
class TimeDifference {
public:
    constexpr TimeDifference() = default;

    constexpr TimeDifference( double seconds ) : m_seconds( seconds ) {}

    constexpr double Seconds() const { return m_seconds; }

    constexpr TimeDifference operator-() const { return TimeDifference( -m_seconds ); }

    constexpr TimeDifference& operator+=( TimeDifference d ) {
        m_seconds += d.m_seconds;
        return *this;
    }

    constexpr TimeDifference& operator-=( TimeDifference d ) {
        m_seconds -= d.m_seconds;
        return *this;
    }

    constexpr TimeDifference& operator*=( double factor ) {
        m_seconds *= factor;
        return *this;
    }

    constexpr TimeDifference& operator/=( double divisor ) {
        m_seconds /= divisor;
        return *this;
    }

    friend constexpr TimeDifference operator+( TimeDifference a, TimeDifference b ) {
        return TimeDifference( a.m_seconds + b.m_seconds );
    }

    friend constexpr TimeDifference operator-( TimeDifference a, TimeDifference b ) {
        return TimeDifference( a.m_seconds - b.m_seconds );
    }

    friend constexpr TimeDifference operator*( TimeDifference d, double factor ) {
        return TimeDifference( d.m_seconds * factor );
    }

    friend constexpr TimeDifference operator*( double factor, TimeDifference d ) {
        return TimeDifference( factor * d.m_seconds );
    }

    // Scaling: elapsed / 0.001 is the duration counted in milliseconds.
    friend constexpr TimeDifference operator/( TimeDifference d, double divisor ) {
        return TimeDifference( d.m_seconds / divisor );
    }

    // The ratio of two durations.
    friend constexpr double operator/( TimeDifference a, TimeDifference b ) {
        return a.m_seconds / b.m_seconds;
    }

    friend constexpr bool operator==( TimeDifference a, TimeDifference b ) {
        return a.m_seconds == b.m_seconds;
    }

    friend constexpr auto operator<=>( TimeDifference a, TimeDifference b ) {
        return a.m_seconds <=> b.m_seconds;
    }

private:
    double m_seconds = 0;
};
