// SOAPCacheRefresher.h - the refresh thread every server cache runs, with its intervals and the
// handshake through which callers ask for a refresh and wait for it.

#pragma once

#include <atomic>
#include <string>

#include "Foundation/Owned.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/Thread.h"
#include "Runtime/TimeDifference.h"
#include "SOAP/Caches/Refreshable.h"

class Clock;
class StopInterface;
class ThreadModel;

// The base of a server cache: one thread, named after the cache, calls DoRefresh() once per
// refresh interval and whenever a caller asks. A request that is not forced is served only when
// more than the minimum interval has passed since the last refresh completed; otherwise the
// cache counts as fresh. Callers wait on the completion of the pass they asked for (a pass whose
// DoRefresh threw counts as completed). The derived cache supplies both intervals and the pass,
// and its destructor must call Stop() before its own members go. Start, Stop and Pause come from
// the server's start and stop path; every other operation is safe from any thread.
class SOAPCacheRefresher : public Refreshable {
public:
    SOAPCacheRefresher( std::string const& name,
                        unsigned int minimumIntervalMs,
                        StopInterface& stop,
                        Clock& clock,
                        ThreadModel& threadModel );

    // Asks for a refresh and waits for it, at most attempts waits of timeout each. False at once
    // when not running or attempts is 0, false when every wait timed out.
    bool Refresh( TimeDifference timeout, unsigned int attempts, bool force ) override;

    virtual ~SOAPCacheRefresher();

    SOAPCacheRefresher( SOAPCacheRefresher const& ) = delete;
    SOAPCacheRefresher& operator=( SOAPCacheRefresher const& ) = delete;

    virtual TimeDifference GetRefreshInterval() = 0;
    virtual TimeDifference GetRefreshMinimumInterval() = 0;
    // One refresh pass; it may throw, which is logged, and the thread carries on.
    virtual void DoRefresh() = 0;

    // Starts the thread unless it runs, un-pauses, waits up to about 100 ms for the thread to run
    // and asks for a first, forced refresh.
    void Start();
    // Stops and joins the thread and wakes every waiter; may be called more than once.
    void Stop();
    // The thread keeps looping but runs no pass until Start.
    void Pause();

    // Waits out a pass in progress, then asks for a forced one.
    bool ForceRefresh( TimeDifference timeout, unsigned int attempts );

    bool SignalRefresh( bool force );
    bool SignalRefresh( MutexLock const& lock, bool force );
    void SignalDone();
    bool WaitForRefresh( MutexLock& lock, TimeDifference timeout );

    bool IsRunning() const;
    bool IsStopped() const;

    bool IsPaused() const { return m_paused.load() == 1; }

    bool IsRefreshing() const { return m_refreshing.load() != 0; }

    bool IsThreadRunning( unsigned int generation ) const {
        return generation == m_threadGeneration.load();
    }

    // Milliseconds of each, truncated and saturated; NaN throws ConversionLostNaN.
    void SetRefreshInterval( TimeDifference interval, TimeDifference minimum );
    // Reads both intervals from the derived cache; a failure is logged and the old values stay.
    void UpdateRefreshInterval();

    Clock& GetClock() const { return m_clock; }

    unsigned int GetRefreshIntervalMsForTesting() const { return m_intervalMs.load(); }

    unsigned int GetMinimumIntervalMsForTesting() const { return m_minimumIntervalMs.load(); }

private:
    void RefreshThread();

    Clock& m_clock;
    ThreadModel& m_threadModel;
    StopInterface& m_stop;
    // Guarded by m_mutex, as are the two flags below.
    AbsoluteTime m_lastRefreshTime;
    std::string m_name;
    std::atomic<unsigned int> m_minimumIntervalMs;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_refreshRequested;
    Owned<ConditionVariable*, DisposeByDeleting> m_refreshCompleted;
    unsigned int m_refreshPending = 0;
    unsigned int m_refreshDone = 0;
    std::atomic<unsigned int> m_started{ 0 };
    std::atomic<unsigned int> m_paused{ 1 };
    std::atomic<unsigned int> m_intervalMs{ 10000 };
    std::atomic<unsigned int> m_refreshing{ 0 };
    // Changed under m_mutex; 0 while no thread runs.
    std::atomic<unsigned int> m_threadGeneration{ 0 };
    Owned<Thread*, DisposeByDeleting> m_thread;
};
