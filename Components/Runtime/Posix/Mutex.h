// Mutex.h - the POSIX mutex.

#pragma once

#include <pthread.h>

#include "Runtime/Mutex.h"

namespace Posix {

// A pthread mutex of the given POSIX type (PTHREAD_MUTEX_NORMAL, PTHREAD_MUTEX_RECURSIVE, ...).
// Locking and unlocking throw ErrnoException on failure; destruction logs it.
class Mutex : public ::Mutex {
public:
    explicit Mutex( int type );
    ~Mutex() override;
    Mutex( Mutex const& ) = delete;
    Mutex& operator=( Mutex const& ) = delete;

    void AquireLock() override;
    void ReleaseLock() override;
    Owned<::ConditionVariable*, DisposeByDeleting> NewConditionVariable() override;

    pthread_mutex_t* NativeHandle() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

}  // namespace Posix
