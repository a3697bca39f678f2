// ThreadAttributes.cpp - owned POSIX thread attributes and their checked accessors.

#include "Runtime/Posix/ThreadAttributes.h"

#include <limits.h>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Runtime/Posix/IgnoredFailure.h"

namespace Posix {

ThreadAttributes::ThreadAttributes() {
    int const result = pthread_attr_init( &m_attributes );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to init thread attributes", result );
    }
}

ThreadAttributes::~ThreadAttributes() {
    int const result = pthread_attr_destroy( &m_attributes );
    if ( result != 0 ) {
        LogIgnoredFailure( "Failed to destroy thread attributes", result );
    }
}

int DetachState( pthread_attr_t const* attributes ) {
    int detachState = 0;
    int const result = pthread_attr_getdetachstate( attributes, &detachState );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to get thread detach state", result );
    }
    KORVEL_ASSERT( detachState == PTHREAD_CREATE_JOINABLE ||
                   detachState == PTHREAD_CREATE_DETACHED );
    return detachState;
}

void SetDetachState( pthread_attr_t* attributes, int detachState ) {
    KORVEL_ASSERT( attributes != 0 );
    KORVEL_ASSERT( detachState == PTHREAD_CREATE_JOINABLE ||
                   detachState == PTHREAD_CREATE_DETACHED );
    int const result = pthread_attr_setdetachstate( attributes, detachState );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to set thread detach state", result );
    }
}

unsigned long StackSize( pthread_attr_t const* attributes ) {
    size_t stackSize = 0;
    int const result = pthread_attr_getstacksize( attributes, &stackSize );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to get thread stack size", result );
    }
    KORVEL_ASSERT( stackSize != 0 );
    return stackSize;
}

void SetStackSize( pthread_attr_t* attributes, unsigned long stackSize ) {
    KORVEL_ASSERT( attributes != 0 );
    // glibc's PTHREAD_STACK_MIN is a (positive) long from sysconf.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    KORVEL_ASSERT( stackSize >= PTHREAD_STACK_MIN );
#pragma GCC diagnostic pop
    int const result = pthread_attr_setstacksize( attributes, stackSize );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to set thread stack size", result );
    }
}

}  // namespace Posix
