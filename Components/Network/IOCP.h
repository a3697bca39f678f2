// IOCP.h - the completion engine: finished socket operations run on a pool of worker threads.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Network/EventCount.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/Pseudorandomizer.h"

class IOCPSharedData;
class ServerDiagnosticData;
class ThreadModel;

// The engine's failure: the message is the text, " ErrorCode=" and the code in decimal (a system
// error number where there is one). Making one logs "Throwing " and the message at level 0.
class IOCPException : public BasicException {
public:
    IOCPException( std::string const& text, unsigned code );

    char const* what() const noexcept override { return m_message.c_str(); }

    unsigned Code() const { return m_code; }

private:
    std::string m_message;
    unsigned m_code;
};

// The failures of the engine's accepting, connecting, disconnecting and network code.
class IOCPAcceptError : public IOCPException {
public:
    using IOCPException::IOCPException;
};

class IOCPConnectError : public IOCPException {
public:
    using IOCPException::IOCPException;
};

class IOCPDisconnectError : public IOCPException {
public:
    using IOCPException::IOCPException;
};

class IOCPNetworkError : public IOCPException {
public:
    using IOCPException::IOCPException;
};

// A socket handle of the engine.
class IOCPSocketDescriptor {
public:
    virtual ~IOCPSocketDescriptor() = default;
    virtual int Descriptor() const = 0;
};

// A socket action that a back end finished. Run is called on a worker thread once for every time
// the operation was posted, with the bytes moved and 0 or the error code. Operations belong to
// the objects that make them; the engine carries pointers and never deletes one. Run may post
// operations (itself too, so it may run on two workers at once) and may throw: the worker
// swallows it.
class IOCPOperation {
public:
    virtual void Run( IOCPSharedData& shared, unsigned bytes, unsigned code ) = 0;
    virtual ~IOCPOperation() = default;
};

// Handed to a worker whose time is over or whose engine stops; running it does nothing.
class StopThisThreadOp : public IOCPOperation {
public:
    void Run( IOCPSharedData& shared, unsigned bytes, unsigned code ) override;
};

// What an engine shares with all of its threads: thread counts, the stop and pause flags, the
// clock and the seed of the workers' lifetimes. Every thread holds a share, so the object lives
// until the last of them has ended. Counters and flags are atomics; a decrement never takes a
// count below 0.
class IOCPSharedData : public std::enable_shared_from_this<IOCPSharedData> {
public:
    IOCPSharedData( ThreadModel& threadModel,
                    std::shared_ptr<Clock const> clock,
                    unsigned seed,
                    unsigned threadResetInterval,
                    unsigned queueCompletionTimeout );
    virtual ~IOCPSharedData();
    IOCPSharedData( IOCPSharedData const& ) = delete;
    IOCPSharedData& operator=( IOCPSharedData const& ) = delete;

    // Puts a finished operation on the completion queue and wakes one waiting worker.
    virtual void PostOp( IOCPOperation& op ) = 0;
    // Blocks until an operation is finished and returns it with its bytes and code. Returns the
    // stop-this-thread operation at once when the stop flag is set, and when the deadline (on
    // the clock) has passed; returns null, taking nothing, when the pause flag is set.
    virtual IOCPOperation* GetOp( unsigned* bytes, unsigned* code, MonotonicTime deadline ) = 0;
    // Wakes every thread that blocks on this data, so it looks at the flags and the clock again.
    virtual void WakeAllThreads();

    unsigned GetRunningThreadCount() const { return m_runningThreads.load(); }

    void IncrementRunningThreadCount();
    void DecrementRunningThreadCount();

    unsigned GetUnPausedThreadCount() const { return m_unpausedThreads.load(); }

    void IncrementUnPausedThreadCount();
    void DecrementUnPausedThreadCount();

    unsigned GetIdleThreadCount() const { return m_idleThreads.load(); }

    void IncrementIdleThreadCount();
    // Also lowers the minimum of available threads to the new idle count.
    void DecrementIdleThreadCount();

