// PeriodicJobThreadTest.cpp - tests of periodic job threads and their collection.

#include "Runtime/PeriodicJobThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Config/GetterFunc.h"
#include "Foundation/Date.h"
#include "Runtime/PeriodicJobCollection.h"
#include "Runtime/Tests/SimulatedWaits.h"
#include "TestSupport/CapturedLog.h"

namespace {

using SimulatedTime::SimulatedWaitModel;
using SimulatedTime::TestClock;

constexpr MonotonicTime kStart( 1000 );

// 10:15 on Monday 2024-01-01.
AbsoluteTime StartWall() {
    return DateAndTime( Date( 2024, 1, 1 ), TimeOfDay( 10, 15, 0 ) ).AsUniversalTime();
}

// The times at which a job function ran, waited for from the test thread.
class Runs {
public:
    explicit Runs( Clock const& clock ) : m_clock( clock ) {}

    PeriodicJobThread::JobFunction Recorder( TimeDifference runLength = 0 ) {
        return [this, runLength]( StopInterface& ) {
            Record();
            m_clock.SleepFor( runLength );
        };
    }

    void Record() {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_monotonic.push_back( m_clock.NowMonotonic() );
        m_wall.push_back( m_clock.Now() );
        m_changed.notify_all();
    }

    // Waits up to 20 s of real time, against hangs.
    bool Await( std::size_t count ) {
        std::unique_lock<std::mutex> lock( m_mutex );
        return m_changed.wait_for( lock, std::chrono::seconds( 20 ),
                                   [&] { return m_monotonic.size() >= count; } );
    }

    std::size_t Count() const {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_monotonic.size();
    }

    // Seconds after the start, of the first `count` runs.
    std::vector<double> Offsets( std::size_t count ) const {
        std::lock_guard<std::mutex> lock( m_mutex );
        std::vector<double> offsets;
        for ( std::size_t i = 0; i < count && i < m_monotonic.size(); ++i ) {
            offsets.push_back( ( m_monotonic[i] - kStart ).Seconds() );
        }
        return offsets;
    }

