// AbsoluteTime.cpp - epochs, calendar and integer conversions and text forms of instants.

#include "Runtime/AbsoluteTime.h"

#include <time.h>

#include <cmath>
#include <istream>
#include <ostream>

#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"

namespace {

constexpr double SECONDS_PER_DAY = 86400;

// The AbsoluteTime of time_t 0 broken down in UTC, or 0 if the C library cannot break it down.
AbsoluteTime BreakDownTime_t( time_t t ) {
    tm universal{};
    if ( gmtime_r( &t, &universal ) == nullptr ) {
        return AbsoluteTime( 0 );
    }
    return UniversalTimeToAbsoluteTime( universal );
}

struct TimeTConstants {
    AbsoluteTime zero;
    double step;
};

TimeTConstants const& GetTimeTConstants() {
    // A function-local static, so that conversions made by other static initialisers already
    // see the computed values.
    static TimeTConstants const constants = [] {
        AbsoluteTime zero = BreakDownTime_t( 0 );
        AbsoluteTime one = BreakDownTime_t( 1 );
        return TimeTConstants{ zero, ( one - zero ).Seconds() };
    }();
    return constants;
}

// Computed during static initialisation, as the constants are read-only from then on.
[[maybe_unused]] TimeTConstants const& g_timeTConstants = GetTimeTConstants();

}  // namespace

AbsoluteTime StartOfGregorianYear( long year ) {
    double const b = static_cast<double>( year - 2001 );
    double const days =
        365 * b + std::floor( 0.25 * b ) - std::floor( b / 100 ) + std::floor( b / 400 );
    return AbsoluteTime( days * SECONDS_PER_DAY );
}

AbsoluteTime AbsoluteTimeEpoch() {
    return StartOfGregorianYear( 2001 );
}

AbsoluteTime LegacyAbsoluteTimeEpoch() {
    return StartOfGregorianYear( 2000 );
}

AbsoluteTime UniversalTimeToAbsoluteTime( tm const& universal ) {
    double seconds = universal.tm_yday * SECONDS_PER_DAY;
    seconds += StartOfGregorianYear( universal.tm_year + 1900L ).Seconds();
    seconds += universal.tm_hour * 3600.0;
    seconds += universal.tm_min * 60.0;
    seconds += universal.tm_sec;
    return AbsoluteTime( seconds );
}

AbsoluteTime Zero_of_time_t() {
    return GetTimeTConstants().zero;
}

AbsoluteTime Time_t_to_AbsoluteTime( long t ) {
    TimeTConstants const& constants = GetTimeTConstants();
    return AbsoluteTime( static_cast<double>( t ) * constants.step + constants.zero.Seconds() );
}

long AbsoluteTime_to_time_t( AbsoluteTime t ) {
    TimeTConstants const& constants = GetTimeTConstants();
    return Nearby<long>( ( t - constants.zero ).Seconds() / constants.step );
}

AbsoluteTime int64_t_to_AbsoluteTime( std::int64_t t ) {
    return Time_t_to_AbsoluteTime( t );
}

std::int64_t AbsoluteTime_to_int64_t( AbsoluteTime t ) {
    return AbsoluteTime_to_time_t( t );
}

std::string AbsoluteTime::strftime( char const* format ) const {
    time_t const t = AbsoluteTime_to_time_t( *this );
    tm universal{};
    if ( gmtime_r( &t, &universal ) == nullptr ) {
        throw InvalidTimeT();
    }
    char buffer[128];
    std::size_t const length = ::strftime( buffer, sizeof buffer, format, &universal );
    return std::string( buffer, length );
}

namespace {

char const* const STREAM_FORMAT = "%Y-%m-%d %H:%M:%S +0000";

}  // namespace

std::ostream& operator<<( std::ostream& stream, AbsoluteTime const& time ) {
    std::string const text = time.strftime( STREAM_FORMAT );
    if ( !text.empty() ) {
        stream << text;
    }
    return stream;
}

LogStream& operator<<( LogStream& stream, AbsoluteTime const& time ) {
    return stream << time.strftime( STREAM_FORMAT );
}

std::ostream& WriteNumericTimeDifference( std::ostream& stream, TimeDifference const& d ) {
    std::streamsize const precision = stream.precision( 15 );
    stream << d.Seconds();
    stream.precision( precision );
    return stream;
}

std::ostream& WriteNumericTime( std::ostream& stream, AbsoluteTime const& time ) {
    return WriteNumericTimeDifference( stream, time - AbsoluteTimeEpoch() );
}

std::istream& ReadNumericTimeDifference( std::istream& stream, TimeDifference& d ) {
    double seconds = 0;
    stream >> seconds;
    if ( !( stream.rdstate() & ( std::ios_base::failbit | std::ios_base::badbit ) ) ) {
        d = TimeDifference( seconds );
    }
    return stream;
}

std::istream& ReadNumericTime( std::istream& stream, AbsoluteTime& time ) {
    TimeDifference d;
    ReadNumericTimeDifference( stream, d );
    if ( !( stream.rdstate() & ( std::ios_base::failbit | std::ios_base::badbit ) ) ) {
        time = AbsoluteTimeEpoch() + d;
    }
    return stream;
}
