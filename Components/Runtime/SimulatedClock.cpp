// SimulatedClock.cpp - clocks that run simulated time, for one thread or for several at once.

#include "Runtime/SimulatedClock.h"

#include <algorithm>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Posix/Mutex.h"
#include "Runtime/ThreadModel.h"

void SimulatedClock::SleepFor( TimeDifference d ) const {
    // NaN counts as none as well, so that one bad duration cannot poison the clock.
    if ( !( d > TimeDifference( 0 ) ) ) {
        return;
    }
    m_now += d;
    m_monotonic += d;
}

SimulationMasterClock::SimulationMasterClock( ThreadModel const& threadModel, AbsoluteTime start )
    : m_mutex( threadModel.NewMutex( false ) ),
      m_subclockSlept( m_mutex->NewConditionVariable() ),
      m_timeAdvanced( m_mutex->NewConditionVariable() ),
      m_advanceMutex( threadModel.NewMutex( false ) ),
      m_now( start ) {
    m_subclocks.reserve( 20 );
}

SimulationMasterClock::~SimulationMasterClock() {
    // Lets a thread still leaving a master-mutex section finish before the mutex goes.
    try {
        MutexLock lock = LockMutex( *m_mutex );
    } catch ( ... ) {
        KORVEL_LOG(
            0, "Failed to lock the simulation clock: " << WhatOfCaughtException() << std::endl );
    }
}

AbsoluteTime SimulationMasterClock::AddSubclock( SubclockState& state ) {
    MutexLock lock = LockMutex( *m_mutex );
    m_subclocks.push_back( &state );
    return m_now;
}

void SimulationMasterClock::RemoveSubclock( SubclockState& state ) {
    MutexLock lock = LockMutex( *m_mutex );
    std::erase( m_subclocks, &state );
    NotifyIfAllSleeping( lock );
}

bool SimulationMasterClock::AllSleeping( MutexLock const& ) const {
    return std::all_of( m_subclocks.begin(), m_subclocks.end(),
                        []( SubclockState const* subclock ) {
                            return subclock->state == SubclockState::SLEEPING;
                        } );
}

AbsoluteTime SimulationMasterClock::FirstWakeupTime( MutexLock const& ) const {
    AbsoluteTime first( std::numeric_limits<double>::infinity() );
    for ( SubclockState const* subclock : m_subclocks ) {
        if ( subclock->wakeup < first ) {
            first = subclock->wakeup;
        }
    }
    return first;
}

void SimulationMasterClock::NotifyIfAllSleeping( MutexLock const& lock ) {
    if ( AllSleeping( lock ) ) {
        m_subclockSlept->Broadcast( lock );
    }
}

AbsoluteTime SimulationMasterClock::Sleep( SubclockState& state,
                                           AbsoluteTime wake,
                                           WaitableCondition& waitable ) {
    {
        MutexLock lock = LockMutex( *m_mutex );
        if ( !( wake > m_now ) ) {
            return m_now;
        }
        state.state = SubclockState::SLEEPING;
        state.wakeup = wake;
        state.condition = waitable.condition;
        NotifyIfAllSleeping( lock );
    }

    // Holding our own lock since before we were marked asleep means the master's wake-up
    // broadcast, made under that lock, cannot slip in before this wait starts.
    std::uint32_t reason;
    AbsoluteTime now;
    try {
        waitable.condition->Wait( *waitable.lock );
    } catch ( ... ) {
        MutexLock lock = LockMutex( *m_mutex );
        state.state = SubclockState::RUNNING;
        state.condition = nullptr;
        throw;
    }
    {
        MutexLock lock = LockMutex( *m_mutex );
        reason = state.state;
        state.state = SubclockState::RUNNING;
        state.condition = nullptr;
        now = m_now;
    }

    if ( reason == SubclockState::WOKEN_BY_CLOCK ) {
        // Wait for the master to finish signalling everyone due at this time; our own mutex
        // must be free meanwhile, since the master may still need it.
        Mutex* const own = waitable.lock->Get();
        waitable.lock->Reset();
        { MutexLock advance = LockMutex( *m_advanceMutex ); }
        *waitable.lock = LockMutex( *own );
    }
    return now;
}

AbsoluteTime SimulationMasterClock::Sleep( SubclockState& state, AbsoluteTime wake ) {
    MutexLock lock = LockMutex( *m_mutex );
    if ( !( wake > m_now ) ) {
        return m_now;
    }
    // A sleep on time alone counts as asleep like any other: otherwise the master would wait
    // for this subclock for ever and it for the master. The master marks it woken when the
    // time is due, which keeps the next advance back until it has run.
    state.state = SubclockState::SLEEPING;
    state.wakeup = wake;
    state.condition = nullptr;
    NotifyIfAllSleeping( lock );
    try {
        while ( m_now < wake ) {
            m_timeAdvanced->Wait( lock );
        }
    } catch ( ... ) {
        state.state = SubclockState::RUNNING;
        throw;
    }
    state.state = SubclockState::RUNNING;
    return m_now;
}

void SimulationMasterClock::RunClock() {
    for ( ;; ) {
        {
            MutexLock lock = LockMutex( *m_mutex );
            if ( m_now.Seconds() > std::numeric_limits<double>::max() ) {
                return;
            }
            while ( !AllSleeping( lock ) ) {
                m_subclockSlept->Wait( lock );
            }
        }

        MutexLock advance = LockMutex( *m_advanceMutex );
        std::vector<ConditionVariable*> due;
        {
            MutexLock lock = LockMutex( *m_mutex );
            if ( !AllSleeping( lock ) ) {
                continue;
            }
            m_now = std::max( m_now, FirstWakeupTime( lock ) );
            m_timeAdvanced->Broadcast( lock );
            for ( SubclockState* subclock : m_subclocks ) {
                if ( subclock->state == SubclockState::SLEEPING && subclock->wakeup <= m_now ) {
                    subclock->state = SubclockState::WOKEN_BY_CLOCK;
                    if ( subclock->condition != nullptr ) {
                        due.push_back( subclock->condition );
                    }
                }
            }
        }
        // Never with the master mutex held: a subclock takes the master mutex under its own.
        for ( ConditionVariable* condition : due ) {
            MutexLock own = LockMutex( *condition->AssociatedMutex() );
            condition->Broadcast( own );
        }
    }
}

SimulationThreadClock::SimulationThreadClock( SimulationMasterClock& master )
    : m_master( &master ), m_now( master.AddSubclock( m_state ) ), m_monotonic( 0 ) {}

SimulationThreadClock::~SimulationThreadClock() {
    try {
        m_master->RemoveSubclock( m_state );
    } catch ( ... ) {
        KORVEL_LOG(
            0, "Failed to remove a simulation subclock: " << WhatOfCaughtException() << std::endl );
    }
}

void SimulationThreadClock::SleepFor( TimeDifference d ) const {
    AbsoluteTime const before = m_now;
    AbsoluteTime const reached = m_master->Sleep( m_state, before + d );
    TimeDifference const passed = reached - before;
    m_now += passed;
    m_monotonic += passed;
}
