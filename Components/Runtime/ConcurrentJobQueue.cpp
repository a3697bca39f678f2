// ConcurrentJobQueue.cpp - a bounded pool of renewing worker threads that run handed-in jobs.

#include "Runtime/ConcurrentJobQueue.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/Clock.h"
#include "Runtime/ConcurrentJobQueueFifo.h"
#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"
#include "Runtime/ThreadNames.h"

// Everything the workers touch. The queue object and every worker hold a share, so a worker that
// outlives the queue (stuck in a job past Stop's wait) still finds its counters and lock.
struct ConcurrentJobQueue::Shared {
    Shared( Clock& clock,
            ThreadModel& threadModel,
            std::string const& name,
            unsigned maxThreads,
            unsigned threadResetInterval )
        : clock( clock ),
          threadModel( threadModel ),
          name( name ),
          maxThreads( maxThreads ),
          threadResetInterval( threadResetInterval ),
          mutex( threadModel.NewMutex( false ) ),
          workSignal( mutex->NewConditionVariable() ),
          queue( maxThreads ) {}

    bool IsRunning() const { return stopping.load() == 0 && state.load() == 1; }

    std::uint32_t JobCount() const {
        std::uint32_t const done = finished.load();
        return added.load() - done;
    }

    std::uint32_t PendingCount() const {
        std::uint32_t const out = taken.load();
        return added.load() - out;
    }

    std::uint32_t RunningCount() const {
        std::uint32_t const done = finished.load();
        return taken.load() - done;
    }

    // Runs f only while the queue object lives, and keeps the destructor waiting until f is done:
    // the clock and the thread model belong to the owner and may go with the queue.
    template <typename F>
    bool WithOwner( F&& f ) {
        ownerUsers.fetch_add( 1 );

        struct Leave {
            std::atomic<std::uint32_t>& users;

            ~Leave() { users.fetch_sub( 1 ); }
        } leave{ ownerUsers };

        if ( stopping.load() != 0 ) {
            return false;
        }
        f();
        return true;
    }

    bool RunJobFromQueue( std::string const& threadName );
    bool WaitForWork();
    // A successor counts itself in like any worker, then drops its reservation in successors.
    static void JobThread( std::shared_ptr<Shared> const& shared, unsigned index, bool successor );

    Clock& clock;
    ThreadModel& threadModel;
    std::string name;
    std::uint32_t const maxThreads;
    // Read by every AddJob and seldom written, so kept apart from the counters each job changes.
    alignas( 64 ) std::atomic<std::uint32_t> state{ 0 };
    std::atomic<std::uint32_t> stopping{ 0 };
    std::atomic<std::uint32_t> maxQueuedJobs{ 16 };
    std::atomic<std::uint32_t> threadCount{ 0 };
    std::atomic<std::uint32_t> threadResetInterval;
    // Successors launched by renewing workers that have not counted themselves in yet; Stop
    // waits for them as for live workers.
    std::atomic<std::uint32_t> successors{ 0 };
    // jobCount is added - finished, pendingCount added - taken: three running totals (modulo
    // 2^32), so that producers change only the first and workers only the other two, and the
    // two sides do not fight over one cache line for every job. A reader takes the later total
    // first, so a difference never goes below 0.
    alignas( 64 ) std::atomic<std::uint32_t> added{ 0 };
    alignas( 64 ) std::atomic<std::uint32_t> taken{ 0 };
    // Apart from taken, since producers read it for every job.
    alignas( 64 ) std::atomic<std::uint32_t> finished{ 0 };
    // Workers inside WithOwner.
    alignas( 64 ) std::atomic<std::uint32_t> ownerUsers{ 0 };
    // Workers parked or about to park in WaitForWork; AddJob wakes one only when this is not 0.
    alignas( 64 ) std::atomic<std::uint32_t> idleWorkers{ 0 };
    // Only for parking idle workers and for deciding on a successor against Stop.
    Owned<Mutex*, DisposeByDeleting> mutex;
    Owned<ConditionVariable*, DisposeByDeleting> workSignal;
    ConcurrentJobQueueFifo<JobFunctors> queue;
};

