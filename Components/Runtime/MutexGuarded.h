// MutexGuarded.h - values kept together with the lock that guards them.

#pragma once

#include <utility>

#include "Foundation/Owned.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/ThreadModel.h"

// A value of T followed by its own mutex; the value is reached only through Lock(), which holds
// the mutex for as long as the returned access lives. Destruction deletes the mutex, then the
// value.
template <typename T>
class MutexGuarded {
public:
    // The value under the held mutex. Lock() gives the handle to wait on a condition variable
    // of the guard's mutex.
    template <typename V>
    class Access {
    public:
        Access( Mutex& mutex, V& value ) : m_lock( LockMutex( mutex ) ), m_value( &value ) {}

        V& operator*() const { return *m_value; }

        V* operator->() const { return m_value; }

        MutexLock& Lock() { return m_lock; }

    private:
        MutexLock m_lock;
        V* m_value;
    };

    template <typename... Arguments>
    explicit MutexGuarded( ThreadModel const& threadModel, Arguments&&... arguments )
        : m_value( std::forward<Arguments>( arguments )... ),
          m_mutex( threadModel.NewMutex( false ) ) {}

    MutexGuarded( MutexGuarded const& ) = delete;
    MutexGuarded& operator=( MutexGuarded const& ) = delete;

    Access<T> Lock() { return Access<T>( *m_mutex, m_value ); }

    Access<T const> Lock() const { return Access<T const>( *m_mutex, m_value ); }

    Mutex& GetMutex() const { return *m_mutex; }

private:
    T m_value;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
};

// A value of T followed by its own read/write lock: readers share the value through Read(), a
// writer holds it alone through Write(). Destruction deletes the lock, then the value.
template <typename T>
class ReadWriteGuarded {
public:
    template <typename Handle, typename V>
    class Access {
    public:
        Access( Handle lock, V& value ) : m_lock( std::move( lock ) ), m_value( &value ) {}

        V& operator*() const { return *m_value; }

        V* operator->() const { return m_value; }

        Handle const& Lock() const { return m_lock; }

    private:
        Handle m_lock;
        V* m_value;
    };

    template <typename... Arguments>
    explicit ReadWriteGuarded( ThreadModel const& threadModel, Arguments&&... arguments )
        : m_value( std::forward<Arguments>( arguments )... ),
          m_lock( threadModel.NewReadWriteLock() ) {}

    ReadWriteGuarded( ReadWriteGuarded const& ) = delete;
    ReadWriteGuarded& operator=( ReadWriteGuarded const& ) = delete;

    Access<ReadLock, T const> Read() const {
        return Access<ReadLock, T const>( LockForReading( *m_lock ), m_value );
    }

    Access<WriteLock, T> Write() {
        return Access<WriteLock, T>( LockForWriting( *m_lock ), m_value );
    }

    ReadWriteLock& GetLock() const { return *m_lock; }

private:
    T m_value;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
};
