// SOAPCacheRefresher.cpp - the refresh thread of the server's caches and its request handshake.

#include "SOAP/Caches/SOAPCacheRefresher.h"

#include <ostream>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "Runtime/ThreadNames.h"

namespace {

unsigned int Milliseconds( TimeDifference d ) {
    return Nearby<unsigned int>( d.Seconds() / 0.001 );
}

}  // namespace

SOAPCacheRefresher::SOAPCacheRefresher( std::string const& name,
                                        unsigned int minimumIntervalMs,
                                        StopInterface& stop,
                                        Clock& clock,
                                        ThreadModel& threadModel )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_stop( stop ),
      m_lastRefreshTime( clock.Now() ),
      m_name( name ),
      m_minimumIntervalMs( minimumIntervalMs ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_refreshRequested( m_mutex->NewConditionVariable() ),
      m_refreshCompleted( m_mutex->NewConditionVariable() ) {}

SOAPCacheRefresher::~SOAPCacheRefresher() {
    try {
        Stop();
    } catch ( ... ) {
        KORVEL_LOG( 0, m_name << " failed to stop: " << WhatOfCaughtException() << std::endl );
    }
}

bool SOAPCacheRefresher::IsRunning() const {
    return m_started.load() == 1 && m_threadGeneration.load() != 0 && !IsPaused() && !IsStopped();
}

bool SOAPCacheRefresher::IsStopped() const {
    return m_started.load() == 0 || m_stop.IsStopped();
}

void SOAPCacheRefresher::Pause() {
    m_paused.exchange( 1 );
}

bool SOAPCacheRefresher::SignalRefresh( bool force ) {
    MutexLock const lock = LockMutex( *m_mutex );
    return SignalRefresh( lock, force );
}

bool SOAPCacheRefresher::SignalRefresh( MutexLock const& lock, bool force ) {
    if ( m_refreshPending == 1 ) {
        return true;
    }
    if ( !force && !( m_clock.Now() - m_lastRefreshTime >
                      TimeDifference( m_minimumIntervalMs.load() * 0.001 ) ) ) {
        return false;
    }
    m_refreshPending = 1;
    m_refreshDone = 0;
    m_refreshing.exchange( 1 );
    m_refreshRequested->Signal( lock );
    return true;
}

void SOAPCacheRefresher::SignalDone() {
    MutexLock const lock = LockMutex( *m_mutex );
    m_refreshPending = 0;
    m_refreshDone = 1;
    m_lastRefreshTime = m_clock.Now();
    m_refreshing.exchange( 0 );
    m_refreshCompleted->Broadcast( lock );
}

bool SOAPCacheRefresher::WaitForRefresh( MutexLock& lock, TimeDifference timeout ) {
    if ( m_refreshDone != 0 ) {
        return m_refreshDone == 1;
    }
    if ( m_refreshCompleted->WaitFor( lock, timeout ) ) {
        return m_refreshDone == 1;
    }
    try {
        KORVEL_LOG( 60, m_name << " refresh wait timed out: " << Milliseconds( timeout ) << "ms"
                               << std::endl );
    } catch ( ... ) {
    }
    return false;
}

bool SOAPCacheRefresher::Refresh( TimeDifference timeout, unsigned int attempts, bool force ) {
    for ( unsigned int attempt = 0; attempt < attempts; ++attempt ) {
        if ( !IsRunning() ) {
            return false;
        }
        MutexLock lock = LockMutex( *m_mutex );
        if ( !SignalRefresh( lock, force ) ) {
            return true;
        }
        if ( m_refreshPending == 1 && WaitForRefresh( lock, timeout ) ) {
            return true;
        }
    }
    return false;
}

bool SOAPCacheRefresher::ForceRefresh( TimeDifference timeout, unsigned int attempts ) {
    for ( unsigned int attempt = 0; attempt < attempts && IsRunning() && IsRefreshing();
          ++attempt ) {
        MutexLock lock = LockMutex( *m_mutex );
        if ( m_refreshing.load() != 1 || WaitForRefresh( lock, timeout ) ) {
            break;
        }
    }
    return Refresh( timeout, attempts, true );
}

void SOAPCacheRefresher::SetRefreshInterval( TimeDifference interval, TimeDifference minimum ) {
    m_intervalMs.exchange( Milliseconds( interval ) );
    m_minimumIntervalMs.exchange( Milliseconds( minimum ) );
}

void SOAPCacheRefresher::UpdateRefreshInterval() {
    try {
        TimeDifference const minimum = GetRefreshMinimumInterval();
        TimeDifference const interval = GetRefreshInterval();
        SetRefreshInterval( interval, minimum );
    } catch ( ... ) {
        KORVEL_LOG( 10, m_name << " Failed to update cache refresh timing information: "
                               << WhatOfCaughtException() << std::endl );
    }
}

void SOAPCacheRefresher::Start() {
    UpdateRefreshInterval();
    if ( m_started.exchange( 1 ) == 0 ) {
        KORVEL_LOG( 60, "Starting " << m_name << " cache refresher." << std::endl );
        m_paused.exchange( 1 );
        // A thread left from before a Stop is joined before the new one takes its place.
        m_thread.Reset();
        m_thread = m_threadModel.NewThread( [this] { RefreshThread(); } );
    }
    m_paused.exchange( 0 );
    for ( int wait = 0; wait < 10 && !IsRunning(); ++wait ) {
        m_clock.SleepFor( TimeDifference( 0.01 ) );
    }
    SignalRefresh( true );
}

void SOAPCacheRefresher::Stop() {
    KORVEL_LOG( 60, "Stopping " << m_name << " cache refresher." << std::endl );
    m_started.exchange( 0 );
    SignalDone();
    // Wakes the thread without asking for a pass: a request would clear the completion that the
    // waiting callers may not have seen yet, and they would return false.
    {
        MutexLock const lock = LockMutex( *m_mutex );
        m_refreshRequested->Signal( lock );
    }
    Owned<Thread*, DisposeByDeleting> thread = std::move( m_thread );
    thread.Reset();
}

void SOAPCacheRefresher::RefreshThread() {
    unsigned int generation = 0;
    try {
        {
            MutexLock const lock = LockMutex( *m_mutex );
            generation = m_threadGeneration.load() + 1;
            m_threadGeneration.exchange( generation );
        }
        RegisterThreadName( m_name );
        while ( !IsStopped() && IsThreadRunning( generation ) ) {
            {
                MutexLock lock = LockMutex( *m_mutex );
                // Stop's wake-up comes under the mutex after the stop, so checking here misses
                // none.
                if ( IsThreadRunning( generation ) && m_refreshPending == 0 && !IsStopped() ) {
                    TimeDifference const interval( m_intervalMs.load() * 0.001 );
                    bool const woken = m_refreshRequested->WaitFor( lock, interval );
                    if ( woken && IsStopped() ) {
                        continue;
                    }
                    if ( woken && !SignalRefresh( lock, false ) ) {
                        // Woken without a request while the cache counts as fresh.
                        m_clock.SleepFor( TimeDifference( 0.05 ) );
                        continue;
                    }
                }
            }
            if ( IsThreadRunning( generation ) && IsRunning() ) {
                KORVEL_LOG( 90, "Calling refresh for: " << m_name << std::endl );
                try {
                    if ( IsThreadRunning( generation ) && IsRunning() ) {
                        DoRefresh();
                        if ( IsThreadRunning( generation ) && IsRunning() ) {
                            UpdateRefreshInterval();
                        }
                    }
                } catch ( ... ) {
                    KORVEL_LOG( 10, "Failure in refresh of " << m_name << " - "
                                                             << WhatOfCaughtException()
                                                             << std::endl );
                }
            }
            if ( IsThreadRunning( generation ) ) {
                SignalDone();
            }
        }
        if ( IsThreadRunning( generation ) ) {
            SignalDone();
        }
    } catch ( ... ) {
        try {
            KORVEL_LOG(
                10, m_name << " refresh thread failed: " << WhatOfCaughtException() << std::endl );
        } catch ( ... ) {
        }
    }
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_threadGeneration.load() == generation ) {
        m_threadGeneration.exchange( 0 );
    }
}
