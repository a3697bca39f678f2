// ConditionVariable.h - the POSIX condition variable, timed on the monotonic clock.

#pragma once

#include <pthread.h>

#include "Runtime/Mutex.h"

namespace Posix {

class Mutex;

// Owns one pthread_condattr_t.
class ConditionAttributes {
public:
    ConditionAttributes();
    ~ConditionAttributes();
    ConditionAttributes( ConditionAttributes const& ) = delete;
    ConditionAttributes& operator=( ConditionAttributes const& ) = delete;

    pthread_condattr_t* Get() { return &m_attributes; }

private:
    pthread_condattr_t m_attributes;
};

void SetClock( pthread_condattr_t* attributes, int clock );

// A condition of one Posix::Mutex. Timed waits run on CLOCK_MONOTONIC, so moving the wall
// clock neither shortens nor lengthens them.
class ConditionVariable : public ::ConditionVariable {
public:
    explicit ConditionVariable( Posix::Mutex& mutex );
    ~ConditionVariable() override;
    ConditionVariable( ConditionVariable const& ) = delete;
    ConditionVariable& operator=( ConditionVariable const& ) = delete;

    void Signal( MutexLock const& lock ) override;
    void Broadcast( MutexLock const& lock ) override;
    void Wait( MutexLock& lock ) override;
    bool WaitFor( MutexLock& lock, TimeDifference d ) override;

    Posix::Mutex* AssociatedMutex() const override { return m_mutex; }

private:
    Posix::Mutex* m_mutex;
    pthread_cond_t m_condition;
};

}  // namespace Posix
