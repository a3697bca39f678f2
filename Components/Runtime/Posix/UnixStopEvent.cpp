// UnixStopEvent.cpp - the POSIX stop event: a pipe event that is set once and never reset.

#include "Runtime/Posix/UnixStopEvent.h"

#include <errno.h>
#include <poll.h>

#include "Foundation/Exceptions.h"
#include "Runtime/Posix/PosixTime.h"

namespace {

// One poll of the read end; EINTR counts as an early return.
void PollReadEnd( int fd, int timeoutMillis ) {
    pollfd entry = {};
    entry.fd = fd;
    entry.events = POLLIN;
    if ( poll( &entry, 1, timeoutMillis ) == -1 && errno != EINTR ) {
        throw ErrnoException( "Failed to poll stop event", errno );
    }
}

}  // namespace

void UnixStopEvent::Wait() const {
    while ( !IsStopped() ) {
        PollReadEnd( ReadFd(), -1 );
    }
}

bool UnixStopEvent::WaitFor( TimeDifference d ) const {
    MonotonicTime now = m_clock.Now();
    MonotonicTime const deadline = now + d;
    for ( ;; ) {
        if ( IsStopped() ) {
            return true;
        }
        if ( now >= deadline ) {
            return false;
        }
        PollReadEnd( ReadFd(), Posix::WaitTimeMillis( deadline - now ) );
        now = m_clock.Now();
    }
}
