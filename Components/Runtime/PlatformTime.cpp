// PlatformTime.cpp - reading the system's wall and monotonic clocks.

#include "Runtime/PlatformTime.h"

#include <errno.h>
#include <time.h>

#include "Runtime/Posix/PosixTime.h"

MonotonicTime LinuxMonotonicClock::Now() const {
    timespec now;
    if ( clock_gettime( CLOCK_MONOTONIC, &now ) != 0 ) {
        throw ErrnoException( "Failed to get monotonic time", errno );
    }
    return MonotonicTime( Posix::TimeSpecToTimeDifference( now ).Seconds() );
}

AbsoluteTime PlatformTime::NowSystemTime() {
    return Posix::NowSystemTime();
}

std::int64_t PlatformTime::NowUnixTimeMillis() {
    return Posix::NowUnixTimeMillis();
}
