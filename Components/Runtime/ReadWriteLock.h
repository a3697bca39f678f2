// ReadWriteLock.h - the abstract shared/exclusive lock and its lock handles.

#pragma once

#include "Foundation/Owned.h"

// A lock that any number of readers share and a writer holds alone. Releasing is logged on
// failure, never thrown, so that the handles may release from destructors.
class ReadWriteLock {
public:
    // The disposer of a read-lock handle.
    struct ReadUnlocker {
        void operator()( ReadWriteLock* lock ) const noexcept;
    };

    // The disposer of a write-lock handle; functions that must run under the write lock take
    // such a handle as proof.
    struct WriteUnlocker {
        void operator()( ReadWriteLock* lock ) const noexcept;
    };

    virtual void AcquireReadLock() = 0;
    virtual void AcquireWriteLock() = 0;
    virtual void ReleaseReadLock() = 0;
    virtual void ReleaseWriteLock() = 0;
    virtual ~ReadWriteLock() = default;
};

using ReadLock = Owned<ReadWriteLock*, ReadWriteLock::ReadUnlocker>;
using WriteLock = Owned<ReadWriteLock*, ReadWriteLock::WriteUnlocker>;

inline ReadLock LockForReading( ReadWriteLock& lock ) {
    lock.AcquireReadLock();
    return ReadLock( &lock );
}

inline WriteLock LockForWriting( ReadWriteLock& lock ) {
    lock.AcquireWriteLock();
    return WriteLock( &lock );
}
