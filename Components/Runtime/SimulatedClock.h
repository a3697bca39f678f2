// SimulatedClock.h - clocks that run simulated time, for one thread or for several at once.

#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "Foundation/Owned.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"

class ThreadModel;

// A clock for one thread whose sleeps return at once and move its time forward by the length
// of the sleep. Not safe to share between threads.
class SimulatedClock : public Clock {
public:
    explicit SimulatedClock( AbsoluteTime start = AbsoluteTime( 0 ),
                             MonotonicTime monotonicStart = MonotonicTime( 0 ) )
        : m_now( start ), m_monotonic( monotonicStart ) {}

    AbsoluteTime Now() const override { return m_now; }

    MonotonicTime NowMonotonic() const override { return m_monotonic; }

    // A negative duration counts as none.
    void SleepFor( TimeDifference d ) const override;

private:
    mutable AbsoluteTime m_now;
    mutable MonotonicTime m_monotonic;
};

// What a sleeping thread waits on: its own condition and its lock on that condition's mutex.
struct WaitableCondition {
    ConditionVariable* condition;
    MutexLock* lock;
};

// Runs simulated time for several threads. Each thread owns a subclock registered here; time
// advances only while every registered subclock sleeps, jumping straight to the earliest
// wake-up time and waking the subclocks due then, so events keep the order they would have
// under the system clock. Time never goes backwards. RunClock() drives the time on a thread of
// its own; every other operation is safe from any thread.
class SimulationMasterClock {
public:
    // One subclock's state, read and written under the master mutex only.
    struct SubclockState {
        static constexpr std::uint32_t RUNNING = 0;
        static constexpr std::uint32_t SLEEPING = 1;
        static constexpr std::uint32_t WOKEN_BY_CLOCK = 2;

        std::uint32_t state = RUNNING;
        AbsoluteTime wakeup{ -std::numeric_limits<double>::infinity() };
        // Signalled when the subclock falls due; null for a sleep on time alone.
        ConditionVariable* condition = nullptr;
    };

    SimulationMasterClock( ThreadModel const& threadModel, AbsoluteTime start );
    ~SimulationMasterClock();

    SimulationMasterClock( SimulationMasterClock const& ) = delete;
    SimulationMasterClock& operator=( SimulationMasterClock const& ) = delete;

    // Registers a running subclock; returns the current simulated time.
    AbsoluteTime AddSubclock( SubclockState& state );

    void RemoveSubclock( SubclockState& state );

    // Every registered subclock sleeps (true for none).
    bool AllSleeping( MutexLock const& lock ) const;

    // The earliest wake-up time of the registered subclocks; +infinity for none.
    AbsoluteTime FirstWakeupTime( MutexLock const& lock ) const;

    // Called holding waitable's lock. Sleeps until the clock reaches wake or the thread's own
    // code signals the condition, whichever comes first, and returns the simulated time then.
    // Spurious wake-ups return too, so callers re-check their condition in a loop.
    AbsoluteTime Sleep( SubclockState& state, AbsoluteTime wake, WaitableCondition& waitable );

    // Sleeps until the simulated time reaches wake and returns that time.
    AbsoluteTime Sleep( SubclockState& state, AbsoluteTime wake );

    // The master loop; returns once simulated time has become +infinity, which happens when
    // every subclock left sleeps without end or none is registered.
    void RunClock();

private:
    // Wakes the master when a subclock goes to sleep or leaves.
    void NotifyIfAllSleeping( MutexLock const& lock );

    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_subclockSlept;
    Owned<ConditionVariable*, DisposeByDeleting> m_timeAdvanced;
    // Held for a whole advance, so that woken subclocks see it as one step.
    Owned<Mutex*, DisposeByDeleting> m_advanceMutex;
    std::vector<SubclockState*> m_subclocks;
    AbsoluteTime m_now;
};

// The clock of one thread of a simulation: registered with the master for its lifetime, it
// reads time that moves only when the thread sleeps. Used from its own thread only.
class SimulationThreadClock : public Clock {
public:
    explicit SimulationThreadClock( SimulationMasterClock& master );
    ~SimulationThreadClock() override;

    SimulationThreadClock( SimulationThreadClock const& ) = delete;
    SimulationThreadClock& operator=( SimulationThreadClock const& ) = delete;

    AbsoluteTime Now() const override { return m_now; }

    MonotonicTime NowMonotonic() const override { return m_monotonic; }

    // Sleeps until the simulated time reaches Now() + d; both values then move to that time.
    void SleepFor( TimeDifference d ) const override;

private:
    SimulationMasterClock* m_master;
    mutable SimulationMasterClock::SubclockState m_state;
    mutable AbsoluteTime m_now;
    mutable MonotonicTime m_monotonic;
};
