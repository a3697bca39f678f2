// ChildProcessWaitThread.h - the one thread per process that reaps children for callers waiting
// with a deadline or a stop event.

#pragma once

#include <poll.h>
#include <sys/resource.h>

#include <memory>
#include <utility>
#include <vector>

#include "Foundation/OptionalRef.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/Posix/UnixPipeEvent.h"

class Clock;
class ConditionVariable;
class Mutex;
class StopEvent;
class Thread;
class ThreadModel;

// One caller's wait for one child, shared between the caller (Wait) and the wait thread (Update).
// Its state, status, usage and error are guarded by its own mutex.
class UnixChildProcessWaitRequest {
public:
    enum State { Pending = 0, Exited = 1, TimedOut = 2, Stopped = 3, Failed = 4 };

    UnixChildProcessWaitRequest( ThreadModel const& threadModel,
                                 int pid,
                                 MonotonicTime deadline,
                                 OptionalRef<StopEvent const> stop );
    virtual ~UnixChildProcessWaitRequest();
    UnixChildProcessWaitRequest( UnixChildProcessWaitRequest const& ) = delete;
    UnixChildProcessWaitRequest& operator=( UnixChildProcessWaitRequest const& ) = delete;

    // wait4 itself; tests replace it.
    virtual int Wait4( int pid, int* status, int options, rusage* usage );

    // The wait thread's step: asks the system once without blocking and completes the request
    // when the child ended, wait4 failed, the stop event is set (which wins over an expired
    // deadline) or the deadline has come. While still pending it adds the stop event's pipe to the
    // poll set and shortens the poll time-out to its deadline. Returns the state.
    int Update( MonotonicTime now, int& pollTimeout, std::vector<pollfd>& pollSet );

    // The caller's step: blocks until completed. The wait status and usage when the child ended,
    // empty on time-out or stop; a failed wait4 throws ErrnoException "Failed to wait for child
    // process <pid>".
    Potential<std::pair<int, rusage>> Wait();

private:
    int m_pid;
    MonotonicTime m_deadline;
    OptionalRef<StopEvent const> m_stop;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_completed;
    int m_state = Pending;
    int m_status = 0;
    rusage m_usage = {};
    int m_error = 0;
};

class UnixChildProcessWaitThread;

// What a child's handle keeps of the wait thread, so that the handle may outlive the thread (and
// the model that owned it). Once the thread has gone, children handed over are reaped by a
// detached thread instead, and new timed waits are a failed internal check.
class UnixChildProcessWaitLink {
public:
    UnixChildProcessWaitLink( ThreadModel const& threadModel, UnixChildProcessWaitThread& thread );
    UnixChildProcessWaitLink( UnixChildProcessWaitLink const& ) = delete;
    UnixChildProcessWaitLink& operator=( UnixChildProcessWaitLink const& ) = delete;

    void AddPending( std::shared_ptr<UnixChildProcessWaitRequest> request );
    void ReapWhenExited( int pid, ThreadModel const& threadModel );

    // The wait thread's destructor cuts the link before the thread stops.
    void Detach();

    // A timed wait needs the thread even where the caller could wait alone, so that a handle
    // used after its model has gone fails alike on every system.
    void CheckAttached();

private:
    MutexGuarded<UnixChildProcessWaitThread*> m_thread;
};

// Waits on a detached thread for each child in turn, so none is left a zombie once it ends.
void ReapOnDetachedThread( ThreadModel const& threadModel, std::vector<int> pids );

// Reaps children on behalf of waiting callers. Each pass asks the system about every pending
// request without blocking, then sleeps in poll until a SIGCHLD (through OnSigChld), a new
// request, a stop event or the nearest deadline wakes it; the Poll style also wakes every 100 ms.
// It also reaps children handed over by ReapWhenExited, whose owners no longer wait for them.
// Lock order: the thread's mutex, then a request's.
class UnixChildProcessWaitThread {
public:
    enum WaitStyle { Signal = 0, Poll = 1 };

    // Starts the thread at once; clock and thread model must outlive it.
    UnixChildProcessWaitThread( Clock const& clock,
                                ThreadModel const& threadModel,
                                WaitStyle style );
    // No request may be pending. Children handed over by ReapWhenExited that are still running
    // are then reaped by a detached thread.
    virtual ~UnixChildProcessWaitThread();
    UnixChildProcessWaitThread( UnixChildProcessWaitThread const& ) = delete;
    UnixChildProcessWaitThread& operator=( UnixChildProcessWaitThread const& ) = delete;

    void AddPending( std::shared_ptr<UnixChildProcessWaitRequest> request );

    // A child nobody will wait for: reaped as soon as it has exited, so it leaves no zombie.
    void ReapWhenExited( int pid );

    // Shared with the handles of the children, which may outlive this thread.
    std::shared_ptr<UnixChildProcessWaitLink> const& Link() const { return m_link; }

    // Safe in a signal handler.
    void OnSigChld() noexcept { m_wakeUp.Set(); }

    // The thread's own steps.
    void Loop();
    bool PrepareForPoll();
    void UpdateAll( MonotonicTime now,
                    std::vector<std::shared_ptr<UnixChildProcessWaitRequest>>& requests );

private:
    struct Locked {
        bool stopping = false;
        std::vector<std::shared_ptr<UnixChildProcessWaitRequest>> pending;
        std::vector<int> abandoned;
    };

    Clock const& m_clock;
    ThreadModel const& m_threadModel;
    WaitStyle m_style;
    UnixPipeEvent m_wakeUp;
    int m_pollTimeout = -1;
    std::vector<pollfd> m_pollSet;
    MutexGuarded<Locked> m_locked;
    std::shared_ptr<UnixChildProcessWaitLink> m_link;
    // Last, so the loop starts only once everything it uses exists.
    Owned<Thread*, DisposeByDeleting> m_thread;
};

// The process's single wait thread. In the Signal style it installs the SIGCHLD handler that
// wakes it; the handler stays installed, doing nothing, once no instance is registered.
class GlobalUnixChildProcessWaitThread : public UnixChildProcessWaitThread {
public:
    // A second instance fails an internal check.
    GlobalUnixChildProcessWaitThread( Clock const& clock,
                                      ThreadModel const& threadModel,
                                      WaitStyle style );
    ~GlobalUnixChildProcessWaitThread() override;

    // The registered instance; none fails an internal check.
    static UnixChildProcessWaitThread& Get();
};
