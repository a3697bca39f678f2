// SimulatedWaits.h - a test clock and a thread model whose timed waits follow that clock.

#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>

#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"

namespace SimulatedTime {

// Wall time is wallAtStart plus the monotonic time passed since monotonicAtStart; only the test
// (and, in the auto mode below, a waiting thread) moves it. Safe from any thread.
class TestClock : public Clock {
public:
    TestClock( AbsoluteTime wallAtStart, MonotonicTime monotonicAtStart )
        : m_wallAtStart( wallAtStart ),
          m_monotonicAtStart( monotonicAtStart ),
          m_monotonic( monotonicAtStart.Seconds() ) {}

    AbsoluteTime Now() const override {
        return m_wallAtStart + ( NowMonotonic() - m_monotonicAtStart );
    }

    MonotonicTime NowMonotonic() const override { return MonotonicTime( m_monotonic.load() ); }

    void SleepFor( TimeDifference d ) const override { Advance( d ); }

    // Moves time forward by d (at least one step of the double when d is positive).
    void Advance( TimeDifference d ) const {
        if ( !( d > TimeDifference( 0 ) ) ) {
            return;
        }
        double old = m_monotonic.load();
        double next;
        do {
            next = old + d.Seconds();
            if ( next <= old ) {
                next = std::nextafter( old, std::numeric_limits<double>::infinity() );
            }
        } while ( !m_monotonic.compare_exchange_weak( old, next ) );
    }

private:
    AbsoluteTime m_wallAtStart;
    MonotonicTime m_monotonicAtStart;
    mutable std::atomic<double> m_monotonic;
};

// The POSIX model with condition variables whose timed waits follow a TestClock instead of real
// time:
// - Manual: a timed wait blocks until a signal or until the test calls Advance(), which moves
//   the clock and wakes every waiter, so the test decides exactly when time passes.
// - Auto: a timed wait moves the clock forward by its duration and returns at once, so a lone
//   consumer thread runs through simulated hours in milliseconds.
// Untimed waits are real in both modes. Tests wait for a thread to block with AwaitWaits(), and
// for threads of the model to end with AwaitExits().
class SimulatedWaitModel : public ThreadModel {
public:
    enum class Mode { Manual, Auto };

    SimulatedWaitModel( TestClock const& clock, Mode mode ) : m_clock( clock ), m_mode( mode ) {}

    Owned<Thread*, DisposeByDeleting> NewThread( std::function<void()> function ) const override {
        return m_model.NewThread( [this, function = std::move( function )] {
            struct NoteExit {
                ~NoteExit() { model.Note( model.m_exits ); }

                SimulatedWaitModel const& model;
            } note{ *this };
            function();
        } );
    }

    Owned<Mutex*, DisposeByDeleting> NewMutex( bool recursive ) const override {
        return Owned<Mutex*, DisposeByDeleting>(
            new SimulatedMutex( m_model.NewMutex( recursive ), *this ) );
    }

    Owned<ReadWriteLock*, DisposeByDeleting> NewReadWriteLock() const override {
        return m_model.NewReadWriteLock();
    }

    void LaunchDetachedThread( std::function<void()> function ) const override {
        m_model.LaunchDetachedThread( std::move( function ) );
    }

    // Manual mode: moves the clock and wakes every waiter of this model's condition variables.
    void Advance( TimeDifference d ) const {
        m_clock.Advance( d );
        std::lock_guard<std::mutex> registry( m_registryMutex );
        for ( SimulatedCondition* condition : m_conditions ) {
            condition->WakeAll();
        }
    }

    // Waits (up to 20 s of real time, against hangs) until waits of condition variables of the
    // model, timed or not, have begun `count` times in all; false if they have not.
    bool AwaitWaits( unsigned count ) const { return Await( m_waits, count ); }

    // As AwaitWaits, for timed waits only: a thread waiting for a due time, which a manual
    // Advance() afterwards is sure to wake.
    bool AwaitTimedWaits( unsigned count ) const { return Await( m_timedWaits, count ); }

    // As AwaitWaits, for threads made by NewThread that have ended.
    bool AwaitExits( unsigned count ) const { return Await( m_exits, count ); }

