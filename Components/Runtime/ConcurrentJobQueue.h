// ConcurrentJobQueue.h - a bounded pool of renewing worker threads that run handed-in jobs.

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Runtime/TimeDifference.h"

class Clock;
class ServerDiagnosticData;
class ThreadModel;

// A fixed number of detached worker threads that run jobs handed in from any thread. Jobs pass
// through a lock-free first-in, first-out list that stores them in place (a lock only when it
// grows past its peak, and to wake a worker that is idle): AddJob never waits for room, it
// refuses a job when the queue is not running, already holds maxQueuedJobs per live worker, or
// cannot grow. A job is a function to run and one told why it failed or never ran. Each worker
// ends and launches its successor after threadResetInterval seconds (0: never), checked after
// each job or wake-up; the successor counts itself in when it begins, and none is launched once
// the queue has stopped. Stop waits for successors still to come as for live workers.
//
// The workers share the queue's state, which lives until the last of them has gone: a worker
// still inside a long job when the queue is destroyed finishes it safely and then exits without
// touching the clock or the thread model again.
class ConcurrentJobQueue {
public:
    struct JobFunctors {
        std::function<void()> run;
        std::function<void( std::string const& )> fail;

        // Both throw std::bad_function_call when their function is empty.
        void Run() const { run(); }

        void Fail( std::string const& text ) const { fail( text ); }
    };

    // Starts nothing; the clock and the thread model must outlive the queue.
    ConcurrentJobQueue( Clock& clock,
                        ThreadModel& threadModel,
                        std::string const& name,
                        unsigned maxThreads,
                        unsigned threadResetInterval );
    ~ConcurrentJobQueue();
    ConcurrentJobQueue( ConcurrentJobQueue const& ) = delete;
    ConcurrentJobQueue& operator=( ConcurrentJobQueue const& ) = delete;

    // Launches the missing workers, numbered from the current thread count. They count themselves
    // in as they begin, so jobs are refused until the first has.
    void Start();
    bool AddJob( std::function<void()> run, std::function<void( std::string const& )> fail );
    bool AddJob( std::function<void()> run );
    // Fails every queued job with "<name> is restarting or has not started yet." without running
    // it, then waits about 5 s (whatever the duration given) for the workers to exit.
    void Stop( TimeDifference timeout );
    bool IsRunning() const;

    // 0 stores 1.
    void SetMaxQueuedJobs( unsigned n );
    unsigned GetMaxQueuedJobs() const;
    void SetThreadResetInterval( unsigned seconds );
    unsigned GetThreadResetInterval() const;
    unsigned GetCurrentJobCount() const;
    unsigned GetCurrentThreadCount() const;
    unsigned GetMaxThreadCount() const;
    unsigned GetPendingJobCount() const;
    unsigned GetCurrentlyRunningJobs() const;
    bool AtMaxConcurrentJobs() const;
    void GetDiagnostics( ServerDiagnosticData& data ) const;

    // A worker's steps, also usable from a thread of the caller's own. RunJobFromQueue takes one
    // job and runs (or, when stopped, fails) it; false when there was none. WaitForWork parks
    // until woken and returns IsRunning(). JobThread is the whole body of worker number index.
    bool RunJobFromQueue( std::string const& threadName );
    bool WaitForWork();
    void JobThread( unsigned index );

private:
    struct Shared;

    std::shared_ptr<Shared> m_shared;
};
