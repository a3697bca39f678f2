// Mutex.h - the abstract mutex, its lock handle and the condition variable bound to it.

#pragma once

#include "Foundation/Owned.h"
#include "Runtime/TimeDifference.h"

class ConditionVariable;

namespace Posix {
class Mutex;
}  // namespace Posix

// A lock made by the thread model (mutexes of NewMutex( false ) are not recursive). A held lock
// is a lock handle, Owned<Mutex*, Mutex::Unlocker>, which functions take as proof that their
// caller holds the mutex; destroying or resetting the handle unlocks.
class Mutex {
public:
    // The disposer of a lock handle. Handles are released in destructors and while unwinding,
    // so a failure to release is logged at level 0 and swallowed, never thrown.
    struct Unlocker {
        void operator()( Mutex* mutex ) const noexcept;
    };

    virtual void AquireLock() = 0;
    virtual void ReleaseLock() = 0;
    virtual Owned<ConditionVariable*, DisposeByDeleting> NewConditionVariable() = 0;
    virtual ~Mutex() = default;
};

using MutexLock = Owned<Mutex*, Mutex::Unlocker>;

// Acquires the mutex and returns the handle that releases it.
inline MutexLock LockMutex( Mutex& mutex ) {
    mutex.AquireLock();
    return MutexLock( &mutex );
}

// A condition bound to one mutex. Every operation takes a handle on that mutex as proof that
// the caller holds it; the waits release the mutex while waiting and hold it again on return.
// Wake-ups may be spurious: callers re-check their condition in a loop.
class ConditionVariable {
public:
    virtual void Signal( MutexLock const& lock ) = 0;
    virtual void Broadcast( MutexLock const& lock ) = 0;
    virtual void Wait( MutexLock& lock ) = 0;
    // True when woken, false when the time ran out; a negative time waits not at all.
    virtual bool WaitFor( MutexLock& lock, TimeDifference d ) = 0;
    virtual ~ConditionVariable() = default;
    virtual Posix::Mutex* AssociatedMutex() const = 0;
};
