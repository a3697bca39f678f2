// ThreadLocalKey.cpp - an owned POSIX thread-local key.

#include "Runtime/Posix/ThreadLocalKey.h"

#include "Foundation/Exceptions.h"

namespace Posix {

ThreadLocalKey::ThreadLocalKey( void ( *cleanup )( void* ) ) {
    int const result = pthread_key_create( &m_key, cleanup );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to create thread-local", result );
    }
}

ThreadLocalKey::~ThreadLocalKey() {
    pthread_key_delete( m_key );
}

void ThreadLocalKey::Set( void* value ) {
    int const result = pthread_setspecific( m_key, value );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to set thread-local value", result );
    }
}

}  // namespace Posix