    unsigned Exits() const {
        std::lock_guard<std::mutex> lock( m_countMutex );
        return m_exits;
    }

private:
    class SimulatedCondition;

    class SimulatedMutex : public Mutex {
    public:
        SimulatedMutex( Owned<Mutex*, DisposeByDeleting> inner, SimulatedWaitModel const& model )
            : m_inner( std::move( inner ) ), m_model( model ) {}

        void AquireLock() override { m_inner->AquireLock(); }

        void ReleaseLock() override { m_inner->ReleaseLock(); }

        Owned<ConditionVariable*, DisposeByDeleting> NewConditionVariable() override {
            return Owned<ConditionVariable*, DisposeByDeleting>(
                new SimulatedCondition( *m_inner, m_inner->NewConditionVariable(), m_model ) );
        }

    private:
        Owned<Mutex*, DisposeByDeleting> m_inner;
        SimulatedWaitModel const& m_model;
    };

    // Runs the inner condition under a handle of the inner mutex, which the caller holds.
    class SimulatedCondition : public ConditionVariable {
    public:
        SimulatedCondition( Mutex& innerMutex,
                            Owned<ConditionVariable*, DisposeByDeleting> inner,
                            SimulatedWaitModel const& model )
            : m_innerMutex( innerMutex ), m_inner( std::move( inner ) ), m_model( model ) {
            std::lock_guard<std::mutex> registry( m_model.m_registryMutex );
            m_model.m_conditions.insert( this );
        }

        ~SimulatedCondition() override {
            std::lock_guard<std::mutex> registry( m_model.m_registryMutex );
            m_model.m_conditions.erase( this );
        }

        void Signal( MutexLock const& ) override {
            InnerLock lock( m_innerMutex );
            m_inner->Signal( lock.handle );
        }

        void Broadcast( MutexLock const& ) override {
            InnerLock lock( m_innerMutex );
            m_inner->Broadcast( lock.handle );
        }

        void Wait( MutexLock& ) override {
            m_model.Note( m_model.m_waits );
            InnerLock lock( m_innerMutex );
            m_inner->Wait( lock.handle );
        }

        bool WaitFor( MutexLock& held, TimeDifference d ) override {
            if ( !( d > TimeDifference( 0 ) ) ) {
                return false;
            }
            if ( std::isinf( d.Seconds() ) ) {
                Wait( held );
                return true;
            }
            m_model.Note( m_model.m_timedWaits );
            if ( m_model.m_mode == Mode::Auto ) {
                m_model.Note( m_model.m_waits );
                m_model.m_clock.Advance( d );
                return false;
            }
            Wait( held );
            return true;
        }

        Posix::Mutex* AssociatedMutex() const override { return m_inner->AssociatedMutex(); }

        // Called by Advance without the mutex held.
        void WakeAll() {
            m_innerMutex.AquireLock();
            InnerLock lock( m_innerMutex );
            m_inner->Broadcast( lock.handle );
            m_innerMutex.ReleaseLock();
        }

    private:
        // A handle on the inner mutex that does not unlock: the caller's handle owns the lock.
        struct InnerLock {
            explicit InnerLock( Mutex& mutex ) : handle( &mutex ) {}

            ~InnerLock() { handle.Release(); }

            MutexLock handle;
        };

        Mutex& m_innerMutex;
        Owned<ConditionVariable*, DisposeByDeleting> m_inner;
        SimulatedWaitModel const& m_model;
    };

    void Note( unsigned& counter ) const {
        std::lock_guard<std::mutex> lock( m_countMutex );
        ++counter;
        m_counted.notify_all();
    }

    bool Await( unsigned const& counter, unsigned count ) const {
        std::unique_lock<std::mutex> lock( m_countMutex );
        return m_counted.wait_for( lock, std::chrono::seconds( 20 ),
                                   [&] { return counter >= count; } );
    }

    Posix::ThreadModel m_model;
    TestClock const& m_clock;
    Mode m_mode;
    mutable std::mutex m_registryMutex;
    mutable std::set<SimulatedCondition*> m_conditions;
    mutable std::mutex m_countMutex;
    mutable std::condition_variable m_counted;
    mutable unsigned m_waits = 0;
    mutable unsigned m_timedWaits = 0;
    mutable unsigned m_exits = 0;
};

}  // namespace SimulatedTime