    unsigned GetAvailableThreadsMin() const { return m_minAvailableThreads.load(); }

    void ResetMinThreadCount( unsigned count ) { m_minAvailableThreads.exchange( count ); }

    void SetStopFlag( bool stop ) { m_stopFlag.exchange( stop ? 1 : 0 ); }

    bool GetStopFlag() const { return m_stopFlag.load() != 0; }

    void SetPauseFlag( bool pause ) { m_pauseFlag.exchange( pause ? 1 : 0 ); }

    bool GetPauseFlag() const { return m_pauseFlag.load() != 0; }

    // A worker's lifetime in whole seconds, 1 to twice the reset interval; 0 when the interval
    // is 0. Moves the seed on.
    unsigned GetRandomSeconds();

    void SetThreadResetInterval( unsigned seconds ) { m_threadResetInterval.exchange( seconds ); }

    unsigned GetThreadResetInterval() const { return m_threadResetInterval.load(); }

    void SetQueueCompletionTimeout( unsigned t ) { m_queueCompletionTimeout.exchange( t ); }

    unsigned GetQueueCompletionTimeout() const { return m_queueCompletionTimeout.load(); }

    MonotonicTime GetNow() const { return m_clock->NowMonotonic(); }

    void Sleep( TimeDifference d ) const { m_clock->SleepFor( d ); }

    ThreadModel& GetThreadModel() const { return m_threadModel; }

    StopThisThreadOp& GetStopThisThreadOp() { return m_stopThisThreadOp; }

    // Blocks a paused worker until the pause flag is cleared or the stop flag set.
    void WaitWhilePaused();
    // Blocks until the count reads 0, at most the time (real time, not the engine's clock).
    // Returns whether the count reached 0.
    bool WaitForNoRunningThreads( TimeDifference limit );
    bool WaitForNoUnPausedThreads( TimeDifference limit );
    // Blocks until a flag or thread count changes, at most the time (real time).
    void WaitForStateChange( TimeDifference limit );

private:
    bool WaitForZero( std::atomic<std::uint32_t> const& count, TimeDifference limit );

    ThreadModel& m_threadModel;
    std::shared_ptr<Clock const> m_clock;
    std::atomic<std::uint32_t> m_runningThreads{ 0 };
    std::atomic<std::uint32_t> m_unpausedThreads{ 0 };
    std::atomic<std::uint32_t> m_idleThreads{ 0 };
    std::atomic<std::uint32_t> m_minAvailableThreads{ 0xffffffffu };
    std::atomic<std::uint32_t> m_stopFlag{ 0 };
    std::atomic<std::uint32_t> m_pauseFlag{ 0 };
    std::atomic<std::uint32_t> m_seed;
    std::atomic<std::uint32_t> m_threadResetInterval;
    std::atomic<std::uint32_t> m_queueCompletionTimeout;
    StopThisThreadOp m_stopThisThreadOp;
    // Where paused workers and Stop and Pause wait: flag and thread-count changes.
    EventCount m_stateChanged;
};

// The engine: owns the current shared data, starts the back end and the workers, pauses,
// resumes and stops them, grows the pool when every worker was busy, and reports itself.
// SetConcurrency, Start, Stop, Pause, Resume and MaintainThreads come from one controlling
// thread at a time; GetDiagnostics and IsRunning may come from any thread.
class IOCP {
public:
    // The workers' time comes from the system's monotonic clock.
    IOCP( ThreadModel& threadModel, unsigned seed );
    IOCP( ThreadModel& threadModel, std::shared_ptr<Clock const> clock, unsigned seed );
    virtual ~IOCP();
    IOCP( IOCP const& ) = delete;
    IOCP& operator=( IOCP const& ) = delete;

