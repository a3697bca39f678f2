// ReadWriteLock.cpp - the POSIX read/write lock.

#include "Runtime/Posix/ReadWriteLock.h"

#include "Foundation/Exceptions.h"
#include "Runtime/Posix/IgnoredFailure.h"

namespace Posix {

ReadWriteLock::ReadWriteLock() {
    int const result = pthread_rwlock_init( &m_lock, nullptr );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to init read-write lock", result );
    }
}

ReadWriteLock::~ReadWriteLock() {
    int const result = pthread_rwlock_destroy( &m_lock );
    if ( result != 0 ) {
        LogIgnoredFailure( "Failed to destroy read-write lock", result );
    }
}

void ReadWriteLock::AcquireReadLock() {
    int const result = pthread_rwlock_rdlock( &m_lock );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to acquire read lock", result );
    }
}

void ReadWriteLock::AcquireWriteLock() {
    int const result = pthread_rwlock_wrlock( &m_lock );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to acquire write lock", result );
    }
}

void ReadWriteLock::ReleaseReadLock() {
    int const result = pthread_rwlock_unlock( &m_lock );
    if ( result != 0 ) {
        LogIgnoredFailure( "Failed to release read lock", result );
    }
}

void ReadWriteLock::ReleaseWriteLock() {
    int const result = pthread_rwlock_unlock( &m_lock );
    if ( result != 0 ) {
        LogIgnoredFailure( "Failed to release write lock", result );
    }
}

}  // namespace Posix
