// ReadWriteLock.h - the POSIX read/write lock.

#pragma once

#include <pthread.h>

#include "Runtime/ReadWriteLock.h"

namespace Posix {

// A pthread rwlock with default attributes. Acquiring throws ErrnoException on failure;
// releasing and destroying log it.
class ReadWriteLock : public ::ReadWriteLock {
public:
    ReadWriteLock();
    ~ReadWriteLock() override;
    ReadWriteLock( ReadWriteLock const& ) = delete;
    ReadWriteLock& operator=( ReadWriteLock const& ) = delete;

    void AcquireReadLock() override;
    void AcquireWriteLock() override;
    void ReleaseReadLock() override;
    void ReleaseWriteLock() override;

private:
    pthread_rwlock_t m_lock;
};

}  // namespace Posix
