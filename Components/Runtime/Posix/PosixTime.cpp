// PosixTime.cpp - conversions between the time values and the POSIX time types, and sleeping.

#include "Runtime/Posix/PosixTime.h"

#include <errno.h>

#include "Foundation/NumericConversion.h"

namespace Posix {

TimeDifference TimeSpecToTimeDifference( timespec const& t ) {
    return TimeDifference( static_cast<double>( t.tv_sec ) +
                           static_cast<double>( t.tv_nsec ) * 1e-9 );
}

TimeDifference TimeValToTimeDifference( timeval const& t ) {
    return TimeDifference( static_cast<double>( t.tv_sec ) +
                           static_cast<double>( t.tv_usec ) * 1e-6 );
}

timespec TimeDifferenceToTimeSpec( TimeDifference d ) {
    // Negative counts saturate to 0 and counts of 2^64 or more to the largest one.
    unsigned long const nanoseconds = Nearby<unsigned long>( d.Seconds() / 1e-9 );
    timespec result;
    result.tv_sec = static_cast<time_t>( nanoseconds / 1000000000UL );
    result.tv_nsec = static_cast<long>( nanoseconds % 1000000000UL );
    if ( result.tv_sec == 0 && result.tv_nsec == 0 && d.Seconds() > 0 ) {
        // A positive wait must not turn into a poll.
        result.tv_nsec = 1;
    }
    return result;
}

timeval TimeDifferenceToTimeVal( TimeDifference d ) {
    long const microseconds = Nearby<long>( d.Seconds() / 1e-6 );
    timeval result;
    result.tv_sec = microseconds / 1000000L;
    result.tv_usec = microseconds % 1000000L;
    return result;
}

timespec AbsoluteTimeToTimeSpec( AbsoluteTime t ) {
    return TimeDifferenceToTimeSpec( t - Zero_of_time_t() );
}

AbsoluteTime TimeSpecToAbsoluteTime( timespec const& t ) {
    return Zero_of_time_t() + TimeSpecToTimeDifference( t );
}

timeval AbsoluteTimeToTimeVal( AbsoluteTime t ) {
    return TimeDifferenceToTimeVal( t - Zero_of_time_t() );
}

AbsoluteTime TimeValToAbsoluteTime( timeval const& t ) {
    return Zero_of_time_t() + TimeValToTimeDifference( t );
}

int WaitTimeMillis( TimeDifference d ) {
    if ( d <= 0 ) {
        return 0;
    }
    int const milliseconds = Nearby<int>( d.Seconds() / 0.001 );
    return milliseconds < 1 ? 1 : milliseconds;
}

namespace {

timeval GetTimeOfDay() {
    timeval now;
    if ( gettimeofday( &now, nullptr ) != 0 ) {
        throw ErrnoException( "Failed on gettimeofday", errno );
    }
    return now;
}

}  // namespace

AbsoluteTime NowSystemTime() {
    return TimeValToAbsoluteTime( GetTimeOfDay() );
}

std::int64_t NowUnixTimeMillis() {
    timeval const now = GetTimeOfDay();
    return static_cast<std::int64_t>( now.tv_sec ) * 1000 + now.tv_usec / 1000;
}

void Sleep( TimeDifference d ) {
    // A NaN passes this test and throws in the conversion.
    if ( d < 0 ) {
        d = 0;
    }
    timespec request = TimeDifferenceToTimeSpec( d );
    timespec remaining;
    while ( nanosleep( &request, &remaining ) != 0 ) {
        int const error = errno;
        if ( error != EINTR ) {
            throw ErrnoException( "Failed on nanosleep", error );
        }
        request = remaining;
    }
}

}  // namespace Posix
