// ConditionVariable.cpp - the POSIX condition variable, timed on the monotonic clock.

#include "Runtime/Posix/ConditionVariable.h"

#include <errno.h>
#include <time.h>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Runtime/Posix/IgnoredFailure.h"
#include "Runtime/Posix/Mutex.h"
#include "Runtime/Posix/PosixTime.h"

namespace Posix {

ConditionAttributes::ConditionAttributes() {
    int const result = pthread_condattr_init( &m_attributes );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to init condition variable attributes", result );
    }
}

ConditionAttributes::~ConditionAttributes() {
    int const result = pthread_condattr_destroy( &m_attributes );
    if ( result != 0 ) {
        LogIgnoredFailure( "Failed to destroy condition variable attributes", result );
    }
}

void SetClock( pthread_condattr_t* attributes, int clock ) {
    int const result = pthread_condattr_setclock( attributes, clock );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to set condition variable clock", result );
    }
}

ConditionVariable::ConditionVariable( Posix::Mutex& mutex ) : m_mutex( &mutex ) {
    ConditionAttributes attributes;
    SetClock( attributes.Get(), CLOCK_MONOTONIC );
    int const result = pthread_cond_init( &m_condition, attributes.Get() );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to init condition variable", result );
    }
}

ConditionVariable::~ConditionVariable() {
    int const result = pthread_cond_destroy( &m_condition );
    if ( result != 0 ) {
        LogIgnoredFailure( "Failed to destroy condition variable", result );
    }
}

void ConditionVariable::Signal( MutexLock const& ) {
    int const result = pthread_cond_signal( &m_condition );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to signal condition variable", result );
    }
}

void ConditionVariable::Broadcast( MutexLock const& ) {
    int const result = pthread_cond_broadcast( &m_condition );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to broadcast condition variable", result );
    }
}

void ConditionVariable::Wait( MutexLock& lock ) {
    // Waiting releases the mutex, which is undefined unless the caller holds this one.
    KORVEL_ASSERT( lock.Get() == m_mutex );
    int const result = pthread_cond_wait( &m_condition, m_mutex->NativeHandle() );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to wait forever on condition variable", result );
    }
}

bool ConditionVariable::WaitFor( MutexLock& lock, TimeDifference d ) {
    KORVEL_ASSERT( lock.Get() == m_mutex );
    if ( d < TimeDifference( 0 ) ) {
        d = 0;
    }
    timespec now;
    if ( clock_gettime( CLOCK_MONOTONIC, &now ) != 0 ) {
        throw ErrnoException( "Failed to get monotonic time for condition variable wait", errno );
    }
    timespec const deadline = TimeDifferenceToTimeSpec( TimeSpecToTimeDifference( now ) + d );
    int const result = pthread_cond_timedwait( &m_condition, m_mutex->NativeHandle(), &deadline );
    if ( result == 0 ) {
        return true;
    }
    if ( result == ETIMEDOUT ) {
        return false;
    }
    throw ErrnoException( "Failed to wait with timeout on condition variable", result );
}

}  // namespace Posix
