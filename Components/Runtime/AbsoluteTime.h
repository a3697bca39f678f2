// AbsoluteTime.h - wall-clock instants, their epochs and their integer and calendar conversions.

#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "Foundation/Exceptions.h"
#include "Runtime/TimeDifference.h"

struct tm;
class LogStream;

// A wall-clock instant held as one double: seconds since 2001-01-01T00:00:00 UTC on the
// proleptic Gregorian calendar with 86,400-second days (no leap seconds), so it equals POSIX
// time minus 978,307,200. NaN and the infinities can occur; conversions to integers reject NaN.
class AbsoluteTime {
public:
    constexpr AbsoluteTime() = default;

    constexpr explicit AbsoluteTime( double seconds ) : m_seconds( seconds ) {}

    constexpr double Seconds() const { return m_seconds; }

    // The instant in UTC formatted by the C strftime; empty when the text is empty or longer
    // than 127 characters. NaN throws ConversionLostNaN<long, double>; an instant that cannot be
    // broken down into calendar fields throws InvalidTimeT.
    std::string strftime( char const* format ) const;

    constexpr AbsoluteTime& operator+=( TimeDifference d ) {
        m_seconds += d.Seconds();
        return *this;
    }

    constexpr AbsoluteTime& operator-=( TimeDifference d ) {
        m_seconds -= d.Seconds();
        return *this;
    }

    friend constexpr AbsoluteTime operator+( AbsoluteTime t, TimeDifference d ) {
        return AbsoluteTime( t.m_seconds + d.Seconds() );
    }

    friend constexpr AbsoluteTime operator+( TimeDifference d, AbsoluteTime t ) {
        return AbsoluteTime( d.Seconds() + t.m_seconds );
    }

    friend constexpr AbsoluteTime operator-( AbsoluteTime t, TimeDifference d ) {
        return AbsoluteTime( t.m_seconds - d.Seconds() );
    }

    friend constexpr TimeDifference operator-( AbsoluteTime a, AbsoluteTime b ) {
        return TimeDifference( a.m_seconds - b.m_seconds );
    }

    friend constexpr bool operator==( AbsoluteTime a, AbsoluteTime b ) {
        return a.m_seconds == b.m_seconds;
    }

    friend constexpr auto operator<=>( AbsoluteTime a, AbsoluteTime b ) {
        return a.m_seconds <=> b.m_seconds;
    }

private:
    double m_seconds = 0;
};

// An instant that the C library cannot break down into calendar fields.
class InvalidTimeT : public BasicException {};

// January 1st, 00:00:00 UTC, of the year; exact for every proleptic Gregorian year.
AbsoluteTime StartOfGregorianYear( long year );

// 2001-01-01, the origin of AbsoluteTime (0).
AbsoluteTime AbsoluteTimeEpoch();

// 2000-01-01; with AbsoluteTimeEpoch() it marks a stored instant as not set.
AbsoluteTime LegacyAbsoluteTimeEpoch();

// From the day of the year, hour, minute and second of a UTC breakdown; tm_mon, tm_mday,
// tm_wday and tm_isdst are ignored.
AbsoluteTime UniversalTimeToAbsoluteTime( tm const& universal );

// The AbsoluteTime of time_t 0 (-978,307,200 on Linux).
AbsoluteTime Zero_of_time_t();

AbsoluteTime Time_t_to_AbsoluteTime( long t );

// Truncated toward zero and saturated to the signed 64-bit range; NaN throws
// ConversionLostNaN<long, double>.
long AbsoluteTime_to_time_t( AbsoluteTime t );

AbsoluteTime int64_t_to_AbsoluteTime( std::int64_t t );

std::int64_t AbsoluteTime_to_int64_t( AbsoluteTime t );

// "%Y-%m-%d %H:%M:%S +0000", whole seconds; the std::ostream form writes nothing for an empty
// text.
std::ostream& operator<<( std::ostream& stream, AbsoluteTime const& time );
LogStream& operator<<( LogStream& stream, AbsoluteTime const& time );

// Seconds since AbsoluteTimeEpoch() with 15 significant digits for this one insertion; the
// stream's other format flags apply.
std::ostream& WriteNumericTime( std::ostream& stream, AbsoluteTime const& time );
std::ostream& WriteNumericTimeDifference( std::ostream& stream, TimeDifference const& d );

// Read a double; the target changes only if the stream has neither failbit nor badbit set.
std::istream& ReadNumericTime( std::istream& stream, AbsoluteTime& time );
std::istream& ReadNumericTimeDifference( std::istream& stream, TimeDifference& d );
