// BatchWriteQueue.h - a bounded hand-over of items from handler threads to one writer that takes
// them in batches.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/Owned.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"
#include "Runtime/ThreadNames.h"

// Handler threads Push items under a short lock (an append, and a signal when the queue was
// empty); an item beyond the capacity is dropped and counted. One writer at a time takes all that
// is queued in one swap and hands it, oldest first, in batches of at most the batch size to the
// write function: the queue's own thread between Start and Stop, which sleeps until an item
// arrives or Stop is called, or a caller of WriteQueuedNow. Drops are logged by the writer at its
// next run. The write function should handle its own failures; anything it throws is logged and
// that batch is lost.
//
// A mutex and a vector rather than the lock-free list of owned pointers: a push costs an
// allocation less, and the benchmark beside it measures the list several times slower, its
// producers and consumer sharing the node free list.
template <typename Item>
class BatchWriteQueue {
public:
    using WriteFunction = std::function<void( std::vector<Item>& batch )>;

    // `name` names the thread and starts the log lines.
    BatchWriteQueue( ThreadModel const& threadModel,
                     std::string name,
                     std::uint32_t capacity,
                     std::size_t batchSize,
                     WriteFunction write )
        : m_threadModel( threadModel ),
          m_name( std::move( name ) ),
          m_capacity( capacity ),
          m_batchSize( batchSize == 0 ? 1 : batchSize ),
          m_write( std::move( write ) ),
          m_mutex( threadModel.NewMutex( false ) ),
          m_wake( m_mutex->NewConditionVariable() ),
          m_writeMutex( threadModel.NewMutex( false ) ) {}

    // Stops the thread, which writes what is queued first; what a later Push adds is dropped
    // with the queue.
    ~BatchWriteQueue() { Stop(); }

    BatchWriteQueue( BatchWriteQueue const& ) = delete;
    BatchWriteQueue& operator=( BatchWriteQueue const& ) = delete;

    // False when the queue is full and the item was dropped. Any thread.
    bool Push( Item item ) {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( m_items.size() >= m_capacity ) {
            m_dropped.fetch_add( 1 );
            return false;
        }
        m_items.push_back( std::move( item ) );
        // The writer sleeps only on an empty queue.
        if ( m_items.size() == 1 ) {
            m_wake->Signal( lock );
        }
        return true;
    }

    // Starts the writing thread unless it runs. Owner's thread.
    void Start() {
        if ( m_thread.Get() != nullptr ) {
            return;
        }
        {
            MutexLock const lock = LockMutex( *m_mutex );
            m_stopRequested = false;
        }
        m_thread = m_threadModel.NewThread( [this] { Run(); } );
    }

    // Asks the thread to write what is queued and end, and waits for it. Owner's thread.
    void Stop() {
        if ( m_thread.Get() == nullptr ) {
            return;
        }
        {
            MutexLock const lock = LockMutex( *m_mutex );
            m_stopRequested = true;
            m_wake->Broadcast( lock );
        }
        m_thread.Reset();
    }

    bool IsRunning() const { return m_thread.Get() != nullptr; }

    // Writes, on the calling thread, what is queued now, waiting for a run of the thread in
    // progress; returns how many items it took.
    std::size_t WriteQueuedNow() {
        MutexLock const writing = LockMutex( *m_writeMutex );
        LogDrops();
        {
            MutexLock const lock = LockMutex( *m_mutex );
            m_taken.swap( m_items );
        }
        std::size_t const taken = m_taken.size();
        std::vector<Item> batch;
        for ( std::size_t first = 0; first < taken; first += m_batchSize ) {
            std::size_t const end = std::min( taken, first + m_batchSize );
            batch.clear();
            for ( std::size_t i = first; i < end; ++i ) {
                batch.push_back( std::move( m_taken[i] ) );
            }
            try {
                m_write( batch );
            } catch ( ... ) {
                KORVEL_LOG( 0, m_name << ": a batch of " << batch.size()
                                      << " was lost: " << WhatOfCaughtException() << std::endl );
            }
        }
        // Kept with its room for the next swap.
        m_taken.clear();
        return taken;
    }

    std::size_t QueuedCount() const {
        MutexLock const lock = LockMutex( *m_mutex );
        return m_items.size();
    }

    std::uint64_t DroppedCount() const { return m_dropped.load(); }

    // prefix + "Queued" and prefix + "Dropped".
    void GetDiagnostics( ServerDiagnosticData& data, std::string const& prefix ) const {
        data.AddKeyValue( prefix + "Queued", static_cast<unsigned long>( QueuedCount() ) );
        data.AddKeyValue( prefix + "Dropped", static_cast<unsigned long>( DroppedCount() ) );
    }

private:
    void Run() {
        RegisterThreadName( m_name );
        bool stopping = false;
        while ( !stopping ) {
            {
                MutexLock lock = LockMutex( *m_mutex );
                while ( m_items.empty() && !m_stopRequested ) {
                    m_wake->Wait( lock );
                }
                stopping = m_stopRequested;
            }
            WriteQueuedNow();
        }
    }

    // Called under the write mutex.
    void LogDrops() {
        std::uint64_t const dropped = m_dropped.load();
        if ( dropped == m_droppedLogged ) {
            return;
        }
        KORVEL_LOG( 0, m_name << ": " << dropped - m_droppedLogged
                              << " dropped, the queue being full (" << m_capacity << ")"
                              << std::endl );
        m_droppedLogged = dropped;
    }

    ThreadModel const& m_threadModel;
    std::string const m_name;
    std::uint32_t const m_capacity;
    std::size_t const m_batchSize;
    WriteFunction const m_write;
    std::atomic<std::uint64_t> m_dropped{ 0 };
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_wake;
    // Under m_mutex.
    std::vector<Item> m_items;
    bool m_stopRequested = false;
    // One writer at a time: the thread or a caller of WriteQueuedNow.
    Owned<Mutex*, DisposeByDeleting> m_writeMutex;
    // Under m_writeMutex.
    std::vector<Item> m_taken;
    std::uint64_t m_droppedLogged = 0;
    Owned<Thread*, DisposeByDeleting> m_thread;
};
