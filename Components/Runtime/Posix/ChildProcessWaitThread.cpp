// ChildProcessWaitThread.cpp - the one thread per process that reaps children for callers waiting
// with a deadline or a stop event.

#include "Runtime/Posix/ChildProcessWaitThread.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/Posix/PosixTime.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/StopEvent.h"
#include "Runtime/Thread.h"
#include "Runtime/ThreadModel.h"

namespace {

// Reaps the children that have ended and drops them from the list, with those that are no longer
// ours to reap.
void ReapAbandoned( std::vector<int>& abandoned ) {
    for ( std::size_t i = 0; i < abandoned.size(); ) {
        int status = 0;
        int result;
        while ( ( result = waitpid( abandoned[i], &status, WNOHANG ) ) == -1 && errno == EINTR ) {
        }
        if ( result == 0 ) {
            ++i;
            continue;
        }
        // Reaped, or no longer ours to reap.
        abandoned[i] = abandoned.back();
        abandoned.pop_back();
    }
}

}  // namespace

UnixChildProcessWaitRequest::UnixChildProcessWaitRequest( ThreadModel const& threadModel,
                                                          int pid,
                                                          MonotonicTime deadline,
                                                          OptionalRef<StopEvent const> stop )
    : m_pid( pid ),
      m_deadline( deadline ),
      m_stop( stop ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_completed( m_mutex->NewConditionVariable() ) {}

UnixChildProcessWaitRequest::~UnixChildProcessWaitRequest() = default;

int UnixChildProcessWaitRequest::Wait4( int pid, int* status, int options, rusage* usage ) {
    return wait4( pid, status, options, usage );
}

int UnixChildProcessWaitRequest::Update( MonotonicTime now,
                                         int& pollTimeout,
                                         std::vector<pollfd>& pollSet ) {
    MutexLock lock = LockMutex( *m_mutex );
    int status = 0;
    rusage usage = {};
    int result;
    while ( ( result = Wait4( m_pid, &status, WNOHANG, &usage ) ) == -1 && errno == EINTR ) {
    }
    if ( result == m_pid ) {
        m_status = status;
        m_usage = usage;
        m_state = Exited;
        m_completed->Signal( lock );
    } else if ( result == -1 ) {
        m_error = errno;
        m_state = Failed;
        m_completed->Signal( lock );
    } else if ( m_stop.Exists() && m_stop.Get().IsStopped() ) {
        m_state = Stopped;
        m_completed->Signal( lock );
    } else if ( m_deadline <= now ) {
        m_state = TimedOut;
        m_completed->Signal( lock );
    } else {
        if ( m_stop.Exists() ) {
            int const fd = m_stop.Get().ReadFd();
            bool const present =
                std::any_of( pollSet.begin(), pollSet.end(),
                             [fd]( pollfd const& entry ) { return entry.fd == fd; } );
            if ( !present ) {
                pollfd entry = {};
                entry.fd = fd;
                entry.events = POLLIN;
                pollSet.push_back( entry );
            }
        }
        int const millis = Posix::WaitTimeMillis( m_deadline - now );
        pollTimeout = pollTimeout < 0 ? millis : std::min( pollTimeout, millis );
    }
    return m_state;
}

Potential<std::pair<int, rusage>> UnixChildProcessWaitRequest::Wait() {
    MutexLock lock = LockMutex( *m_mutex );
    while ( m_state == Pending ) {
        m_completed->Wait( lock );
    }
    if ( m_state == Exited ) {
        return std::make_pair( m_status, m_usage );
    }
    if ( m_state == Failed ) {
        throw ErrnoException( "Failed to wait for child process " + std::to_string( m_pid ),
                              m_error );
    }
    return {};
}

UnixChildProcessWaitThread::UnixChildProcessWaitThread( Clock const& clock,
                                                        ThreadModel const& threadModel,
                                                        WaitStyle style )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_style( style ),
      m_locked( threadModel ),
      m_link( std::make_shared<UnixChildProcessWaitLink>( threadModel, *this ) ),
      m_thread( threadModel.NewThread( [this] { Loop(); } ) ) {}

UnixChildProcessWaitThread::~UnixChildProcessWaitThread() {
    // From here on handles reap their children themselves.
    m_link->Detach();
    m_locked.Lock()->stopping = true;
    m_wakeUp.Set();
    m_thread.Reset();
    std::vector<int> abandoned = std::move( m_locked.Lock()->abandoned );
    ReapAbandoned( abandoned );
    if ( !abandoned.empty() ) {
        try {
            ReapOnDetachedThread( m_threadModel, std::move( abandoned ) );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error: Failed to hand abandoned child processes to a reaping thread: "
                               << WhatOfCaughtException() << std::endl );
        }
    }
}

void UnixChildProcessWaitThread::AddPending(
    std::shared_ptr<UnixChildProcessWaitRequest> request ) {
    m_locked.Lock()->pending.push_back( std::move( request ) );
    m_wakeUp.Set();
}

void UnixChildProcessWaitThread::ReapWhenExited( int pid ) {
    m_locked.Lock()->abandoned.push_back( pid );
    m_wakeUp.Set();
}

