// ConcurrentJobQueueTest.cpp - the bounded pool of renewing worker threads.

#include "Runtime/ConcurrentJobQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Exceptions.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/FailingAllocation/FailingAllocation.h"

namespace {

// Captures statements below level 50 (the thread model's own level-90 lines stay off, since
// detached threads write them after the test may have ended) and waits for them.
class JobLog : public CapturedLog {
public:
    JobLog() : CapturedLog( 50 ) {}

    void Output( std::string& text, unsigned level, LogName name ) override {
        std::lock_guard<std::mutex> lock( m_mutex );
        CapturedLog::Output( text, level, name );
        m_arrived.notify_all();
    }

    std::size_t Count( std::string const& fragment ) const {
        auto const statements = Statements();
        return static_cast<std::size_t>(
            std::count_if( statements.begin(), statements.end(), [&]( CapturedStatement const& s ) {
                return s.text.find( fragment ) != std::string::npos;
            } ) );
    }

    void AwaitCount( std::string const& fragment, std::size_t n ) {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_arrived.wait( lock, [&] { return Count( fragment ) >= n; } );
    }

    unsigned LevelOf( std::string const& fragment ) const {
        for ( auto const& s : Statements() ) {
            if ( s.text.find( fragment ) != std::string::npos ) {
                return s.level;
            }
        }
        return 1000;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
};

// A gate that jobs wait at until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_open = true;
        m_changed.notify_all();
    }

