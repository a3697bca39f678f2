// BatchWriteQueue.h - a bounded hand-over of items from handler threads to one writer that takes
// them in batches.

#pragma once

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
#include "Network/RecyclablePool.h"
#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"
#include "Runtime/ThreadNames.h"

// Handler threads Push items without taking a lock (only the push that finds the writer idle
// takes its mutex, to wake it); an item beyond the capacity is dropped and counted. One writer at
// a time takes the items oldest first in batches of at most the batch size and hands each batch
// to the write function: the queue's own thread between Start and Stop, which sleeps until an
// item arrives or Stop is called, or a caller of WriteQueuedNow. Drops are logged by the writer
// at its next run. The write function should handle its own failures; anything it throws is
// logged and the batch is lost.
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

    // Stops the thread, which writes what is queued first; what a later Push adds is deleted.
    ~BatchWriteQueue() { Stop(); }

    BatchWriteQueue( BatchWriteQueue const& ) = delete;
    BatchWriteQueue& operator=( BatchWriteQueue const& ) = delete;

    // False when the queue is full and the item was dropped. Any thread.
    bool Push( Item item ) {
        if ( m_reserved.fetch_add( 1 ) >= m_capacity ) {
            m_reserved.fetch_sub( 1 );
            m_dropped.fetch_add( 1 );
            return false;
        }
        try {
            m_items.Push( Owned<Item*, DisposeByDeleting>( new Item( std::move( item ) ) ) );
        } catch ( ... ) {
            m_reserved.fetch_sub( 1 );
            throw;
        }
        // The writer clears the flag before it takes items, so a push that finds it set is seen
        // by a run still to come; the push that sets it wakes the writer.
        if ( !m_wakePending.exchange( true ) ) {
            MutexLock const lock = LockMutex( *m_mutex );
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

    // Writes, on the calling thread, at most as many items as are queued now, waiting for a run
    // of the thread in progress; returns how many it took.
    std::size_t WriteQueuedNow() {
        MutexLock const lock = LockMutex( *m_writeMutex );
        LogDrops();
        std::size_t left = m_items.Count();
        std::size_t taken = 0;
        std::vector<Item> batch;
        while ( left > 0 ) {
            batch.clear();
            while ( batch.size() < m_batchSize && left > 0 ) {
                Owned<Item*, DisposeByDeleting> item = m_items.Pop();
                if ( item.Get() == nullptr ) {
                    left = 0;
                    break;
                }
                m_reserved.fetch_sub( 1 );
                batch.push_back( std::move( *item.Get() ) );
                --left;
            }
            if ( batch.empty() ) {
                break;
            }
            taken += batch.size();
            try {
                m_write( batch );
            } catch ( ... ) {
                KORVEL_LOG( 0, m_name << ": a batch of " << batch.size()
                                      << " was lost: " << WhatOfCaughtException() << std::endl );
            }
        }
        return taken;
    }

    std::uint32_t QueuedCount() const { return m_items.Count(); }

    std::uint64_t DroppedCount() const { return m_dropped.load(); }

    std::uint32_t Capacity() const { return m_capacity; }

    // prefix + "Queued" and prefix + "Dropped".
    void GetDiagnostics( ServerDiagnosticData& data, std::string const& prefix ) const {
        data.AddKeyValue( prefix + "Queued", static_cast<unsigned>( QueuedCount() ) );
        data.AddKeyValue( prefix + "Dropped", static_cast<unsigned long>( DroppedCount() ) );
    }

private:
    void Run() {
        RegisterThreadName( m_name );
        bool stopping = false;
        while ( !stopping ) {
            {
                MutexLock lock = LockMutex( *m_mutex );
                while ( !m_wakePending.load() && !m_stopRequested ) {
                    m_wake->Wait( lock );
                }
                stopping = m_stopRequested;
            }
            m_wakePending.exchange( false );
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
    UnixInterlockedListOfPtrs<Item> m_items;
    // Items pushed or being pushed and not yet taken: what the capacity bounds exactly.
    std::atomic<std::uint32_t> m_reserved{ 0 };
    std::atomic<std::uint64_t> m_dropped{ 0 };
    std::atomic<bool> m_wakePending{ false };
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_wake;
    // Under m_mutex.
    bool m_stopRequested = false;
    // One writer at a time: the thread or a caller of WriteQueuedNow.
    Owned<Mutex*, DisposeByDeleting> m_writeMutex;
    // Under m_writeMutex.
    std::uint64_t m_droppedLogged = 0;
    Owned<Thread*, DisposeByDeleting> m_thread;
};
