// Mutex.cpp - the POSIX mutex.

#include "Runtime/Posix/Mutex.h"

#include "Foundation/Exceptions.h"
#include "Runtime/Posix/ConditionVariable.h"
#include "Runtime/Posix/IgnoredFailure.h"

namespace Posix {

namespace {

// The attributes live only while the mutex is initialised.
class MutexAttributes {
public:
    MutexAttributes() {
        int const result = pthread_mutexattr_init( &m_attributes );
        if ( result != 0 ) {
            throw ErrnoException( "Failed to init mutex", result );
        }
    }

    ~MutexAttributes() { pthread_mutexattr_destroy( &m_attributes ); }

    MutexAttributes( MutexAttributes const& ) = delete;
    MutexAttributes& operator=( MutexAttributes const& ) = delete;

    pthread_mutexattr_t* Get() { return &m_attributes; }

private:
    pthread_mutexattr_t m_attributes;
};

}  // namespace

Mutex::Mutex( int type ) {
    MutexAttributes attributes;
    int result = pthread_mutexattr_settype( attributes.Get(), type );
    if ( result == 0 ) {
        result = pthread_mutex_init( &m_mutex, attributes.Get() );
    }
    if ( result != 0 ) {
        throw ErrnoException( "Failed to init mutex", result );
    }
}

Mutex::~Mutex() {
    int const result = pthread_mutex_destroy( &m_mutex );
    if ( result != 0 ) {
        LogIgnoredFailure( "Failed to destroy mutex", result );
    }
}

void Mutex::AquireLock() {
    int const result = pthread_mutex_lock( &m_mutex );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to lock mutex", result );
    }
}

void Mutex::ReleaseLock() {
    int const result = pthread_mutex_unlock( &m_mutex );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to release mutex", result );
    }
}

Owned<::ConditionVariable*, DisposeByDeleting> Mutex::NewConditionVariable() {
    return Owned<::ConditionVariable*, DisposeByDeleting>( new Posix::ConditionVariable( *this ) );
}

}  // namespace Posix