    void Wait() {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_changed.wait( lock, [&] { return m_open; } );
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// A count that the test can wait to reach a value.
class Counter {
public:
    void Add() {
        std::lock_guard<std::mutex> lock( m_mutex );
        ++m_value;
        m_changed.notify_all();
    }

    void AwaitAtLeast( unsigned n ) {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_changed.wait( lock, [&] { return m_value >= n; } );
    }

    unsigned Value() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned m_value = 0;
};

// Monotonic time moved by the test; sleeping advances it, and really sleeps a little so that
// threads being waited for get to run.
class ManualClock : public Clock {
public:
    AbsoluteTime Now() const override { return AbsoluteTime( 0 ); }

    MonotonicTime NowMonotonic() const override { return MonotonicTime( m_seconds.load() ); }

    void SleepFor( TimeDifference d ) const override {
        Advance( d );
        std::this_thread::sleep_for( std::chrono::microseconds( 500 ) );
    }

    void Advance( TimeDifference d ) const {
        double now = m_seconds.load();
        while ( !m_seconds.compare_exchange_weak( now, now + d.Seconds() ) ) {
        }
    }

private:
    mutable std::atomic<double> m_seconds{ 1000.0 };
};

// The POSIX model, but detached threads start only when the test releases them.
class GatedThreadModel : public ThreadModel {
public:
    Owned<Thread*, DisposeByDeleting> NewThread( std::function<void()> function ) const override {
        return m_model.NewThread( std::move( function ) );
    }

    Owned<Mutex*, DisposeByDeleting> NewMutex( bool recursive ) const override {
        return m_model.NewMutex( recursive );
    }

    Owned<ReadWriteLock*, DisposeByDeleting> NewReadWriteLock() const override {
        return m_model.NewReadWriteLock();
    }

    void LaunchDetachedThread( std::function<void()> function ) const override {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_held.push_back( std::move( function ) );
        m_launched.notify_all();
    }

    void AwaitHeld( std::size_t n ) const {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_launched.wait( lock, [&] { return m_held.size() >= n; } );
    }

    void Release() const {
        std::lock_guard<std::mutex> lock( m_mutex );
        for ( auto& function : m_held ) {
            m_model.LaunchDetachedThread( std::move( function ) );
        }
        m_held.clear();
    }

private:
    Posix::ThreadModel m_model;
    mutable std::mutex m_mutex;
    mutable std::vector<std::function<void()>> m_held;
    mutable std::condition_variable m_launched;
};

std::string const NOT_RUNNING = "Q is restarting or has not started yet.";

TEST( ConcurrentJobQueueTest, RefusesJobsUntilAWorkerHasCountedItselfIn ) {
    JobLog log;
    CStandardClock clock;
    GatedThreadModel model;
    ConcurrentJobQueue queue( clock, model, "Q", 2, 0 );
    EXPECT_FALSE( queue.IsRunning() );
    EXPECT_FALSE( queue.AddJob( [] {} ) );

    queue.Start();
    EXPECT_TRUE( queue.IsRunning() );
    EXPECT_EQ( 0u, queue.GetCurrentThreadCount() );
    EXPECT_FALSE( queue.AddJob( [] {} ) );

    model.Release();
    log.AwaitCount( " Started.", 2 );
    EXPECT_TRUE( log.Contains( "ConcurrentJobQueue: Q_0 Started.\n" ) );
    EXPECT_TRUE( log.Contains( "ConcurrentJobQueue: Q_1 Started.\n" ) );
    Counter ran;
    EXPECT_TRUE( queue.AddJob( [&] { ran.Add(); } ) );
    ran.AwaitAtLeast( 1 );

    queue.Stop( 60.0 );
    EXPECT_EQ( 0u, queue.GetCurrentThreadCount() );
    EXPECT_EQ( 2u, log.Count( " Exited.\n" ) );
    EXPECT_FALSE( queue.AddJob( [] {} ) );

    // A second start launches the workers again.
    queue.Start();
    model.Release();
    log.AwaitCount( " Started.", 4 );
    EXPECT_TRUE( queue.AddJob( [&] { ran.Add(); } ) );
    ran.AwaitAtLeast( 2 );
    queue.Stop( 60.0 );
}

TEST( ConcurrentJobQueueTest, HoldsMaxQueuedJobsPerWorkerAndReportsItsCounters ) {
    JobLog log;
    CStandardClock clock;
    Posix::ThreadModel model;
    ConcurrentJobQueue queue( clock, model, "Q", 4, 0 );
    EXPECT_EQ( 16u, queue.GetMaxQueuedJobs() );
    EXPECT_EQ( 4u, queue.GetMaxThreadCount() );
    queue.Start();
    log.AwaitCount( " Started.", 4 );

    Gate gate;
    Counter started;
    Counter finished;
    for ( int i = 0; i < 64; ++i ) {
        ASSERT_TRUE( queue.AddJob( [&] {
            started.Add();
            gate.Wait();
            finished.Add();
        } ) );
    }
    EXPECT_FALSE( queue.AddJob( [] {} ) );
    started.AwaitAtLeast( 4 );

    EXPECT_EQ( 64u, queue.GetCurrentJobCount() );
    EXPECT_EQ( 60u, queue.GetPendingJobCount() );
    EXPECT_EQ( 4u, queue.GetCurrentlyRunningJobs() );
    EXPECT_FALSE( queue.AtMaxConcurrentJobs() );
    queue.SetThreadResetInterval( 60 );
    ServerDiagnosticData data;
    queue.GetDiagnostics( data );
    std::map<std::string, std::string> const expected = {
        { "Job Count", "64" },
        { "Job Threads", "4" },
        { "Job Max Queued", "16" },
        { "Job Thread Reset Interval", "60" },
        { "Job Currently Queued", "60" },
        { "Job Currently Running", "4" },
    };
    auto const entries = data.Entries();
    EXPECT_EQ( expected, ( std::map<std::string, std::string>( entries.begin(), entries.end() ) ) );
    EXPECT_EQ( 6u, entries.size() );
    queue.SetThreadResetInterval( 0 );

    // A lower limit makes the queue over-full at once.
    queue.SetMaxQueuedJobs( 0 );
    EXPECT_EQ( 1u, queue.GetMaxQueuedJobs() );
    EXPECT_TRUE( queue.AtMaxConcurrentJobs() );
    queue.SetMaxQueuedJobs( 16 );

    gate.Open();
    finished.AwaitAtLeast( 64 );
    queue.Stop( 60.0 );
    EXPECT_EQ( 0u, queue.GetCurrentJobCount() );
    EXPECT_EQ( 64u, finished.Value() );
}

TEST( ConcurrentJobQueueTest, FailedJobsAndFailingFailureFunctions ) {
    JobLog log;
    CStandardClock clock;
    Posix::ThreadModel model;
    ConcurrentJobQueue queue( clock, model, "Q", 1, 0 );
    queue.Start();
    log.AwaitCount( " Started.", 1 );

    std::mutex mutex;
    std::vector<std::string> failures;
    Counter done;
    auto record = [&]( std::string const& text ) {
        {
            std::lock_guard<std::mutex> lock( mutex );
            failures.push_back( text );
        }
        done.Add();
    };
    ASSERT_TRUE( queue.AddJob( [] { throw DetailedException( "x" ); }, record ) );
    ASSERT_TRUE( queue.AddJob( [] { throw DetailedException( "y" ); },
                               [&]( std::string const& ) {
                                   done.Add();
                                   throw DetailedException( "z" );
                               } ) );
    done.AwaitAtLeast( 2 );
    log.AwaitCount( "Reporting failed job failed", 1 );
    queue.Stop( 60.0 );

    EXPECT_EQ( std::vector<std::string>{ "Q failed: x" }, failures );
    EXPECT_TRUE( log.Contains( "ConcurrentJobQueue: Q_0: Running job failed: x\n" ) );
    EXPECT_EQ( 20u, log.LevelOf( "Running job failed: x" ) );
    EXPECT_TRUE( log.Contains( "ConcurrentJobQueue: Q_0: Reporting failed job failed: z\n" ) );
    EXPECT_EQ( 0u, log.LevelOf( "Reporting failed job failed: z" ) );
    EXPECT_EQ( 0u, queue.GetCurrentJobCount() );
}

TEST( ConcurrentJobQueueTest, StopFailsQueuedJobsWithoutRunningThem ) {
    JobLog log;
    ManualClock clock;
    Posix::ThreadModel model;
    Gate gate;
    {
        ConcurrentJobQueue never( clock, model, "N", 2, 0 );
        never.Stop( 60.0 );
        EXPECT_EQ( 0u, log.Count( "failed to stop" ) );
    }

    ConcurrentJobQueue queue( clock, model, "Q", 1, 0 );
    queue.Start();
    log.AwaitCount( " Started.", 1 );
    Counter busy;
    ASSERT_TRUE( queue.AddJob( [&] {
        busy.Add();
        gate.Wait();
    } ) );
    busy.AwaitAtLeast( 1 );

    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> ran{ 0 };
    for ( int i = 0; i < 3; ++i ) {
        ASSERT_TRUE( queue.AddJob( [&] { ++ran; },
                                   [&]( std::string const& text ) {
                                       std::lock_guard<std::mutex> lock( mutex );
                                       failures.push_back( text );
                                   } ) );
    }
    // The busy worker outlasts the wait; the clock makes the wait's 5 s pass at once.
    queue.Stop( 60.0 );
    EXPECT_EQ( std::vector<std::string>( 3, NOT_RUNNING ), failures );
    EXPECT_EQ( 0, ran.load() );
    EXPECT_TRUE( log.Contains(
        "ConcurrentJobQueue threads failed to stop in a timely manner. Remaining threads:1\n" ) );
    EXPECT_EQ( 10u, log.LevelOf( "failed to stop" ) );
    EXPECT_EQ( 1u, queue.GetCurrentJobCount() );

    gate.Open();
    log.AwaitCount( "ConcurrentJobQueue: Q_0 Exited.", 1 );
    EXPECT_EQ( 0u, queue.GetCurrentJobCount() );
}

// The queue is destroyed while a worker is still inside a job; when the job ends, the worker
// finds its state alive and touches neither the (by then destroyed) clock nor the queue.
TEST( ConcurrentJobQueueTest, WorkerOutlivingTheQueueFinishesSafely ) {
    JobLog log;
    Posix::ThreadModel model;
    auto clock = std::make_unique<ManualClock>();
    auto queue = std::make_unique<ConcurrentJobQueue>( *clock, model, "Q", 1, 60 );
    queue->Start();
    log.AwaitCount( " Started.", 1 );
    Gate gate;
    Counter busy;
    std::string failure;
    ASSERT_TRUE( queue->AddJob( [&] {
        busy.Add();
        gate.Wait();
    } ) );
    ASSERT_TRUE( queue->AddJob( [] {}, [&]( std::string const& text ) { failure = text; } ) );
    busy.AwaitAtLeast( 1 );

    queue.reset();
    EXPECT_EQ( NOT_RUNNING, failure );
    EXPECT_TRUE( log.Contains( "Remaining threads:1" ) );
    clock.reset();

    gate.Open();
    log.AwaitCount( "ConcurrentJobQueue: Q_0 Exited.", 1 );
    EXPECT_EQ( 0u, log.Count( "resetting" ) );
}

TEST( ConcurrentJobQueueTest, WorkerRenewsItselfAfterTheResetInterval ) {
    JobLog log;
    ManualClock clock;
    Posix::ThreadModel model;
    ConcurrentJobQueue queue( clock, model, "Q", 1, 60 );
    EXPECT_EQ( 60u, queue.GetThreadResetInterval() );
    queue.Start();
    log.AwaitCount( "Q_0 Started.", 1 );

    Gate gate;
    Counter busy;
    Counter done;
    ASSERT_TRUE( queue.AddJob( [&] {
        busy.Add();
        gate.Wait();
        done.Add();
    } ) );
    busy.AwaitAtLeast( 1 );
    clock.Advance( 61.0 );
    gate.Open();

    log.AwaitCount( "Q_0 Started.", 2 );
    EXPECT_TRUE( log.Contains( "ConcurrentJobQueue: Q_0 resetting.\n" ) );
    EXPECT_EQ( 20u, log.LevelOf( " resetting." ) );
    EXPECT_EQ( 40u, log.LevelOf( " Started." ) );
    // The successor takes jobs like its predecessor.
    ASSERT_TRUE( queue.AddJob( [&] { done.Add(); } ) );
    done.AwaitAtLeast( 2 );
    queue.Stop( 60.0 );
    EXPECT_EQ( 0u, queue.GetCurrentThreadCount() );
}

// A job that cannot be stored, because the queue could not grow, is refused and costs no
// capacity.
TEST( ConcurrentJobQueueTest, AFailedAllocationRefusesTheJobAndKeepsTheCapacity ) {
    JobLog log;
    CStandardClock clock;
    Posix::ThreadModel model;
    ConcurrentJobQueue queue( clock, model, "Q", 1, 0 );
    queue.SetMaxQueuedJobs( 100 );
    queue.Start();
    log.AwaitCount( " Started.", 1 );

    Gate gate;
    Counter started;
    Counter ran;
    ASSERT_TRUE( queue.AddJob( [&] {
        started.Add();
        gate.Wait();
    } ) );
    started.AwaitAtLeast( 1 );
    // Queued jobs enough that the next needs more room, whatever the first room was.
    unsigned queued = 0;
    bool accepted = true;
    while ( accepted && queued < 99 ) {
        FailingAllocation failing;
        accepted = queue.AddJob( [&] { ran.Add(); } );
        queued += accepted ? 1 : 0;
    }
    ASSERT_FALSE( accepted );
    EXPECT_EQ( queued + 1, queue.GetCurrentJobCount() );
    EXPECT_EQ( queued, queue.GetPendingJobCount() );

    // The refused job left the whole capacity.
    while ( queue.GetCurrentJobCount() < 100 ) {
        ASSERT_TRUE( queue.AddJob( [&] { ran.Add(); } ) );
    }
    EXPECT_FALSE( queue.AddJob( [] {} ) );
    gate.Open();
    ran.AwaitAtLeast( 99 );
    queue.Stop( 60.0 );
    EXPECT_EQ( 0u, queue.GetCurrentJobCount() );
}

// A renewing worker counts itself out when it exits and its successor counts itself in when it
// begins; Stop waits for a successor that is still to come, which then finds the queue stopped.
TEST( ConcurrentJobQueueTest, RenewalCountsTheWorkerOutAndItsSuccessorIn ) {
    JobLog log;
    ManualClock clock;
    GatedThreadModel model;
    ConcurrentJobQueue queue( clock, model, "Q", 1, 60 );
    queue.Start();
    model.Release();
    log.AwaitCount( "Q_0 Started.", 1 );

    Gate gate;
    Counter busy;
    ASSERT_TRUE( queue.AddJob( [&] {
        busy.Add();
        gate.Wait();
    } ) );
    busy.AwaitAtLeast( 1 );
    clock.Advance( 61.0 );
    gate.Open();
    model.AwaitHeld( 1 );
    EXPECT_TRUE( log.Contains( "ConcurrentJobQueue: Q_0 Exited.\n" ) );
    EXPECT_EQ( 0u, queue.GetCurrentThreadCount() );

    queue.Stop( 60.0 );
    EXPECT_TRUE( log.Contains( "Remaining threads:1\n" ) );
    model.Release();
    log.AwaitCount( "Q_0 Exited.", 2 );
    EXPECT_EQ( 2u, log.Count( "Q_0 Started." ) );
    EXPECT_EQ( 1u, log.Count( " resetting." ) );
}

// Producers and renewing workers at once; every accepted job runs exactly once.
TEST( ConcurrentJobQueueTest, ConcurrentProducersAndRenewingWorkers ) {
    JobLog log;
    ManualClock clock;
    Posix::ThreadModel model;
    ConcurrentJobQueue queue( clock, model, "Q", 3, 1 );
    queue.SetMaxQueuedJobs( 100 );
    queue.Start();
    log.AwaitCount( " Started.", 3 );

    constexpr unsigned PRODUCERS = 4;
    constexpr unsigned JOBS = 500;
    std::atomic<unsigned> ran{ 0 };
    std::atomic<unsigned> accepted{ 0 };
    std::vector<std::thread> producers;
    for ( unsigned p = 0; p < PRODUCERS; ++p ) {
        producers.emplace_back( [&] {
            for ( unsigned i = 0; i < JOBS; ++i ) {
                // Time passes with the jobs, so workers keep renewing under load.
                auto job = [&] {
                    clock.Advance( 0.05 );
                    ++ran;
                };
                if ( queue.AddJob( job ) ) {
                    ++accepted;
                } else {
                    std::this_thread::yield();
                }
            }
        } );
    }
    for ( auto& producer : producers ) {
        producer.join();
    }
    while ( queue.GetCurrentJobCount() != 0 ) {
        std::this_thread::yield();
    }
    queue.Stop( 60.0 );
    EXPECT_GT( accepted.load(), 0u );
    EXPECT_EQ( accepted.load(), ran.load() );
    EXPECT_GT( log.Count( " resetting." ), 0u );
    EXPECT_EQ( 0u, queue.GetCurrentThreadCount() );
}

}  // namespace