    // Concurrency and thread count are only raised; the other seven are replaced. They reach
    // the threads at the next Start (MaintainThreads reads the maximum every time).
    void SetConcurrency( unsigned concurrency,
                         unsigned threadCount,
                         unsigned threadResetInterval,
                         unsigned queueCompletionTimeout,
                         unsigned maxThreadCount,
                         unsigned eventsPerEPollWait,
                         unsigned epollWaitTimeout,
                         unsigned epollWaitThreadCount,
                         unsigned pendingSocketThreadCount );

    void Start();
    void Stop();
    void Pause();
    void Resume();
    // Stop with every exception swallowed, when started.
    void Clean();
    bool IsRunning() const;
    void MaintainThreads();
    void GetDiagnostics( ServerDiagnosticData& data ) const;
    void AddThread();

    void PauseAllThreads( TimeDifference limit );
    void StopAllThreads( TimeDifference limit );
    void ResumeAllThreads();

    // The worker loop of one thread with its share and its lifetime in seconds (0: no limit).
    static void Run( std::shared_ptr<IOCPSharedData> shared, unsigned lifetimeSeconds );
    // Starts one worker on the shared data unless its stop flag is set.
    static void LaunchWorker( std::shared_ptr<IOCPSharedData> const& shared );

    unsigned GetConcurrency() const { return m_concurrency.load(); }

    unsigned GetThreadCount() const { return m_threadCount.load(); }

    unsigned GetThreadResetInterval() const { return m_threadResetInterval.load(); }

    unsigned GetQueueCompletionTimeout() const { return m_queueCompletionTimeout.load(); }

    unsigned GetMaxThreadCount() const { return m_maxThreadCount.load(); }

    unsigned GetEventsPerEPollWait() const { return m_eventsPerEPollWait.load(); }

    unsigned GetEPollWaitTimeout() const { return m_epollWaitTimeout.load(); }

    unsigned GetEPollWaitThreadCount() const { return m_epollWaitThreadCount.load(); }

    unsigned GetPendingSocketThreadCount() const { return m_pendingSocketThreadCount.load(); }

    // A share of the current shared data; empty while stopped.
    std::shared_ptr<IOCPSharedData> GetSharedData() const;

    // Wakes every thread of the engine, so that they read a clock the test moved.
    void WakeThreadsForTesting();

protected:
    virtual IOCPSharedData* NewIOCPSharedData( ThreadModel& threadModel,
                                               unsigned seed,
                                               unsigned threadResetInterval,
                                               unsigned queueCompletionTimeout,
                                               unsigned eventsPerEPollWait,
                                               unsigned epollWaitTimeout ) = 0;
    // Starts the back end on the current shared data.
    virtual void OpenSharedData( unsigned concurrency ) = 0;
    // Shuts the back end's descriptor; its threads end.
    virtual void CloseSharedData() = 0;

    ThreadModel& GetThreadModel() const { return m_threadModel; }

    std::shared_ptr<Clock const> const& GetClock() const { return m_clock; }

private:
    std::shared_ptr<IOCPSharedData> m_sharedData;
    std::atomic<std::uint32_t> m_concurrency{ 0 };
    std::atomic<std::uint32_t> m_threadCount{ 0 };
    std::atomic<std::uint32_t> m_threadResetInterval{ 0 };
    std::atomic<std::uint32_t> m_queueCompletionTimeout{ 1000 };
    std::atomic<std::uint32_t> m_maxThreadCount{ 0 };
    std::atomic<std::uint32_t> m_eventsPerEPollWait{ 100 };
    std::atomic<std::uint32_t> m_epollWaitTimeout{ 1000 };
    std::atomic<std::uint32_t> m_epollWaitThreadCount{ 10 };
    std::atomic<std::uint32_t> m_pendingSocketThreadCount{ 10 };
    ThreadModel& m_threadModel;
    std::shared_ptr<Clock const> m_clock;
    Pseudorandomizer m_random;
    // Guards the shared-data pointer, which diagnostics read from other threads.
    Owned<Mutex*, DisposeByDeleting> m_lock;
};
