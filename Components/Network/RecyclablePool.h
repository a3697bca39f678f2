// RecyclablePool.h - a pool that lends costly objects through shared pointers and takes them back
// for reuse when the last borrower lets go.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/ThreadModel.h"

// A first-in first-out list of owned pointers that any thread pushes to and pops from without
// blocking, with an atomic count of its elements. What is left when it goes is deleted.
template <typename T>
class UnixInterlockedListOfPtrs {
public:
    UnixInterlockedListOfPtrs() : m_queue( 0 ), m_count( 0 ) {}

    UnixInterlockedListOfPtrs( UnixInterlockedListOfPtrs const& ) = delete;
    UnixInterlockedListOfPtrs& operator=( UnixInterlockedListOfPtrs const& ) = delete;

    ~UnixInterlockedListOfPtrs() {
        T* object = nullptr;
        while ( m_queue.pop( object ) && object != nullptr ) {
            delete object;
        }
    }

    // Takes ownership; a node comes from the free list or else from the heap. Null is ignored:
    // the queue's null would end the destructor's sweep early.
    void Push( Owned<T*, DisposeByDeleting> object ) {
        if ( object.Get() == nullptr ) {
            return;
        }
        if ( !m_queue.push( object.Get() ) ) {
            throw std::bad_alloc();
        }
        object.Release();
        m_count.fetch_add( 1 );
    }

    // Null when empty.
    Owned<T*, DisposeByDeleting> Pop() {
        T* object = nullptr;
        if ( !m_queue.pop( object ) ) {
            return Owned<T*, DisposeByDeleting>( nullptr );
        }
        m_count.fetch_sub( 1 );
        return Owned<T*, DisposeByDeleting>( object );
    }

    // Takes as many as the count shows (fewer when the list runs empty first), the most
    // recently added first; the caller owns them.
    std::vector<T*> Flush() {
        std::vector<T*> taken;
        std::uint32_t const count = m_count.load();
        taken.reserve( count );
        for ( std::uint32_t i = 0; i < count; ++i ) {
            Owned<T*, DisposeByDeleting> object = Pop();
            if ( object.Get() == nullptr ) {
                break;
            }
            taken.push_back( object.Release() );
        }
        std::reverse( taken.begin(), taken.end() );
        return taken;
    }

    // Pushes and pops in progress on other threads may make it stale at once.
    std::uint32_t Count() const { return m_count.load(); }

private:
    boost::lockfree::queue<T*> m_queue;
    std::atomic<std::uint32_t> m_count;
};

// Get when the limit is reached and nothing is idle.
class RecyclablePoolIsFull : public BasicException {};

// Lends objects of T (which has a virtual destructor and Reset()) as shared pointers whose
// deleter resets the object and puts it back. Get, FillToCount and returns run on any threads
// without a mutex; threads racing at the limit may overshoot it by their number.
template <typename T>
class RecyclablePool {
public:
    using Factory = std::function<T*()>;

    // The link through which lent objects find their way back; detached objects are deleted.
    class DetachablePoolRef {
    public:
        DetachablePoolRef( RecyclablePool* pool, ThreadModel const& threadModel )
            : m_pool( pool ), m_lock( threadModel.NewReadWriteLock() ) {}

        // Waits for returns in progress; afterwards nothing reaches the pool through this link.
        void Detach() {
            WriteLock const lock = LockForWriting( *m_lock.Get() );
            m_pool = nullptr;
        }

        void ReturnToPoolOrDelete( Owned<T*, DisposeByDeleting> object ) const {
            ReadLock const lock = LockForReading( *m_lock.Get() );
            if ( m_pool != nullptr ) {
                m_pool->ReturnToPool( std::move( object ) );
            }
        }

    private:
        RecyclablePool* m_pool;
        Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    };

    // The deleter of every lent object.
    class ReturnToPoolDisposer {
    public:
        explicit ReturnToPoolDisposer( std::shared_ptr<DetachablePoolRef> ref )
            : m_ref( std::move( ref ) ) {}

        void operator()( T* object ) const {
            Owned<T*, DisposeByDeleting> owned( object );
            try {
                m_ref->ReturnToPoolOrDelete( std::move( owned ) );
            } catch ( ... ) {
                KORVEL_LOG(
                    0, "RecyclablePool: could not return object: " << WhatOfCaughtException() );
            }
        }

    private:
        std::shared_ptr<DetachablePoolRef> m_ref;
    };