    std::vector<AbsoluteTime> Wall() const {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_wall;
    }

private:
    Clock const& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<MonotonicTime> m_monotonic;
    std::vector<AbsoluteTime> m_wall;
};

class PeriodicJobThreadTest : public ::testing::Test {
protected:
    CapturedLog log{ 100 };
    TestClock clock{ StartWall(), kStart };
    // Timed waits jump the clock forward: a job polls through simulated hours at once.
    SimulatedWaitModel autoModel{ clock, SimulatedWaitModel::Mode::Auto };
    // Timed waits last until the test advances the clock.
    SimulatedWaitModel manualModel{ clock, SimulatedWaitModel::Mode::Manual };
    ManualStopInterface outer;
    Runs runs{ clock };
};

TEST_F( PeriodicJobThreadTest, FixedJobRunsStartToStart ) {
    struct Case {
        double runLength;
        std::vector<double> expected;
    } const cases[] = {
        { 0, { 0, 60, 120 } },
        { 20, { 0, 60, 120 } },
        // Longer than the interval: the next run follows at once, after the shortest wait.
        { 90, { 0, 90.001, 180.002 } },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( testing::Message() << "run length " << c.runLength );
        TestClock clock( StartWall(), kStart );
        SimulatedWaitModel model( clock, SimulatedWaitModel::Mode::Auto );
        Runs runs( clock );
        FixedPeriodicJobThread job( clock, model, outer, "fixed", 60,
                                    runs.Recorder( c.runLength ) );
        job.Start();
        ASSERT_TRUE( runs.Await( 3 ) );
        job.Stop();
        std::vector<double> const offsets = runs.Offsets( 3 );
        ASSERT_EQ( c.expected.size(), offsets.size() );
        for ( std::size_t i = 0; i < offsets.size(); ++i ) {
            EXPECT_NEAR( c.expected[i], offsets[i], 1e-6 ) << "run " << i;
        }
    }
}

TEST_F( PeriodicJobThreadTest, FailingRunIsLoggedAndTheJobKeepsItsTiming ) {
    std::atomic<int> calls{ 0 };
    FixedPeriodicJobThread job( clock, autoModel, outer, "failing", 60, [&]( StopInterface& ) {
        runs.Record();
        if ( ++calls == 1 ) {
            throw DetailedException( "disk full" );
        }
    } );
    job.Start();
    ASSERT_TRUE( runs.Await( 2 ) );
    job.Stop();
    EXPECT_EQ( ( std::vector<double>{ 0, 60 } ), runs.Offsets( 2 ) );
    bool logged = false;
    for ( CapturedStatement const& statement : log.Statements() ) {
        if ( statement.text == "Error occurred running job 'failing': disk full\n" ) {
            logged = statement.level == 0;
        }
    }
    EXPECT_TRUE( logged ) << log.AllText();
}

TEST_F( PeriodicJobThreadTest, JobWithoutFunctionFailsItsCheckAndStays ) {
    FixedPeriodicJobThread job( clock, manualModel, outer, "empty", 60,
                                PeriodicJobThread::JobFunction() );
    job.Start();
    ASSERT_TRUE( manualModel.AwaitTimedWaits( 1 ) );  // polled once, now waiting for the next poll
    EXPECT_TRUE( log.Contains( "Error occurred running job 'empty': Line " ) );
    EXPECT_TRUE( log.Contains( ": error: assertion 'func' failed\n" ) );

    job.SetFunc( runs.Recorder() );
    manualModel.Advance( 60 );
    ASSERT_TRUE( runs.Await( 1 ) );
    job.Stop();
    EXPECT_EQ( ( std::vector<double>{ 60 } ), runs.Offsets( 1 ) );
}

TEST_F( PeriodicJobThreadTest, IntervalZeroKeepsPollingWithoutRunning ) {
    FixedPeriodicJobThread job( clock, autoModel, outer, "disabled", 0, runs.Recorder() );
    job.Start();
    ASSERT_TRUE( autoModel.AwaitWaits( 100 ) );  // 100 polls, a simulated minute apart
    EXPECT_EQ( 0u, runs.Count() );
    EXPECT_TRUE( job.IsRunning() );

    job.SetInterval( 60 );
    ASSERT_TRUE( runs.Await( 2 ) );
    job.Stop();
    std::vector<double> const offsets = runs.Offsets( 2 );
    EXPECT_EQ( 60, offsets[1] - offsets[0] );
}

TEST_F( PeriodicJobThreadTest, CronJobFirstRunsAtTheFirstMatchAfterStart ) {
    TrivialGetterFunc<unsigned int> const minute( 0 );
    CronScheduleGetter const hourly( minute, CronScheduleGetter::kEvery,
                                     CronScheduleGetter::kEvery );
    ScheduledPeriodicJobThread job( clock, autoModel, outer, "hourly", hourly, runs.Recorder() );
    job.Start();
    ASSERT_TRUE( runs.Await( 2 ) );
    job.Stop();
    std::vector<AbsoluteTime> const wall = runs.Wall();
    EXPECT_EQ( StartWall() + TimeDifference( 45 * 60 ), wall[0] );  // 11:00, not 10:15
    EXPECT_EQ( StartWall() + TimeDifference( 105 * 60 ), wall[1] );
}

TEST_F( PeriodicJobThreadTest, CronJobFollowsItsGettersAfterRefresh ) {
    unsigned minuteValue = 0;
    CachedGetterFunc<unsigned int> minute( [&] { return minuteValue; } );
    CronScheduleGetter const getter( minute, CronScheduleGetter::kEvery,
                                     CronScheduleGetter::kEvery );
    ScheduledPeriodicJobThread job( clock, manualModel, outer, "cron", getter, runs.Recorder() );
    // Not started: the base is the construction time, 10:15; wall and monotonic now as read.
    EXPECT_EQ( kStart + TimeDifference( 45 * 60 ), job.NextRunTime( StartWall(), kStart ) );

    minuteValue = 30;
    minute.Refresh();
    EXPECT_EQ( kStart + TimeDifference( 45 * 60 ), job.NextRunTime( StartWall(), kStart ) );
    job.RefreshConfig();
    EXPECT_EQ( kStart + TimeDifference( 15 * 60 ), job.NextRunTime( StartWall(), kStart ) );
}

TEST_F( PeriodicJobThreadTest, StopEndsTheJobUntilTheNextStart ) {
    FixedPeriodicJobThread job( clock, manualModel, outer, "stopping", 60, runs.Recorder() );
    EXPECT_FALSE( job.IsStopped() );
    // Stopping a job that never ran logs, and leaves nothing behind on its schedule.
    job.Stop();
    job.Stop();
    EXPECT_EQ( 0u, job.PendingItemsForTesting() );
    EXPECT_TRUE( job.IsStopped() );

    job.Start();
    EXPECT_FALSE( job.IsStopped() );
    ASSERT_TRUE( runs.Await( 1 ) );
    log.Clear();
    job.Stop();
    EXPECT_TRUE( job.IsStopped() );
    EXPECT_FALSE( job.IsRunning() );
    std::vector<CapturedStatement> const statements = log.Statements();
    std::vector<std::string> stopLines;
    for ( CapturedStatement const& statement : statements ) {
        if ( statement.level == 80 ) {
            stopLines.push_back( statement.text );
        }
    }
    EXPECT_EQ( ( std::vector<std::string>{ "Stopping PeriodicJobThread: stopping\n",
                                           "Done Stopping PeriodicJobThread: stopping\n" } ),
               stopLines );

    job.Start();
    EXPECT_FALSE( job.IsStopped() );
    ASSERT_TRUE( runs.Await( 2 ) );  // the last-run time was reset, so it runs at once
    job.Stop();
}

TEST_F( PeriodicJobThreadTest, OuterStopDuringARunEndsTheThread ) {
    FixedPeriodicJobThread job( clock, autoModel, outer, "outer", 60, [&]( StopInterface& stop ) {
        runs.Record();
        outer.RequestStop();
        EXPECT_TRUE( stop.IsStopped() );
    } );
    job.Start();
    ASSERT_TRUE( autoModel.AwaitExits( 1 ) );  // ended by itself, without Stop
    EXPECT_FALSE( job.IsRunning() );
    EXPECT_EQ( 1u, runs.Count() );
    job.Stop();
}

TEST_F( PeriodicJobThreadTest, OldThreadsAreRecycled ) {
    FixedPeriodicJobThread job( clock, manualModel, outer, "recycled", 3600, runs.Recorder() );
    job.Start();
    ASSERT_TRUE( runs.Await( 1 ) );
    EXPECT_FALSE( job.NeedsRecycle( 0 ) );
    EXPECT_FALSE( job.NeedsRecycle( 3600 ) );

    clock.Advance( 7200 );
    EXPECT_TRUE( job.NeedsRecycle( 3600 ) );
    EXPECT_FALSE( job.NeedsRecycle( 0 ) );
    int cycled = 0;
    job.StartOrCycle( 3600, [&] { ++cycled; } );
    EXPECT_EQ( 1, cycled );
    EXPECT_EQ( 1u, job.RecycleCount() );
    ASSERT_TRUE( runs.Await( 2 ) );  // a fresh thread runs at once
    EXPECT_EQ( ( std::vector<double>{ 0, 7200 } ), runs.Offsets( 2 ) );

    job.StartOrCycle( 3600, [&] { ++cycled; } );  // young again
    EXPECT_EQ( 1u, job.RecycleCount() );
    job.Stop();
}

TEST_F( PeriodicJobThreadTest, AnIdleJobSleepsUntilDueAndANewIntervalWakesIt ) {
    FixedPeriodicJobThread job( clock, manualModel, outer, "sleeper", 3600, runs.Recorder() );
    job.Start();
    ASSERT_TRUE( runs.Await( 1 ) );
    ASSERT_TRUE( manualModel.AwaitTimedWaits( 1 ) );  // asleep until due, at most a minute

    // Without a wake-up the thread would go on waiting out its minute.
    job.SetInterval( 10 );
    ASSERT_TRUE( manualModel.AwaitTimedWaits( 2 ) );
    manualModel.Advance( 10 );
    ASSERT_TRUE( runs.Await( 2 ) );
    job.Stop();
    EXPECT_EQ( ( std::vector<double>{ 0, 10 } ), runs.Offsets( 2 ) );
}

// A job whose timing fails once, which ends its run loop.
class FailingOnceJob : public FixedPeriodicJobThread {
public:
    using FixedPeriodicJobThread::FixedPeriodicJobThread;

