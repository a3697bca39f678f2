// ReflectorFlags.h - the download manager's three ring flags that the keep-alive check writes.

#pragma once

#include <mutex>

// The download manager's view of the ring, read on its own thread: whether this node leads and
// which directions to fetch from the server instead of a peer. Each flag has its own lock.
class ReflectorFlags {
public:
    bool Leader() const { return Get( m_leaderLock, m_leader ); }

    bool Backward() const { return Get( m_backwardLock, m_backward ); }

    bool Forward() const { return Get( m_forwardLock, m_forward ); }

    void SetLeader( bool value ) { Set( m_leaderLock, m_leader, value ); }

    void SetBackward( bool value ) { Set( m_backwardLock, m_backward, value ); }

    void SetForward( bool value ) { Set( m_forwardLock, m_forward, value ); }

private:
    static bool Get( std::mutex& lock, bool const& flag ) {
        std::lock_guard<std::mutex> const hold( lock );
        return flag;
    }

    static void Set( std::mutex& lock, bool& flag, bool value ) {
        std::lock_guard<std::mutex> const hold( lock );
        flag = value;
    }

    mutable std::mutex m_leaderLock;
    mutable std::mutex m_backwardLock;
    mutable std::mutex m_forwardLock;
    bool m_leader = false;
    bool m_backward = false;
    bool m_forward = false;
};