bool ConcurrentJobQueue::Shared::RunJobFromQueue( std::string const& threadName ) {
    JobFunctors job;
    if ( !queue.Pop( job ) ) {
        return false;
    }
    taken.fetch_add( 1 );
    bool failed = false;
    std::string failure;
    if ( IsRunning() ) {
        try {
            job.Run();
        } catch ( ... ) {
            std::string const what = WhatOfCaughtException();
            KORVEL_LOG( 20, "ConcurrentJobQueue: " << threadName << ": Running job failed: " << what
                                                   << std::endl );
            failed = true;
            failure = name + " failed: " + what;
        }
    } else {
        failed = true;
        failure = name + " is restarting or has not started yet.";
    }
    if ( failed ) {
        try {
            job.Fail( failure );
        } catch ( ... ) {
            KORVEL_LOG( 0, "ConcurrentJobQueue: " << threadName << ": Reporting failed job failed: "
                                                  << WhatOfCaughtException() << std::endl );
        }
    }
    // Released before the count drops, so a count of 0 means no job's captures are alive.
    job = JobFunctors();
    finished.fetch_add( 1 );
    return true;
}

bool ConcurrentJobQueue::Shared::WaitForWork() {
    {
        MutexLock lock = LockMutex( *mutex );
        idleWorkers.fetch_add( 1 );

        struct Leave {
            std::atomic<std::uint32_t>& idle;

            ~Leave() { idle.fetch_sub( 1 ); }
        } leave{ idleWorkers };

        // AddJob raises the pending count before it reads idleWorkers, and this reads it
        // after raising idleWorkers (all sequentially consistent): either the job is seen here
        // or AddJob signals, under this lock, a worker that is then waiting. Stop changes the
        // state before it broadcasts under the lock.
        if ( PendingCount() == 0 && IsRunning() ) {
            workSignal->Wait( lock );
        }
    }
    return IsRunning();
}

