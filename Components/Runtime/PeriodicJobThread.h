// PeriodicJobThread.h - named jobs that run again and again, each on a thread of its own.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Config/GetterFunc.h"
#include "Foundation/Owned.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/CronSchedule.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/StopInterface.h"
#include "Runtime/Thread.h"
#include "Runtime/TimeDifference.h"

class Clock;
class ThreadModel;
class PeriodicJobCollection;

// A function run again and again on a thread of its own, whose schedule holds one poll item: the
// poll runs the function when NextRunTime() says it is due and looks again at least once a
// second, so changes of timing and stop requests take effect within a second. The function is
// handed the job as its StopInterface and should check IsStopped() in long loops; an exception
// from it is logged and the job keeps its timing.
//
// The owner's thread calls Start, Stop, StartOrCycle, RefreshConfig, SetFunc; the job's thread
// runs Poll and the function. A derived class's destructor must stop the job before its own
// members go, since the job's thread calls NextRunTime().
class PeriodicJobThread : public StopInterface {
public:
    using JobFunction = std::function<void( StopInterface& )>;

    PeriodicJobThread( Clock const& clock,
                       ThreadModel const& threadModel,
                       StopInterface& outerStop,
                       std::string const& name );
    PeriodicJobThread( Clock const& clock,
                       ThreadModel const& threadModel,
                       StopInterface& outerStop,
                       std::string const& name,
                       JobFunction func );
    ~PeriodicJobThread() override;

    PeriodicJobThread( PeriodicJobThread const& ) = delete;
    PeriodicJobThread& operator=( PeriodicJobThread const& ) = delete;

    // Stopped by Stop() or by the owner's stop interface.
    bool IsStopped() const override;

    virtual void RefreshConfig() {}

    // Restarts the job on a new thread when its thread is older than maxAge (0: never), calling
    // onCycle if given; starts it if it is not running.
    virtual void StartOrCycle( TimeDifference maxAge, std::function<void()> onCycle );

    // Asks the thread to quit and joins it; a run of the function in progress finishes first.
    virtual void Stop();

    // When the function is next due, on the monotonic clock, given the event's readings of both
    // clocks.
    virtual MonotonicTime NextRunTime( AbsoluteTime wall, MonotonicTime now ) const = 0;

    // Replaces the function; a run in progress finishes with the old one.
    void SetFunc( JobFunction func );

    void Start();

    bool NeedsRecycle( TimeDifference maxAge ) const;

    // The thread body and the work item on the job's schedule.
    void Run();
    WorkReply Poll( WorkEvent const& event );

    std::string const& Name() const { return m_name; }

    // From Start until the job's run loop ends (after a quit or an error).
    bool IsRunning() const { return m_running.load(); }

    bool IsBatonOnly() const { return m_batonOnly; }

    unsigned RecycleCount() const { return m_recycleCount; }

    std::size_t PendingItemsForTesting() const { return m_schedule.Size(); }

protected:
    Clock const& GetClock() const { return m_clock; }

    ThreadModel const& GetThreadModel() const { return m_threadModel; }

    // Both 0 until the first run after Start; read on the job's thread.
    MonotonicTime LastRunMonotonic() const { return m_lastRunMonotonic; }

    AbsoluteTime LastRunWall() const { return m_lastRunWall; }

    AbsoluteTime StartWall() const { return m_startWall; }

    // For derived destructors: stops the job if it still holds a thread.
    void StopBeforeDestruction();

    // After a change of timing: the thread, if any, works out its next run again at once
    // rather than when its current wait ends.
    void WakeToReschedule();

private:
    friend class PeriodicJobCollection;

    // Schedules the next look at the job; only the latest one scheduled counts, so a wake-up
    // pushed from another thread replaces the pending wait instead of adding a second one.
    void PushPoll( TimeDifference delay );

    Clock const& m_clock;
    ThreadModel const& m_threadModel;
    std::string m_name;
    MutexGuarded<JobFunction> m_func;
    StopInterface& m_outerStop;
    MainWorkSchedule m_schedule;
    Owned<Thread*, DisposeByDeleting> m_thread;
    MonotonicTime m_startMonotonic;
    AbsoluteTime m_startWall;
    MonotonicTime m_lastRunMonotonic;
    AbsoluteTime m_lastRunWall;
    std::atomic<bool> m_running{ false };
    std::atomic<bool> m_stopRequested{ false };
    std::atomic<std::uint64_t> m_pollGeneration{ 0 };
    bool m_batonOnly = false;
    std::uint32_t m_recycleCount = 0;
};

// A job that runs every interval, start to start; the first run is at Start. An interval of 0
// means never. The interval may come from a getter read at each RefreshConfig().
class FixedPeriodicJobThread : public PeriodicJobThread {
public:
    // No function and no interval yet: Update() provides both and starts the job.
    FixedPeriodicJobThread( Clock const& clock,
                            ThreadModel const& threadModel,
                            StopInterface& outerStop,
                            std::string const& name );
    FixedPeriodicJobThread( Clock const& clock,
                            ThreadModel const& threadModel,
                            StopInterface& outerStop,
                            std::string const& name,
                            TimeDifference interval,
                            JobFunction func );
    // The getter must outlive the job.
    FixedPeriodicJobThread( Clock const& clock,
                            ThreadModel const& threadModel,
                            StopInterface& outerStop,
                            std::string const& name,
                            GetterFunc<TimeDifference> const& getter,
                            JobFunction func );
    ~FixedPeriodicJobThread() override;

    void SetInterval( TimeDifference const& interval );

    void RefreshConfig() override;

    void Update( TimeDifference maxAge, TimeDifference interval, JobFunction func );

    MonotonicTime NextRunTime( AbsoluteTime wall, MonotonicTime now ) const override;

private:
    TimeDifference m_interval;
    Owned<Mutex*, DisposeByDeleting> m_intervalMutex;
    GetterFunc<TimeDifference> const* m_intervalGetter = nullptr;
};

// A job that runs at the instants of a cron schedule in UTC; it does not run at Start but at the
// first matching instant after it. The schedule is rebuilt from its getters at each
// RefreshConfig().
class ScheduledPeriodicJobThread : public PeriodicJobThread {
public:
    ScheduledPeriodicJobThread( Clock const& clock,
                                ThreadModel const& threadModel,
                                StopInterface& outerStop,
                                std::string const& name,
                                CronScheduleGetter const& getter,
                                JobFunction func );
    ~ScheduledPeriodicJobThread() override;

    void RefreshConfig() override;

    MonotonicTime NextRunTime( AbsoluteTime wall, MonotonicTime now ) const override;

private:
    CronScheduleGetter m_scheduleGetter;
    // Replaced as a whole on the owner's thread while the job's thread reads it.
    MutexGuarded<CronSchedule> m_cron;
};

// A stop flag set by hand, from any thread.
class ManualStopInterface : public StopInterface {
public:
    bool IsStopped() const override { return m_flag.load() == 1; }

    void RequestStop() override { m_flag.exchange( 1 ); }

private:
    std::atomic<std::uint32_t> m_flag{ 0 };
};
