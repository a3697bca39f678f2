// PeriodicJobThread.cpp - named jobs that run again and again, each on a thread of its own.

#include "Runtime/PeriodicJobThread.h"

#include <algorithm>
#include <limits>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"
#include "Runtime/ThreadNames.h"

namespace {

// The longest an idle job thread sleeps between looks at its next run time.
TimeDifference const kLongestWait( 60 );

}  // namespace

PeriodicJobThread::PeriodicJobThread( Clock const& clock,
                                      ThreadModel const& threadModel,
                                      StopInterface& outerStop,
                                      std::string const& name )
    : PeriodicJobThread( clock, threadModel, outerStop, name, JobFunction() ) {}

PeriodicJobThread::PeriodicJobThread( Clock const& clock,
                                      ThreadModel const& threadModel,
                                      StopInterface& outerStop,
                                      std::string const& name,
                                      JobFunction func )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_name( name ),
      m_func( threadModel, std::move( func ) ),
      m_outerStop( outerStop ),
      m_schedule( clock, threadModel ),
      m_startMonotonic( clock.NowMonotonic() ),
      m_startWall( clock.Now() ) {}

PeriodicJobThread::~PeriodicJobThread() {
    StopBeforeDestruction();
}

void PeriodicJobThread::StopBeforeDestruction() {
    if ( m_thread.Get() != nullptr ) {
        PeriodicJobThread::Stop();
    }
}

bool PeriodicJobThread::IsStopped() const {
    return m_stopRequested.load() || m_outerStop.IsStopped();
}

void PeriodicJobThread::SetFunc( JobFunction func ) {
    {
        auto access = m_func.Lock();
        access->swap( func );
    }
    // The old function goes here, after the lock is released.
}

void PeriodicJobThread::Start() {
    if ( m_running.load() ) {
        return;
    }
    if ( m_thread.Get() != nullptr ) {
        // The run loop has ended (after an error, say); join it properly first.
        Stop();
    }
    m_stopRequested = false;
    m_schedule.Clear();
    m_lastRunMonotonic = MonotonicTime( 0 );
    m_lastRunWall = AbsoluteTime( 0 );
    // Counted as running from here, not only once the new thread is scheduled, so that a second
    // Start or StartOrCycle right after this one does not stop and restart it.
    m_running = true;
    try {
        m_thread = m_threadModel.NewThread( [this] { Run(); } );
    } catch ( ... ) {
        m_running = false;
        throw;
    }
    m_startWall = m_clock.Now();
    m_startMonotonic = m_clock.NowMonotonic();
    // The thread reads the start times only in Poll, which it gets through the schedule's lock.
    PushPoll( TimeDifference( 0 ) );
}

void PeriodicJobThread::WakeToReschedule() {
    if ( m_running.load() ) {
        PushPoll( TimeDifference( 0 ) );
    }
}

void PeriodicJobThread::Stop() {
    try {
        KORVEL_LOG( 80, "Stopping PeriodicJobThread: " << m_name << std::endl );
        m_stopRequested = true;
        // Only a thread consumes the quit item; without one, repeated stops would pile them up.
        if ( m_thread.Get() != nullptr ) {
            PushQuit( m_schedule );
        }
        m_thread.Reset();
        KORVEL_LOG( 80, "Done Stopping PeriodicJobThread: " << m_name << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 10, "Error occurred while stopping job '"
                            << m_name << "': " << WhatOfCaughtException() << std::endl );
    }
}

void PeriodicJobThread::StartOrCycle( TimeDifference maxAge, std::function<void()> onCycle ) {
    if ( NeedsRecycle( maxAge ) ) {
        Stop();
        ++m_recycleCount;
        if ( onCycle ) {
            onCycle();
        }
    }
    if ( !m_running.load() ) {
        Start();
    }
}

bool PeriodicJobThread::NeedsRecycle( TimeDifference maxAge ) const {
    return m_running.load() && maxAge != TimeDifference( 0 ) &&
           m_clock.NowMonotonic() - m_startMonotonic > maxAge;
}

void PeriodicJobThread::Run() {
    m_running = true;
    RegisterThreadName( m_name );
    try {
        m_schedule.RunToCompletion();
    } catch ( ... ) {
        KORVEL_LOG( 10, "Error occurred while running job '"
                            << m_name << "': " << WhatOfCaughtException() << std::endl );
    }
    m_running = false;
}

WorkReply PeriodicJobThread::Poll( WorkEvent const& event ) {
    if ( event.flushing ) {
        return WorkReply{ true, {} };
    }
    if ( IsStopped() ) {
        return WorkReply();
    }
    if ( event.monotonicNow >= NextRunTime( event.now, event.monotonicNow ) ) {
        m_lastRunWall = event.now;
        m_lastRunMonotonic = event.monotonicNow;
        try {
            // Run from a copy, so that SetFunc never waits for a run.
            JobFunction const func = *m_func.Lock();
            KORVEL_ASSERT( func );
            func( *this );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error occurred running job '"
                               << m_name << "': " << WhatOfCaughtException() << std::endl );
        }
    }
    if ( IsStopped() ) {
        PushQuit( m_schedule );
        return WorkReply();
    }
    // Fresh readings: the run may have taken long, and the wait is measured from its end.
    AbsoluteTime const wallNow = m_clock.Now();
    MonotonicTime const monotonicNow = m_clock.NowMonotonic();
    MonotonicTime const next = NextRunTime( wallNow, monotonicNow );
    TimeDifference const delay = std::max( next - monotonicNow, TimeDifference( 0 ) );
    KORVEL_LOG( 95, "Next run time for job '" << m_name << "': " << ( m_clock.Now() + delay )
                                              << std::endl );
    // An idle job sleeps until it is due: Stop queues a quit item and a change of timing a new
    // look (WakeToReschedule), so neither waits for this one to end. The cap only bounds how
    // late a step of the wall clock is noticed; a NaN delay compares false and gives the cap.
    PushPoll( delay < kLongestWait ? std::max( delay, TimeDifference( 0.001 ) ) : kLongestWait );
    return WorkReply();
}

