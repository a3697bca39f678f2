// ReadWriteLock.cpp - releasing read and write lock handles.

#include "Runtime/ReadWriteLock.h"

#include "Runtime/Posix/IgnoredFailure.h"

void ReadWriteLock::ReadUnlocker::operator()( ReadWriteLock* lock ) const noexcept {
    if ( lock == nullptr ) {
        return;
    }
    try {
        lock->ReleaseReadLock();
    } catch ( ... ) {
        Posix::LogIgnoredException();
    }
}

void ReadWriteLock::WriteUnlocker::operator()( ReadWriteLock* lock ) const noexcept {
    if ( lock == nullptr ) {
        return;
    }
    try {
        lock->ReleaseWriteLock();
    } catch ( ... ) {
        Posix::LogIgnoredException();
    }
}
