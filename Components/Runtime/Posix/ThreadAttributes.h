// ThreadAttributes.h - owned POSIX thread attributes and their checked accessors.

#pragma once

#include <pthread.h>

namespace Posix {

// Owns one pthread_attr_t, initialised with the defaults.
class ThreadAttributes {
public:
    ThreadAttributes();
    ~ThreadAttributes();
    ThreadAttributes( ThreadAttributes const& ) = delete;
    ThreadAttributes& operator=( ThreadAttributes const& ) = delete;

    pthread_attr_t* Get() { return &m_attributes; }

    pthread_attr_t const* Get() const { return &m_attributes; }

private:
    pthread_attr_t m_attributes;
};

// PTHREAD_CREATE_JOINABLE or PTHREAD_CREATE_DETACHED.
int DetachState( pthread_attr_t const* attributes );
void SetDetachState( pthread_attr_t* attributes, int detachState );
unsigned long StackSize( pthread_attr_t const* attributes );
// At least PTHREAD_STACK_MIN (16,384 bytes).
void SetStackSize( pthread_attr_t* attributes, unsigned long stackSize );

}  // namespace Posix
