// ThreadLocalKey.h - an owned POSIX thread-local key.

#pragma once

#include <pthread.h>

namespace Posix {

// One pthread key whose clean-up function runs, with the thread's non-null value, when a thread
// that set a value ends.
class ThreadLocalKey {
public:
    explicit ThreadLocalKey( void ( *cleanup )( void* ) );
    ~ThreadLocalKey();
    ThreadLocalKey( ThreadLocalKey const& ) = delete;
    ThreadLocalKey& operator=( ThreadLocalKey const& ) = delete;

    void Set( void* value );

    void* Get() const { return pthread_getspecific( m_key ); }

private:
    pthread_key_t m_key;
};

}  // namespace Posix