void UnixChildProcessWaitThread::Loop() {
    while ( PrepareForPoll() ) {
        if ( poll( m_pollSet.data(), m_pollSet.size(), m_pollTimeout ) == -1 && errno != EINTR ) {
            KORVEL_LOG(
                0, "Failed to poll for child processes: " << ErrnoToString( errno ) << std::endl );
        }
        // A SIGCHLD after this pass's questions has made the event readable already, so
        // resetting it after the poll loses nothing.
        m_wakeUp.Reset();
    }
}

bool UnixChildProcessWaitThread::PrepareForPoll() {
    MonotonicTime const now = m_clock.NowMonotonic();
    m_pollTimeout = m_style == Signal ? -1 : 100;
    pollfd wakeUp = {};
    wakeUp.fd = m_wakeUp.ReadFd();
    wakeUp.events = POLLIN;
    m_pollSet.assign( 1, wakeUp );
    auto locked = m_locked.Lock();
    if ( locked->stopping ) {
        KORVEL_ASSERT( locked->pending.empty() );
        return false;
    }
    ReapAbandoned( locked->abandoned );
    UpdateAll( now, locked->pending );
    return true;
}

void UnixChildProcessWaitThread::UpdateAll(
    MonotonicTime now, std::vector<std::shared_ptr<UnixChildProcessWaitRequest>>& requests ) {
    std::size_t unvisited = requests.size();
    std::size_t i = 0;
    while ( i < unvisited ) {
        if ( requests[i]->Update( now, m_pollTimeout, m_pollSet ) !=
             UnixChildProcessWaitRequest::Pending ) {
            --unvisited;
            std::swap( requests[i], requests[unvisited] );
        } else {
            ++i;
        }
    }
    requests.erase( requests.begin() + static_cast<std::ptrdiff_t>( unvisited ), requests.end() );
}

UnixChildProcessWaitLink::UnixChildProcessWaitLink( ThreadModel const& threadModel,
                                                    UnixChildProcessWaitThread& thread )
    : m_thread( threadModel, &thread ) {}

void UnixChildProcessWaitLink::AddPending( std::shared_ptr<UnixChildProcessWaitRequest> request ) {
    // Held while handing over, so the thread cannot go in between.
    auto thread = m_thread.Lock();
    KORVEL_ASSERT( *thread != nullptr );
    ( *thread )->AddPending( std::move( request ) );
}

void UnixChildProcessWaitLink::CheckAttached() {
    auto thread = m_thread.Lock();
    KORVEL_ASSERT( *thread != nullptr );
}

void UnixChildProcessWaitLink::ReapWhenExited( int pid, ThreadModel const& threadModel ) {
    auto thread = m_thread.Lock();
    if ( *thread != nullptr ) {
        ( *thread )->ReapWhenExited( pid );
        return;
    }
    std::vector<int> pids( 1, pid );
    ReapAbandoned( pids );
    if ( !pids.empty() ) {
        ReapOnDetachedThread( threadModel, std::move( pids ) );
    }
}

void UnixChildProcessWaitLink::Detach() {
    *m_thread.Lock() = nullptr;
}

void ReapOnDetachedThread( ThreadModel const& threadModel, std::vector<int> pids ) {
    threadModel.LaunchDetachedThread( [pids = std::move( pids )] {
        for ( int const pid : pids ) {
            // Blocks until the child ends; ECHILD when someone else reaped it first.
            while ( waitpid( pid, nullptr, 0 ) == -1 && errno == EINTR ) {
            }
        }
    } );
}

namespace {

std::atomic<UnixChildProcessWaitThread*> g_waiter{ nullptr };
// Handlers between reading g_waiter and finishing with it; the destructor waits for them.
std::atomic<int> g_handlersRunning{ 0 };

static_assert( std::atomic<UnixChildProcessWaitThread*>::is_always_lock_free &&
                   std::atomic<int>::is_always_lock_free,
               "the SIGCHLD handler must be async-signal-safe" );

void OnSigChldSignal( int signal ) {
    if ( signal != SIGCHLD ) {
        return;
    }
    g_handlersRunning.fetch_add( 1 );
    if ( UnixChildProcessWaitThread* waiter = g_waiter.load() ) {
        waiter->OnSigChld();
    }
    g_handlersRunning.fetch_sub( 1 );
}

}  // namespace

GlobalUnixChildProcessWaitThread::GlobalUnixChildProcessWaitThread( Clock const& clock,
                                                                    ThreadModel const& threadModel,
                                                                    WaitStyle style )
    : UnixChildProcessWaitThread( clock, threadModel, style ) {
    UnixChildProcessWaitThread* registered = nullptr;
    bool const firstInstance = g_waiter.compare_exchange_strong( registered, this );
    KORVEL_ASSERT( firstInstance );
    if ( style == Signal ) {
        try {
            Posix::InstallSignalAction( SIGCHLD, &OnSigChldSignal );
        } catch ( ... ) {
            g_waiter.store( nullptr );
            throw;
        }
    }
}

GlobalUnixChildProcessWaitThread::~GlobalUnixChildProcessWaitThread() {
    UnixChildProcessWaitThread* self = this;
    g_waiter.compare_exchange_strong( self, nullptr );
    while ( g_handlersRunning.load() != 0 ) {
        std::this_thread::yield();
    }
}

UnixChildProcessWaitThread& GlobalUnixChildProcessWaitThread::Get() {
    UnixChildProcessWaitThread* waiter = g_waiter.load();
    KORVEL_ASSERT( waiter != nullptr );
    return *waiter;
}