    RecyclablePool( ThreadModel const& threadModel, Factory factory )
        : m_factory( std::move( factory ) ),
          m_threadModel( threadModel ),
          m_idleCount( 0 ),
          m_madeCount( 0 ),
          m_currentMutex( threadModel.NewMutex( false ) ),
          m_current( std::make_shared<DetachablePoolRef>( this, threadModel ) ) {
        KORVEL_ASSERT( static_cast<bool>( m_factory ) );
    }

    RecyclablePool( RecyclablePool const& ) = delete;
    RecyclablePool& operator=( RecyclablePool const& ) = delete;

    ~RecyclablePool() {
        m_current->Detach();
        std::vector<Owned<T*, DisposeByDeleting>> idle;
        while ( m_idleCount.load() > 0 ) {
            Owned<T*, DisposeByDeleting> object = m_idle.Pop();
            if ( object.Get() == nullptr ) {
                break;
            }
            m_idleCount.fetch_sub( 1 );
            idle.push_back( std::move( object ) );
        }
        while ( !idle.empty() ) {
            idle.pop_back();
        }
    }

    std::shared_ptr<T> Get() {
        Owned<T*, DisposeByDeleting> object = m_idle.Pop();
        if ( object.Get() != nullptr ) {
            m_idleCount.fetch_sub( 1 );
            KORVEL_LOG( 90, "RecyclablePool: retrieved object from pool" );
            return Lend( std::move( object ) );
        }
        if ( IsFull() ) {
            throw RecyclablePoolIsFull();
        }
        unsigned const made = m_madeCount.fetch_add( 1 ) + 1;
        KORVEL_LOG( 90, "RecyclablePool: creating new object. Total count: " << made );
        return Lend( Owned<T*, DisposeByDeleting>( m_factory() ) );
    }

    // Makes objects until that many are idle; stops quietly at the limit.
    void FillToCount( unsigned count ) {
        while ( m_idleCount.load() < count ) {
            if ( IsFull() ) {
                return;
            }
            m_madeCount.fetch_add( 1 );
            Owned<T*, DisposeByDeleting> object( m_factory() );
            if ( object.Get() != nullptr ) {
                m_idle.Push( std::move( object ) );
                m_idleCount.fetch_add( 1 );
            }
        }
    }

    // Disowns every lent object: it is deleted when released and no longer counts against the
    // limit.
    void DetachBorrowed() {
        auto fresh = std::make_shared<DetachablePoolRef>( this, m_threadModel );
        std::shared_ptr<DetachablePoolRef> old;
        {
            MutexLock const lock = LockMutex( *m_currentMutex );
            old = std::exchange( m_current, std::move( fresh ) );
        }
        old->Detach();
        m_madeCount.store( m_idleCount.load() );
    }

    void SetLimit( Potential<unsigned> limit ) { m_limit = limit; }

    Potential<unsigned> GetLimit() const { return m_limit; }

    unsigned GetIdleCount() const { return m_idleCount.load(); }

    unsigned GetMadeCount() const { return m_madeCount.load(); }

private:
    bool IsFull() const { return m_limit.Exists() && m_madeCount.load() >= m_limit.Get(); }

    std::shared_ptr<T> Lend( Owned<T*, DisposeByDeleting> object ) {
        // Should making the shared pointer fail, its deleter has already taken the object back.
        return std::shared_ptr<T>( object.Release(), ReturnToPoolDisposer( Current() ) );
    }

    std::shared_ptr<DetachablePoolRef> Current() const {
        MutexLock const lock = LockMutex( *m_currentMutex );
        return m_current;
    }

    void ReturnToPool( Owned<T*, DisposeByDeleting> object ) {
        KORVEL_LOG( 90, "RecyclablePool: returning object to pool" );
        object.Get()->Reset();
        m_idle.Push( std::move( object ) );
        m_idleCount.fetch_add( 1 );
    }

    Factory m_factory;
    ThreadModel const& m_threadModel;
    UnixInterlockedListOfPtrs<T> m_idle;
    std::atomic<std::uint32_t> m_idleCount;
    Potential<unsigned> m_limit;
    std::atomic<std::uint32_t> m_madeCount;
    // Guards m_current, swapped by DetachBorrowed while other threads lend. Not the standard
    // atomic shared pointer: this library's load releases its internal lock without ordering
    // its read of the pointer before a later swap, a race on machines that reorder them.
    Owned<Mutex*, DisposeByDeleting> m_currentMutex;
    std::shared_ptr<DetachablePoolRef> m_current;
};
