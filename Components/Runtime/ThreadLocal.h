// ThreadLocal.h - per-thread heap values held under a thread-local key.

#pragma once

#include "Runtime/Posix/ThreadLocalKey.h"

// A per-thread pointer to a heap T; the thread's value is deleted when the thread ends.
template <typename T>
class ThreadLocalPtr {
public:
    static void Destructor( void* value ) { delete static_cast<T*>( value ); }

    ThreadLocalPtr() : m_key( &Destructor ) {}

    T* Get() const { return static_cast<T*>( m_key.Get() ); }

    // Takes ownership of value; the thread's previous value is deleted.
    void Reset( T* value ) {
        T* const previous = Get();
        m_key.Set( value );
        delete previous;
    }

private:
    Posix::ThreadLocalKey m_key;
};

// A per-thread T, default-constructed on first use by each thread.
template <typename T>
class ThreadLocal {
public:
    T& Get() {
        T* value = m_pointer.Get();
        if ( value == nullptr ) {
            T* const created = new T();
            try {
                m_pointer.Reset( created );
            } catch ( ... ) {
                delete created;
                throw;
            }
            value = created;
        }
        return *value;
    }

private:
    ThreadLocalPtr<T> m_pointer;
};
