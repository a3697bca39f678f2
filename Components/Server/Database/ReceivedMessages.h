// ReceivedMessages.h - copies of the messages a handler was given, for the stores whose handling
// is not built yet.

#pragma once

#include <vector>

#include "Foundation/Owned.h"
#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"

// Appends from any thread; reads copy under the same lock.
template <typename Message>
class ReceivedMessages {
public:
    explicit ReceivedMessages( ThreadModel& threadModel ) : m_mutex( threadModel.NewMutex( false ) ) {}

    void Add( Message const& message ) {
        MutexLock const lock = LockMutex( *m_mutex );
        m_messages.push_back( message );
    }

    std::vector<Message> Get() const {
        MutexLock const lock = LockMutex( *m_mutex );
        return m_messages;
    }

private:
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    std::vector<Message> m_messages;
};
