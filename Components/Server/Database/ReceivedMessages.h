// ReceivedMessages.h - copies of the messages a handler was given, for the stores whose handling
// is not built yet.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Foundation/Owned.h"
#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"

// Appends from any thread; reads copy under the same lock. Agents feed it, so it keeps at most
// Limit copies and counts the rest as dropped.
template <typename Message>
class ReceivedMessages {
public:
    static constexpr std::size_t Limit = 1024;

    explicit ReceivedMessages( ThreadModel& threadModel ) : m_mutex( threadModel.NewMutex( false ) ) {}

    void Add( Message const& message ) {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( m_messages.size() >= Limit ) {
            ++m_dropped;
            return;
        }
        m_messages.push_back( message );
    }

    std::uint64_t Dropped() const {
        MutexLock const lock = LockMutex( *m_mutex );
        return m_dropped;
    }

    std::vector<Message> Get() const {
        MutexLock const lock = LockMutex( *m_mutex );
        return m_messages;
    }

private:
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    std::vector<Message> m_messages;
    std::uint64_t m_dropped = 0;
};
