// EventCount.cpp - the futex under the event count.

#include "Network/EventCount.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Beyond this a timed wait wakes once to look at its clock again.
constexpr double LONGEST_WAIT_SECONDS = 3600;

}  // namespace

EventCount::Key EventCount::PrepareWait() {
    m_waiters.fetch_add( 1 );
    return m_epoch.load();
}

void EventCount::CancelWait() {
    m_waiters.fetch_sub( 1 );
}

void EventCount::Wait( Key key, TimeDifference limit ) {
    Sleep( key, true, limit );
}

void EventCount::Wait( Key key ) {
    Sleep( key, false, TimeDifference( 0 ) );
}

void EventCount::Sleep( Key key, bool timed, TimeDifference limit ) {
    timespec timeout{};
    if ( timed ) {
        double seconds = limit.Seconds();
        if ( !( seconds > 0 ) ) {
            m_waiters.fetch_sub( 1 );
            return;
        }
        seconds = std::min( seconds, LONGEST_WAIT_SECONDS );
        double whole = 0;
        double const fraction = std::modf( seconds, &whole );
        timeout.tv_sec = time_t( whole );
        timeout.tv_nsec = long( fraction * 1e9 );
    }
    // EAGAIN: notified since the key was taken; EINTR: a signal; both return to the caller's loop.
    (void)syscall( SYS_futex, reinterpret_cast<std::uint32_t*>( &m_epoch ), FUTEX_WAIT_PRIVATE, key,
                   timed ? &timeout : nullptr, nullptr, 0 );
    m_waiters.fetch_sub( 1 );
}

void EventCount::NotifyOne() {
    Notify( 1 );
}

void EventCount::NotifyAll() {
    Notify( INT_MAX );
}

void EventCount::Notify( int count ) {
    // The increment orders the notifier's change before its look at the waiters: a waiter that
    // took its key earlier is counted, one that takes it later sees the change.
    m_epoch.fetch_add( 1 );
    if ( m_waiters.load() != 0 ) {
        (void)syscall( SYS_futex, reinterpret_cast<std::uint32_t*>( &m_epoch ), FUTEX_WAKE_PRIVATE,
                       count, nullptr, nullptr, 0 );
    }
}