    ~FailingOnceJob() override { StopBeforeDestruction(); }

    MonotonicTime NextRunTime( AbsoluteTime wall, MonotonicTime now ) const override {
        if ( m_failures.fetch_add( 1 ) == 0 ) {
            throw DetailedException( "clock failed" );
        }
        return FixedPeriodicJobThread::NextRunTime( wall, now );
    }

private:
    mutable std::atomic<int> m_failures{ 0 };
};

TEST_F( PeriodicJobThreadTest, ThreadEndedByAnErrorIsRestartedByTheNextStart ) {
    FailingOnceJob job( clock, manualModel, outer, "fragile", 60, runs.Recorder() );
    job.Start();
    ASSERT_TRUE( manualModel.AwaitExits( 1 ) );
    EXPECT_TRUE( log.Contains( "Error occurred while running job 'fragile': clock failed\n" ) );
    EXPECT_FALSE( job.IsRunning() );

    job.StartOrCycle( 0, std::function<void()>() );
    ASSERT_TRUE( runs.Await( 1 ) );
    job.Stop();
}

TEST_F( PeriodicJobThreadTest, CollectionRunsBatonJobsOnlyWithTheBaton ) {
    Runs batonRuns( clock );
    unsigned batonSeconds = 0;  // disabled until a refresh says otherwise
    CachedGetterFunc<TimeDifference> batonInterval(
        [&] { return TimeDifference( batonSeconds ); } );
    TrivialGetterFunc<unsigned int> const minute( 0 );
    CronScheduleGetter const hourly( minute, CronScheduleGetter::kEvery,
                                     CronScheduleGetter::kEvery );
    {
        PeriodicJobCollection jobs( clock, manualModel, outer );
        FixedPeriodicJobThread* first = jobs.NewFixedJob( "fixed", 60, runs.Recorder() );
        jobs.NewFixedJob( "fixed", 60, runs.Recorder() );
        FixedPeriodicJobThread* baton =
            jobs.NewBatonFixedJob( "baton", batonInterval, batonRuns.Recorder() );
        jobs.NewScheduledJob( "cron", hourly, runs.Recorder() );
        EXPECT_EQ( 4u, jobs.Size() );
        EXPECT_EQ( first, jobs.FindJob( "fixed" ) );
        EXPECT_EQ( baton, jobs.FindJob( "baton" ) );
        EXPECT_EQ( nullptr, jobs.FindJob( "Fixed" ) );
        EXPECT_FALSE( first->IsRunning() );

        log.Clear();
        jobs.RefreshAndStartOrCycle( 3600, false );
        ASSERT_TRUE( runs.Await( 2 ) );  // both fixed jobs, at once
        EXPECT_TRUE( log.Contains( "Stopping PeriodicJobThread: baton\n" ) );
        EXPECT_TRUE( log.Contains( "Done Stopping PeriodicJobThread: baton\n" ) );
        EXPECT_EQ( 0u, baton->PendingItemsForTesting() );

        jobs.RefreshAndStartOrCycle( 3600, true );  // started, but its interval is still 0
        batonSeconds = 30;
        batonInterval.Refresh();
        jobs.RefreshAndStartOrCycle( 3600, true );
        ASSERT_TRUE( manualModel.AwaitTimedWaits( 4 ) );  // each job waits for its next poll
        manualModel.Advance( 1 );
        ASSERT_TRUE( batonRuns.Await( 1 ) );

        jobs.RefreshAndStartOrCycle( 3600, false );
        EXPECT_FALSE( baton->IsRunning() );
        EXPECT_TRUE( first->IsRunning() );
    }
    // The collection stopped and deleted every job, whose four threads have ended; none was
    // restarted by the passes that found it already started.
    EXPECT_EQ( 4u, manualModel.Exits() );
}

TEST( ManualStopInterfaceTest, StopsOnRequestOnly ) {
    ManualStopInterface stop;
    EXPECT_FALSE( stop.IsStopped() );
    stop.RequestStop();
    stop.RequestStop();
    EXPECT_TRUE( stop.IsStopped() );
}

}  // namespace
