// ThrottleThread.cpp - the throttle's thread that sleeps until work is announced.

#include "Network/ThrottleThread.h"

#include "Foundation/LogStream.h"
#include "Runtime/ThreadModel.h"

ThrottleThread::ThrottleThread( ThreadModel const& threadModel,
                                StopInterface& outerStop,
                                std::string const& name,
                                Job job )
    : m_threadModel( threadModel ),
      m_outerStop( outerStop ),
      m_name( name ),
      m_job( std::move( job ) ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_condition( m_mutex->NewConditionVariable() ),
      m_work( true ),
      m_stopRequested( false ),
      m_runs( 0 ) {}

ThrottleThread::~ThrottleThread() {
    Stop();
}

bool ThrottleThread::IsStopped() const {
    return m_stopRequested.load() || m_outerStop.IsStopped();
}

void ThrottleThread::Start() {
    if ( m_thread.Get() != nullptr ) {
        return;
    }
    m_stopRequested.store( false );
    // The first run looks at what waited while the thread was stopped.
    m_work.store( true );
    m_thread = m_threadModel.NewThread( [this] { Loop(); } );
}

void ThrottleThread::Stop() {
    if ( m_thread.Get() == nullptr ) {
        return;
    }
    {
        MutexLock const lock = LockMutex( *m_mutex );
        m_stopRequested.store( true );
        m_condition->Broadcast( lock );
    }
    m_thread.Reset();
}

void ThrottleThread::Wake() {
    // The lock is taken only on the change to true: the thread tests the flag under the lock
    // before it waits, so this wake cannot fall between its test and its wait.
    if ( m_work.exchange( true ) ) {
        return;
    }
    MutexLock const lock = LockMutex( *m_mutex );
    m_condition->Signal( lock );
}

void ThrottleThread::Loop() {
    for ( ;; ) {
        {
            MutexLock lock = LockMutex( *m_mutex );
            while ( !m_work.load() && !m_stopRequested.load() ) {
                // The owner's stop has no signal of its own; looking once a second suffices.
                if ( !m_condition->WaitFor( lock, TimeDifference( 1.0 ) ) &&
                     m_outerStop.IsStopped() ) {
                    return;
                }
            }
            if ( m_stopRequested.load() ) {
                return;
            }
        }
        m_work.store( false );
        m_runs.fetch_add( 1 );
        try {
            m_job( *this );
        } catch ( ... ) {
            KORVEL_LOG( 0, m_name << ": " << WhatOfCaughtException() );
        }
    }
}