void ConcurrentJobQueue::Shared::JobThread( std::shared_ptr<Shared> const& shared,
                                            unsigned index,
                                            bool successor ) {
    Shared& queue = *shared;
    MonotonicTime deadline( 0 );
    unsigned const interval = queue.threadResetInterval.load();
    if ( interval != 0 ) {
        queue.WithOwner(
            [&] { deadline = queue.clock.NowMonotonic() + TimeDifference( interval ); } );
    }
    std::string const threadName = queue.name + "_" + std::to_string( index );
    queue.threadCount.fetch_add( 1 );
    if ( successor ) {
        // Only now that it is counted, so Stop never sees neither.
        queue.successors.fetch_sub( 1 );
    }
    KORVEL_LOG( 40, "ConcurrentJobQueue: " << threadName << " Started." << std::endl );
    RegisterThreadName( threadName );

    bool renew = false;
    try {
        while ( queue.IsRunning() ) {
            // A job at once when there is one; otherwise park until woken. A job counted but
            // not yet taken is being stored by its producer: give that thread the processor
            // rather than spin (or wake producers' signals) until it has.
            if ( !queue.RunJobFromQueue( threadName ) ) {
                if ( queue.PendingCount() != 0 ) {
                    std::this_thread::yield();
                } else if ( queue.WaitForWork() ) {
                    queue.RunJobFromQueue( threadName );
                }
            }
            if ( queue.threadResetInterval.load() != 0 ) {
                bool expired = false;
                queue.WithOwner( [&] { expired = queue.clock.NowMonotonic() > deadline; } );
                if ( expired ) {
                    KORVEL_LOG(
                        20, "ConcurrentJobQueue: " << threadName << " resetting." << std::endl );
                    renew = true;
                    break;
                }
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 20, "ConcurrentJobQueue: " << threadName << ": Failed: "
                                               << WhatOfCaughtException() << std::endl );
        renew = false;
    }
    // A successor only for a running queue, decided under the lock that Stop broadcasts under:
    // either Stop comes later and waits for the reserved successor, or no successor comes.
    bool reserved = false;
    if ( renew ) {
        try {
            MutexLock lock = LockMutex( *queue.mutex );
            if ( queue.IsRunning() ) {
                queue.successors.fetch_add( 1 );
                reserved = true;
            }
        } catch ( ... ) {
            KORVEL_LOG( 20, "ConcurrentJobQueue: " << threadName << ": Failed: "
                                                   << WhatOfCaughtException() << std::endl );
        }
    }
    KORVEL_LOG( 40, "ConcurrentJobQueue: " << threadName << " Exited." << std::endl );
    queue.threadCount.fetch_sub( 1 );
    if ( reserved ) {
        bool launched = false;
        try {
            queue.WithOwner( [&] {
                queue.threadModel.LaunchDetachedThread(
                    [shared, index] { JobThread( shared, index, true ); } );
                launched = true;
            } );
        } catch ( ... ) {
            KORVEL_LOG( 20, "ConcurrentJobQueue: " << threadName << ": Failed: "
                                                   << WhatOfCaughtException() << std::endl );
        }
        if ( !launched ) {
            queue.successors.fetch_sub( 1 );
        }
    }
}

ConcurrentJobQueue::ConcurrentJobQueue( Clock& clock,
                                        ThreadModel& threadModel,
                                        std::string const& name,
                                        unsigned maxThreads,
                                        unsigned threadResetInterval )
    : m_shared(
          std::make_shared<Shared>( clock, threadModel, name, maxThreads, threadResetInterval ) ) {}

ConcurrentJobQueue::~ConcurrentJobQueue() {
    m_shared->stopping.store( 1 );
    Stop( 60.0 );
    JobFunctors job;
    while ( m_shared->queue.Pop( job ) ) {
        job = JobFunctors();
    }
    // A worker that saw the queue alive may be reading the clock or launching its successor.
    while ( m_shared->ownerUsers.load() != 0 ) {
        std::this_thread::yield();
    }
}

void ConcurrentJobQueue::Start() {
    Shared& queue = *m_shared;
    unsigned const n = queue.threadCount.load();
    if ( queue.stopping.load() != 0 || n >= queue.maxThreads ) {
        return;
    }
    if ( queue.state.exchange( 1 ) == 1 ) {
        return;
    }
    for ( unsigned index = n; index < queue.maxThreads; ++index ) {
        std::shared_ptr<Shared> shared = m_shared;
        queue.threadModel.LaunchDetachedThread(
            [shared, index] { Shared::JobThread( shared, index, false ); } );
    }
}

bool ConcurrentJobQueue::AddJob( std::function<void()> run,
                                 std::function<void( std::string const& )> fail ) {
    Shared& queue = *m_shared;
    if ( !queue.IsRunning() ) {
        return false;
    }
    std::uint32_t const limit = queue.maxQueuedJobs.load() * queue.threadCount.load();
    if ( queue.JobCount() + 1 > limit ) {
        return false;
    }
    // The job is stored in the queue's own cells; the queue allocates only when it grows. Counted
    // before it can be taken, so the counts never go below 0, and uncounted when it could not be
    // stored, so a failed allocation costs no capacity.
    JobFunctors job{ std::move( run ), std::move( fail ) };
    queue.added.fetch_add( 1 );
    bool pushed = false;
    try {
        pushed = queue.queue.Push( std::move( job ) );
    } catch ( std::bad_alloc const& ) {
    }
    if ( !pushed ) {
        queue.added.fetch_sub( 1 );
        return false;
    }
    // Busy workers look at the pending count before they park, so only an idle one needs waking.
    if ( queue.idleWorkers.load() != 0 ) {
        try {
            MutexLock lock = LockMutex( *queue.mutex );
            queue.workSignal->Signal( lock );
        } catch ( ... ) {
        }
    }
    return true;
}

bool ConcurrentJobQueue::AddJob( std::function<void()> run ) {
    return AddJob( std::move( run ), []( std::string const& ) {} );
}

void ConcurrentJobQueue::Stop( TimeDifference ) {
    Shared& queue = *m_shared;
    if ( queue.state.exchange( 0 ) == 1 ) {
        try {
            MutexLock lock = LockMutex( *queue.mutex );
            queue.workSignal->Broadcast( lock );
        } catch ( ... ) {
        }
        unsigned const queued = queue.JobCount();
        std::string const threadName = queue.name + "_destructor";
        for ( unsigned i = 0; i < queued; ++i ) {
            if ( !queue.RunJobFromQueue( threadName ) ) {
                break;
            }
        }
    }
    // A reserved successor is a worker still to come and to go.
    auto remaining = [&] { return queue.threadCount.load() + queue.successors.load(); };
    for ( int i = 0; i < 500 && remaining() != 0; ++i ) {
        queue.clock.SleepFor( 0.01 );
    }
    unsigned const left = remaining();
    if ( left != 0 ) {
        KORVEL_LOG(
            10, "ConcurrentJobQueue threads failed to stop in a timely manner. Remaining threads:"
                    << left << std::endl );
    }
}

bool ConcurrentJobQueue::IsRunning() const {
    return m_shared->IsRunning();
}

void ConcurrentJobQueue::SetMaxQueuedJobs( unsigned n ) {
    m_shared->maxQueuedJobs.exchange( n == 0 ? 1 : n );
}

unsigned ConcurrentJobQueue::GetMaxQueuedJobs() const {
    return m_shared->maxQueuedJobs.load();
}

void ConcurrentJobQueue::SetThreadResetInterval( unsigned seconds ) {
    m_shared->threadResetInterval.store( seconds );
}

unsigned ConcurrentJobQueue::GetThreadResetInterval() const {
    return m_shared->threadResetInterval.load();
}

unsigned ConcurrentJobQueue::GetCurrentJobCount() const {
    return m_shared->JobCount();
}

unsigned ConcurrentJobQueue::GetCurrentThreadCount() const {
    return m_shared->threadCount.load();
}

unsigned ConcurrentJobQueue::GetMaxThreadCount() const {
    return m_shared->maxThreads;
}

unsigned ConcurrentJobQueue::GetPendingJobCount() const {
    return m_shared->PendingCount();
}

unsigned ConcurrentJobQueue::GetCurrentlyRunningJobs() const {
    return m_shared->RunningCount();
}

bool ConcurrentJobQueue::AtMaxConcurrentJobs() const {
    std::uint32_t const limit = m_shared->maxQueuedJobs.load() * m_shared->threadCount.load();
    return limit < m_shared->JobCount();
}

void ConcurrentJobQueue::GetDiagnostics( ServerDiagnosticData& data ) const {
    Shared const& queue = *m_shared;
    unsigned const done = queue.finished.load();
    unsigned const out = queue.taken.load();
    unsigned const in = queue.added.load();
    data.AddKeyValue( "Job Count", in - done );
    data.AddKeyValue( "Job Threads", queue.threadCount.load() );
    data.AddKeyValue( "Job Max Queued", queue.maxQueuedJobs.load() );
    data.AddKeyValue( "Job Thread Reset Interval", queue.threadResetInterval.load() );
    data.AddKeyValue( "Job Currently Queued", in - out );
    data.AddKeyValue( "Job Currently Running", out - done );
}

bool ConcurrentJobQueue::RunJobFromQueue( std::string const& threadName ) {
    return m_shared->RunJobFromQueue( threadName );
}

bool ConcurrentJobQueue::WaitForWork() {
    return m_shared->WaitForWork();
}

void ConcurrentJobQueue::JobThread( unsigned index ) {
    Shared::JobThread( m_shared, index, false );
}
