// HTTPHeaderDeadlines.cpp - the deadline thread: a timed wait on the earliest deadline.

#include "HTTP/HTTPHeaderDeadlines.h"

#include "Foundation/LogStream.h"
#include "HTTP/HTTPHandler.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"

HTTPHeaderDeadlines::HTTPHeaderDeadlines( Clock const& clock, ThreadModel const& threadModel )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_changed( m_mutex->NewConditionVariable() ) {}

HTTPHeaderDeadlines::~HTTPHeaderDeadlines() {
    Stop();
}

void HTTPHeaderDeadlines::Start() {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_thread.Get() != nullptr ) {
        return;
    }
    m_stopping = false;
    m_thread = m_threadModel.NewThread( [this] { Run(); } );
}

void HTTPHeaderDeadlines::Stop() {
    Owned<Thread*, DisposeByDeleting> thread;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        m_stopping = true;
        m_changed->Broadcast( lock );
        thread = std::move( m_thread );
    }
    // Joined without the lock, which the thread needs to notice the stop.
}

void HTTPHeaderDeadlines::Set( HTTPHandler& handler, MonotonicTime deadline ) {
    MutexLock const lock = LockMutex( *m_mutex );
    Remove( lock, handler );
    Entry const entry( deadline.Seconds(), &handler );
    m_byTime.insert( entry );
    m_byHandler[&handler] = entry.first;
    // Only a new earliest deadline shortens the thread's wait.
    if ( *m_byTime.begin() == entry ) {
        m_changed->Broadcast( lock );
    }
}

void HTTPHeaderDeadlines::Cancel( HTTPHandler& handler ) {
    MutexLock const lock = LockMutex( *m_mutex );
    Remove( lock, handler );
}

void HTTPHeaderDeadlines::Forget( HTTPHandler& handler ) {
    MutexLock lock = LockMutex( *m_mutex );
    Remove( lock, handler );
    while ( m_calling == &handler ) {
        m_changed->Wait( lock );
    }
}

std::size_t HTTPHeaderDeadlines::Count() const {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_byHandler.size();
}

void HTTPHeaderDeadlines::Remove( MutexLock const&, HTTPHandler& handler ) {
    auto const found = m_byHandler.find( &handler );
    if ( found == m_byHandler.end() ) {
        return;
    }
    m_byTime.erase( Entry( found->second, &handler ) );
    m_byHandler.erase( found );
}

void HTTPHeaderDeadlines::Run() {
    MutexLock lock = LockMutex( *m_mutex );
    while ( !m_stopping ) {
        if ( m_byTime.empty() ) {
            m_changed->Wait( lock );
            continue;
        }
        Entry const first = *m_byTime.begin();
        double const now = m_clock.NowMonotonic().Seconds();
        if ( first.first > now ) {
            m_changed->WaitFor( lock, TimeDifference( first.first - now ) );
            continue;
        }
        Remove( lock, *first.second );
        m_calling = first.second;
        lock.Reset();
        try {
            first.second->HeaderDeadlinePassed();
        } catch ( ... ) {
            KORVEL_LOG( 20, "Header deadline of " << first.second->GetHandlerName()
                                                  << " failed: " << WhatOfCaughtException() );
        }
        lock = LockMutex( *m_mutex );
        m_calling = nullptr;
        m_changed->Broadcast( lock );
    }
}