void PeriodicJobThread::PushPoll( TimeDifference delay ) {
    std::uint64_t const generation = ++m_pollGeneration;
    m_schedule.PushAfter(
        delay,
        [this, generation]( WorkEvent const& event ) {
            if ( generation != m_pollGeneration.load() ) {
                // A later look replaced this one.
                return event.flushing ? WorkReply{ true, {} } : WorkReply();
            }
            return Poll( event );
        },
        0 );
}

FixedPeriodicJobThread::FixedPeriodicJobThread( Clock const& clock,
                                                ThreadModel const& threadModel,
                                                StopInterface& outerStop,
                                                std::string const& name )
    : PeriodicJobThread( clock, threadModel, outerStop, name ),
      m_interval( 0 ),
      m_intervalMutex( threadModel.NewMutex( false ) ) {}

FixedPeriodicJobThread::FixedPeriodicJobThread( Clock const& clock,
                                                ThreadModel const& threadModel,
                                                StopInterface& outerStop,
                                                std::string const& name,
                                                TimeDifference interval,
                                                JobFunction func )
    : PeriodicJobThread( clock, threadModel, outerStop, name, std::move( func ) ),
      m_interval( 0 ),
      m_intervalMutex( threadModel.NewMutex( false ) ) {
    SetInterval( interval );
}

FixedPeriodicJobThread::FixedPeriodicJobThread( Clock const& clock,
                                                ThreadModel const& threadModel,
                                                StopInterface& outerStop,
                                                std::string const& name,
                                                GetterFunc<TimeDifference> const& getter,
                                                JobFunction func )
    : PeriodicJobThread( clock, threadModel, outerStop, name, std::move( func ) ),
      m_interval( 0 ),
      m_intervalMutex( threadModel.NewMutex( false ) ),
      m_intervalGetter( &getter ) {
    RefreshConfig();
}

FixedPeriodicJobThread::~FixedPeriodicJobThread() {
    StopBeforeDestruction();
}

void FixedPeriodicJobThread::SetInterval( TimeDifference const& interval ) {
    TimeDifference const stored = interval == TimeDifference( 0 )
                                      ? TimeDifference( std::numeric_limits<double>::infinity() )
                                      : interval;
    bool changed = false;
    {
        MutexLock lock = LockMutex( *m_intervalMutex );
        changed = !( m_interval == stored );
        m_interval = stored;
    }
    if ( changed ) {
        WakeToReschedule();
    }
}

void FixedPeriodicJobThread::RefreshConfig() {
    if ( m_intervalGetter != nullptr ) {
        SetInterval( ( *m_intervalGetter )() );
    }
}

void FixedPeriodicJobThread::Update( TimeDifference maxAge,
                                     TimeDifference interval,
                                     JobFunction func ) {
    SetFunc( std::move( func ) );
    SetInterval( interval );
    StartOrCycle( maxAge, std::function<void()>() );
}

MonotonicTime FixedPeriodicJobThread::NextRunTime( AbsoluteTime, MonotonicTime now ) const {
    TimeDifference interval;
    {
        MutexLock lock = LockMutex( *m_intervalMutex );
        interval = m_interval;
    }
    if ( interval > TimeDifference( std::numeric_limits<double>::max() ) ) {
        return MonotonicTime( std::numeric_limits<double>::infinity() );
    }
    if ( LastRunMonotonic() > MonotonicTime( 0 ) ) {
        // Start to start: a run longer than the interval is followed at the next poll.
        return LastRunMonotonic() + interval;
    }
    return now;
}

ScheduledPeriodicJobThread::ScheduledPeriodicJobThread( Clock const& clock,
                                                        ThreadModel const& threadModel,
                                                        StopInterface& outerStop,
                                                        std::string const& name,
                                                        CronScheduleGetter const& getter,
                                                        JobFunction func )
    : PeriodicJobThread( clock, threadModel, outerStop, name, std::move( func ) ),
      m_scheduleGetter( getter ),
      m_cron( threadModel, getter.MakeSchedule() ) {}

ScheduledPeriodicJobThread::~ScheduledPeriodicJobThread() {
    StopBeforeDestruction();
}

void ScheduledPeriodicJobThread::RefreshConfig() {
    CronSchedule const fresh = m_scheduleGetter.MakeSchedule();
    bool changed = false;
    {
        auto cron = m_cron.Lock();
        changed = cron->minute != fresh.minute || cron->hour != fresh.hour ||
                  cron->dayOfWeek != fresh.dayOfWeek;
        cron->minute = fresh.minute;
        cron->hour = fresh.hour;
        cron->dayOfWeek = fresh.dayOfWeek;
    }
    if ( changed ) {
        WakeToReschedule();
    }
}

MonotonicTime ScheduledPeriodicJobThread::NextRunTime( AbsoluteTime wall,
                                                       MonotonicTime now ) const {
    AbsoluteTime const base = LastRunMonotonic() > MonotonicTime( 0 ) ? LastRunWall() : StartWall();
    CronSchedule const cron = *m_cron.Lock();
    AbsoluteTime const target = cron.NextRunTime( base );
    // The wall-clock target on the monotonic clock, through the event's pair of readings.
    return now + ( target - wall );
}
