// PosixTime.h - conversions between the time values and the POSIX time types, and sleeping.

#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

namespace Posix {

TimeDifference TimeSpecToTimeDifference( timespec const& t );
TimeDifference TimeValToTimeDifference( timeval const& t );

// Negative durations become {0, 0}; a positive one never becomes a zero wait ({0, 1} at least);
// huge ones saturate at the largest unsigned 64-bit nanosecond count. NaN throws
// ConversionLostNaN<unsigned long, double>.
timespec TimeDifferenceToTimeSpec( TimeDifference d );

// Keeps the sign: -1.5 s is {-1, -500000}. Saturates to the signed 64-bit microsecond range; NaN
// throws ConversionLostNaN<long, double>.
timeval TimeDifferenceToTimeVal( TimeDifference d );

timespec AbsoluteTimeToTimeSpec( AbsoluteTime t );
AbsoluteTime TimeSpecToAbsoluteTime( timespec const& t );
timeval AbsoluteTimeToTimeVal( AbsoluteTime t );
AbsoluteTime TimeValToAbsoluteTime( timeval const& t );

// Milliseconds for a poll time-out: 0 for d <= 0, at least 1 for any positive d, at most
// INT_MAX. NaN throws ConversionLostNaN<int, double>.
int WaitTimeMillis( TimeDifference d );

// Wall-clock time from gettimeofday; throws ErrnoException "Failed on gettimeofday".
AbsoluteTime NowSystemTime();

// Milliseconds since 1970-01-01T00:00:00Z from gettimeofday.
std::int64_t NowUnixTimeMillis();

// Sleeps the whole duration, resuming after signals; negative durations do not sleep. Throws
// ErrnoException "Failed on nanosleep" for errors other than EINTR.
void Sleep( TimeDifference d );

}  // namespace Posix
