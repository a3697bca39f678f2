// EventCount.h - blocking for lock-free queues and flags: waiters sleep on a futex, and a notifier
// makes a system call only when someone sleeps.

#pragma once

#include <atomic>
#include <cstdint>

#include "Runtime/TimeDifference.h"

// A waiter announces itself with PrepareWait, checks its condition once more, and then either
// CancelWait or Wait. A notifier changes the condition first and then calls NotifyOne or
// NotifyAll; a notification that comes between PrepareWait and Wait makes Wait return at once,
// so no wake-up is lost. Wake-ups may be spurious: waiters check their condition in a loop.
class EventCount {
public:
    using Key = std::uint32_t;

    Key PrepareWait();
    void CancelWait();
    // Sleeps until notified after the key was taken, or until the time (real time) has passed;
    // a time beyond an hour sleeps an hour at most.
    void Wait( Key key, TimeDifference limit );
    // Sleeps until notified after the key was taken.
    void Wait( Key key );

    void NotifyOne();
    void NotifyAll();

    unsigned WaiterCount() const { return m_waiters.load(); }

private:
    void Notify( int count );
    void Sleep( Key key, bool timed, TimeDifference limit );

    std::atomic<std::uint32_t> m_epoch{ 0 };
    std::atomic<std::uint32_t> m_waiters{ 0 };
};
