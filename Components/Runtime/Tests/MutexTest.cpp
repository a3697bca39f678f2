// MutexTest.cpp - tests of mutexes, lock handles, condition variables, read/write locks, guarded
// values and the log mutex.

#include "Runtime/Posix/Mutex.h"

#include <errno.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Exceptions.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/Posix/ConditionVariable.h"
#include "Runtime/Posix/LogMutex.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

// A mutex whose release fails as a broken pthread mutex would.
class FailingReleaseMutex : public Mutex {
public:
    void AquireLock() override {}

    void ReleaseLock() override { throw ErrnoException( "Failed to release mutex", EPERM ); }

    Owned<ConditionVariable*, DisposeByDeleting> NewConditionVariable() override { return {}; }
};

class FailingReleaseLock : public ReadWriteLock {
public:
    void AcquireReadLock() override {}

    void AcquireWriteLock() override {}

    void ReleaseReadLock() override {
        throw ErrnoException( "Failed to release read lock", EINVAL );
    }

    void ReleaseWriteLock() override {
        throw ErrnoException( "Failed to release write lock", EINVAL );
    }
};

class MutexTest : public ::testing::Test {
protected:
    Posix::ThreadModel m_model;
};

TEST_F( MutexTest, GuardedValueIsChangedUnderItsLockOnly ) {
    MutexGuarded<long> total( m_model, 0L );
    constexpr int threadCount = 4;
    constexpr int increments = 2000;
    std::vector<Owned<Thread*, DisposeByDeleting>> threads;
    for ( int i = 0; i < threadCount; ++i ) {
        threads.push_back( m_model.NewThread( [&] {
            for ( int n = 0; n < increments; ++n ) {
                ++*total.Lock();
            }
        } ) );
    }
    threads.clear();
    EXPECT_EQ( threadCount * increments, *total.Lock() );
}

TEST_F( MutexTest, RecursiveMutexNestsInOneThread ) {
    auto mutex = m_model.NewMutex( true );
    MutexLock outer = LockMutex( *mutex );
    MutexLock inner = LockMutex( *mutex );
    inner.Reset();
    outer.Reset();
    MutexLock again = LockMutex( *mutex );
    EXPECT_EQ( mutex.Get(), again.Get() );
}

TEST_F( MutexTest, FailedReleaseThrowsButHandleLogsIt ) {
#if defined( __SANITIZE_THREAD__ )
    GTEST_SKIP() << "ThreadSanitizer reports the deliberate unlock of an unheld mutex";
#endif
    // An error-checking mutex refuses to unlock when it is not held.
    Posix::Mutex mutex( PTHREAD_MUTEX_ERRORCHECK );
    try {
        mutex.ReleaseLock();
        ADD_FAILURE() << "release of an unheld mutex succeeded";
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( EPERM, e.ErrorNumber() );
        EXPECT_EQ( "Failed to release mutex: " + ErrnoToString( EPERM ), e.what() );
    }

    CapturedLog log;
    EXPECT_NO_THROW( MutexLock( &mutex ).Reset() );
    ASSERT_EQ( 1u, log.Statements().size() );
    EXPECT_EQ( "Error: Failed to release mutex: " + ErrnoToString( EPERM ) + "\n",
               log.Statements()[0].text );
    EXPECT_EQ( 0u, log.Statements()[0].level );
}

// Lock handles are released in destructors, also while an exception unwinds: a failing release
// is logged at level 0 and must not end the process.
TEST_F( MutexTest, HandlesLogFailedReleasesDuringUnwinding ) {
    CapturedLog log;
    FailingReleaseMutex mutex;
    FailingReleaseLock lock;
    EXPECT_THROW(
        {
            MutexLock held = LockMutex( mutex );
            ReadLock reading = LockForReading( lock );
            WriteLock writing = LockForWriting( lock );
            throw std::runtime_error( "unwinding" );
        },
        std::runtime_error );

    EXPECT_EQ( "Error: Failed to release write lock: " + ErrnoToString( EINVAL ) + "\n" +
                   "Error: Failed to release read lock: " + ErrnoToString( EINVAL ) + "\n" +
                   "Error: Failed to release mutex: " + ErrnoToString( EPERM ) + "\n",
               log.AllText() );
}

TEST_F( MutexTest, ConditionWakesWaiters ) {
    struct Shared {
        int ready = 0;
        int woken = 0;
    };

    MutexGuarded<Shared> shared( m_model );
    auto condition = shared.GetMutex().NewConditionVariable();
    EXPECT_EQ( &shared.GetMutex(), condition->AssociatedMutex() );

    constexpr int waiterCount = 3;
    std::vector<Owned<Thread*, DisposeByDeleting>> waiters;
    for ( int i = 0; i < waiterCount; ++i ) {
        waiters.push_back( m_model.NewThread( [&, i] {
            auto access = shared.Lock();
            ++access->ready;
            condition->Broadcast( access.Lock() );
            while ( access->ready < waiterCount + 1 ) {
                // One waiter uses the timed wait with a generous limit.
                if ( i == 0 ) {
                    condition->WaitFor( access.Lock(), 3600 );
                } else {
                    condition->Wait( access.Lock() );
                }
            }
            ++access->woken;
        } ) );
    }
    {
        auto access = shared.Lock();
        while ( access->ready < waiterCount ) {
            condition->Wait( access.Lock() );
        }
        ++access->ready;
        condition->Broadcast( access.Lock() );
    }
    waiters.clear();
    EXPECT_EQ( waiterCount, shared.Lock()->woken );
}

