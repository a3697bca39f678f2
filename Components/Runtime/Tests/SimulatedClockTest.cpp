// SimulatedClockTest.cpp - tests of the single-thread simulated clock and of simulated time
// shared by several threads.

#include "Runtime/SimulatedClock.h"

#include <algorithm>
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Posix/ThreadModel.h"

namespace {

AbsoluteTime const START( 1000 );

TEST( SimulatedClockTest, SleepMovesBothValuesAtOnce ) {
    struct {
        TimeDifference sleep;
        double expectedAdvance;
    } const cases[] = {
        { 2, 2 },
        { 0, 0 },
        { -1, 0 },
        // NaN would poison every later reading.
        { std::numeric_limits<double>::quiet_NaN(), 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.sleep.Seconds() );
        SimulatedClock const clock( START, MonotonicTime( 7 ) );
        clock.SleepFor( c.sleep );
        EXPECT_EQ( START + c.expectedAdvance, clock.Now() );
        EXPECT_EQ( MonotonicTime( 7 + c.expectedAdvance ), clock.NowMonotonic() );
    }
}

TEST( SimulatedClockTest, MasterWithoutSubclocksRunsToInfinity ) {
    Posix::ThreadModel model;
    SimulationMasterClock master( model, START );
    master.RunClock();  // returns rather than waiting for subclocks that never come

    SimulationThreadClock const late( master );
    EXPECT_EQ( std::numeric_limits<double>::infinity(), late.Now().Seconds() );
}

TEST( SimulatedClockTest, SleepsThatAreAlreadyDueReturnAtOnce ) {
    Posix::ThreadModel model;
    SimulationMasterClock master( model, START );
    SimulationThreadClock const clock( master );

    // No RunClock here: any of these that waited would hang.
    clock.SleepFor( 0 );
    clock.SleepFor( -3 );
    EXPECT_EQ( START, clock.Now() );
    EXPECT_EQ( MonotonicTime( 0 ), clock.NowMonotonic() );

    SimulationMasterClock::SubclockState state;
    master.AddSubclock( state );
    EXPECT_EQ( START, master.Sleep( state, START - 5 ) );

    auto mutex = model.NewMutex( false );
    auto condition = mutex->NewConditionVariable();
    MutexLock lock = LockMutex( *mutex );
    WaitableCondition waitable{ condition.Get(), &lock };
    EXPECT_EQ( START, master.Sleep( state, START, waitable ) );
    EXPECT_EQ( mutex.Get(), lock.Get() );
    master.RemoveSubclock( state );
}

// Threads that sleep on time alone must count as asleep, or the master never advances.
TEST( SimulatedClockTest, TimeOnlySleepersWakeInTimeOrder ) {
    struct Event {
        unsigned sleeper;
        double at;
    };

    Posix::ThreadModel model;
    SimulationMasterClock master( model, START );
    std::mutex eventsMutex;
    std::vector<Event> events;
    double const periods[] = { 2, 3, 5 };
    unsigned const rounds = 6;
    std::vector<MonotonicTime> finalMonotonic( std::size( periods ) );

    // Registered before the master starts, so that it cannot run ahead of them; each thread
    // unregisters its own when done.
    std::vector<std::unique_ptr<SimulationThreadClock>> clocks;
    for ( unsigned i = 0; i < std::size( periods ); ++i ) {
        clocks.push_back( std::make_unique<SimulationThreadClock>( master ) );
    }
    std::vector<Owned<Thread*, DisposeByDeleting>> threads;
    for ( unsigned i = 0; i < std::size( periods ); ++i ) {
        threads.push_back( model.NewThread( [&, i] {
            SimulationThreadClock const& clock = *clocks[i];
            for ( unsigned round = 0; round < rounds; ++round ) {
                clock.SleepFor( periods[i] );
                std::lock_guard<std::mutex> lock( eventsMutex );
                events.push_back( { i, ( clock.Now() - START ).Seconds() } );
            }
            finalMonotonic[i] = clock.NowMonotonic();
            clocks[i].reset();
        } ) );
    }
    auto clockThread = model.NewThread( [&] { master.RunClock(); } );
    threads.clear();
    clockThread.Reset();

    ASSERT_EQ( std::size( periods ) * rounds, events.size() );
    // A woken sleeper records before it sleeps again; an advance that did not wait for it
    // would put a later time in front of its entry.
    EXPECT_TRUE( std::is_sorted( events.begin(), events.end(),
                                 []( Event const& a, Event const& b ) { return a.at < b.at; } ) );
    for ( unsigned i = 0; i < std::size( periods ); ++i ) {
        SCOPED_TRACE( i );
        std::vector<double> mine;
        for ( Event const& event : events ) {
            if ( event.sleeper == i ) {
                mine.push_back( event.at );
            }
        }
        std::vector<double> expected;
        for ( unsigned round = 1; round <= rounds; ++round ) {
            expected.push_back( round * periods[i] );
        }
        EXPECT_EQ( expected, mine );
        EXPECT_EQ( MonotonicTime( rounds * periods[i] ), finalMonotonic[i] );
    }
}

// A sleeper on its own condition wakes early when its code signals it, and otherwise when the
// clock reaches its time, which happens once the last awake subclock sleeps or leaves.
TEST( SimulatedClockTest, ConditionSleeperWakesBySignalOrByClock ) {
    Posix::ThreadModel model;
    SimulationMasterClock master( model, START );
    auto mainClock = std::make_unique<SimulationThreadClock>( master );
    SimulationMasterClock::SubclockState workerState;
    master.AddSubclock( workerState );

    auto mutex = model.NewMutex( false );
    auto condition = mutex->NewConditionVariable();
    bool signalled = false;
    std::latch asleep( 1 );
    std::latch handled( 1 );
    AbsoluteTime signalledAt;
    AbsoluteTime clockAt;

    auto worker = model.NewThread( [&] {
        MutexLock lock = LockMutex( *mutex );
        WaitableCondition waitable{ condition.Get(), &lock };
        asleep.count_down();  // still holding the lock until the wait starts
        AbsoluteTime reached = START;
        while ( !signalled ) {
            reached = master.Sleep( workerState, START + 100, waitable );
        }
        signalledAt = reached;
        handled.count_down();
        while ( reached < START + 100 ) {
            reached = master.Sleep( workerState, START + 100, waitable );
        }
        clockAt = reached;
        EXPECT_EQ( mutex.Get(), lock.Get() );
        lock.Reset();
        master.RemoveSubclock( workerState );
    } );
    auto clockThread = model.NewThread( [&] { master.RunClock(); } );

    asleep.wait();
    {
        MutexLock lock = LockMutex( *mutex );  // granted only once the worker waits
        signalled = true;
        condition->Signal( lock );
    }
    // A signalled sleeper counts as asleep until it has taken the master mutex again, so the
    // clock could otherwise advance under it before it sees the signal.
    handled.wait();
    // The worker sleeps again until START + 100; this thread's sleep comes due first.
    mainClock->SleepFor( 10 );
    EXPECT_EQ( START + 10, mainClock->Now() );
    EXPECT_EQ( MonotonicTime( 10 ), mainClock->NowMonotonic() );
    mainClock.reset();

    worker.Reset();
    clockThread.Reset();
    EXPECT_EQ( START, signalledAt );
    EXPECT_EQ( START + 100, clockAt );
}

}  // namespace