TEST_F( MutexTest, SignalWakesATimedWaiterWithTrue ) {
    struct State {
        bool waiting = false;
        bool go = false;
    };

    MutexGuarded<State> state( m_model );
    auto condition = state.GetMutex().NewConditionVariable();
    bool woken = false;
    auto waiter = m_model.NewThread( [&] {
        auto access = state.Lock();
        access->waiting = true;
        condition->Signal( access.Lock() );
        while ( !access->go ) {
            woken = condition->WaitFor( access.Lock(), 3600 );
        }
    } );
    {
        // Holding the mutex after waiting turned true means the waiter is inside WaitFor.
        auto access = state.Lock();
        while ( !access->waiting ) {
            condition->Wait( access.Lock() );
        }
        access->go = true;
        condition->Signal( access.Lock() );
    }
    waiter.Reset();
    EXPECT_TRUE( woken );
}

TEST_F( MutexTest, TimedWaitRunsOutWithFalse ) {
    auto mutex = m_model.NewMutex( false );
    auto condition = mutex->NewConditionVariable();
    MutexLock lock = LockMutex( *mutex );
    for ( double seconds : { -1.0, 0.0, 0.01 } ) {
        SCOPED_TRACE( seconds );
        // Spurious wake-ups return true; a run-out never does.
        bool woken = condition->WaitFor( lock, seconds );
        while ( woken ) {
            woken = condition->WaitFor( lock, seconds );
        }
        EXPECT_FALSE( woken );
    }
    EXPECT_EQ( mutex.Get(), lock.Get() );
}

TEST_F( MutexTest, WaitNeedsTheAssociatedMutex ) {
    auto mutex = m_model.NewMutex( false );
    auto other = m_model.NewMutex( false );
    auto condition = mutex->NewConditionVariable();
    MutexLock wrong = LockMutex( *other );
    Assertions::SilenceAssertionFailure( true );
    EXPECT_ASSERTION_FAILURE( condition->Wait( wrong ), "lock.Get() == m_mutex" );
    EXPECT_ASSERTION_FAILURE( condition->WaitFor( wrong, 1 ), "lock.Get() == m_mutex" );
    Assertions::SilenceAssertionFailure( false );
}

TEST_F( MutexTest, ReadersShareAndWritersExclude ) {
    struct Pair {
        long first = 0;
        long second = 0;
    };

    ReadWriteGuarded<Pair> pair( m_model );
    // A reader holding the lock does not keep another reader out.
    {
        auto outer = pair.Read();
        auto inner = pair.Read();
        EXPECT_EQ( 0, inner->first );
    }

    std::atomic<int> tornReads{ 0 };
    std::vector<Owned<Thread*, DisposeByDeleting>> threads;
    for ( int i = 0; i < 2; ++i ) {
        threads.push_back( m_model.NewThread( [&] {
            for ( int n = 0; n < 1000; ++n ) {
                auto access = pair.Write();
                ++access->first;
                ++access->second;
            }
        } ) );
        threads.push_back( m_model.NewThread( [&] {
            for ( int n = 0; n < 1000; ++n ) {
                auto access = pair.Read();
                if ( access->first != access->second ) {
                    ++tornReads;
                }
            }
        } ) );
    }
    threads.clear();
    EXPECT_EQ( 0, tornReads.load() );
    EXPECT_EQ( 2000, pair.Read()->first );
}

// A lock mutex that counts how often the logging core takes it.
class CountingLogMutex : public Posix::LogMutex {
public:
    void LockLogMutex() override {
        ++locks;
        Posix::LogMutex::LockLogMutex();
    }

    int locks = 0;
};

TEST( LogMutexTest, FirstMutexMadeStaysConnected ) {
    auto first = std::make_unique<CountingLogMutex>();
    {
        CountingLogMutex second;
        HeldLogMutex held( true );
        EXPECT_EQ( 1, first->locks );
        EXPECT_EQ( 0, second.locks );
    }
    {
        HeldLogMutex held( true );
        EXPECT_EQ( 2, first->locks );
    }
    first.reset();

    // Once the first is gone a new one can connect.
    CountingLogMutex third;
    HeldLogMutex held( true );
    EXPECT_EQ( 1, third.locks );
}

TEST( LogMutexTest, ExceptionsAreNamedByType ) {
    EXPECT_NE( std::string( Posix::CantLockLogMutex().what() ).find( "CantLockLogMutex" ),
               std::string::npos );
    Posix::LogMutexException const& failure = Posix::CantUnlockLogMutex();
    EXPECT_NE( std::string( failure.what() ).find( "CantUnlockLogMutex" ), std::string::npos );
}

}  // namespace
