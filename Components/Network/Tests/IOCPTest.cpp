// IOCPTest.cpp - the completion engine: worker counts, running operations from many threads,
// lifetimes on a simulated clock, pool growth, pause, resume, stop and diagnostics.

#include "Network/Linux/IOCP.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

using namespace EngineTest;

namespace {

// An engine on a stepped clock with the given workers and one thread of each back-end kind.
struct EngineFixture {
    explicit EngineFixture( unsigned threads,
                            unsigned maxThreads = 0,
                            unsigned resetInterval = 0 ) {
        engine.SetConcurrency( 0, threads, resetInterval, 1000, maxThreads, 100, 1000, 1, 1 );
    }

    ~EngineFixture() {
        engine.Stop();
        EXPECT_TRUE( AllThreadsEnded() );
    }

    // The shared data of the running engine; remembered so the test can see it freed.
    Linux::IOCPSharedData& Shared() {
        std::shared_ptr<Linux::IOCPSharedData> shared = engine.GetLinuxSharedData();
        lastShared = shared;
        return *shared;
    }

    // Every thread of the last shared data has let go of it.
    bool AllThreadsEnded() {
        return Eventually( [this] { return lastShared.expired(); } );
    }

    unsigned Value( std::string const& key ) {
        ServerDiagnosticData data;
        engine.GetDiagnostics( data );
        auto const found = data.GetValues().find( key );
        return found == data.GetValues().end() ? 9999
                                               : unsigned( std::stoul( found->second.first ) );
    }

    CapturedLog log{ 100 };  // first, so it outlives the engine's threads
    Posix::ThreadModel threadModel;
    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
    Linux::IOCP engine{ threadModel, clock, 12345 };
    std::weak_ptr<Linux::IOCPSharedData> lastShared;
};

unsigned CountOf( CapturedLog const& log, std::string const& text, unsigned level ) {
    unsigned count = 0;
    for ( CapturedStatement const& statement : log.Statements() ) {
        count += statement.text == text && statement.level == level ? 1 : 0;
    }
    return count;
}

}  // namespace

TEST( IOCPTest, ExceptionTextCarriesTheCodeAndIsLogged ) {
    CapturedLog log;
    IOCPException const failure( "abc", 17 );
    EXPECT_STREQ( failure.what(), "abc ErrorCode=17" );
    EXPECT_EQ( failure.Code(), 17u );
    EXPECT_EQ( CountOf( log, "Throwing abc ErrorCode=17", 0 ), 1u );
}

TEST( IOCPTest, StartLaunchesTheConfiguredWorkersOrTheFallbacks ) {
    struct Case {
        unsigned concurrency;
        unsigned threads;
        unsigned expected;
    } const cases[] = {
        { 0, 0, 64 },
        // Twice the concurrency when no thread count is set.
        { 5, 0, 10 },
        { 5, 3, 3 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.concurrency ) + "/" + std::to_string( c.threads ) );
        EngineFixture f( 0 );
        Linux::IOCP engine( f.threadModel, f.clock, 1 );
        engine.SetConcurrency( c.concurrency, c.threads, 0, 1000, 0, 100, 1000, 1, 1 );
        engine.Start();
        std::weak_ptr<IOCPSharedData> shared = engine.GetSharedData();
        EXPECT_TRUE(
            Eventually( [&] { return shared.lock()->GetIdleThreadCount() == c.expected; } ) );
        EXPECT_EQ( shared.lock()->GetRunningThreadCount(), c.expected );
        engine.Stop();
        EXPECT_FALSE( engine.IsRunning() );
        EXPECT_TRUE( Eventually( [&] { return shared.expired(); } ) );
    }
}

TEST( IOCPTest, SetConcurrencyOnlyRaisesConcurrencyAndThreadCount ) {
    Posix::ThreadModel threadModel;
    Linux::IOCP engine( threadModel, 1 );
    engine.SetConcurrency( 8, 8, 1, 2, 3, 4, 5, 6, 7 );
    engine.SetConcurrency( 4, 2, 11, 12, 13, 14, 15, 16, 17 );
    EXPECT_EQ( engine.GetConcurrency(), 8u );
    EXPECT_EQ( engine.GetThreadCount(), 8u );
    EXPECT_EQ( engine.GetThreadResetInterval(), 11u );
    EXPECT_EQ( engine.GetQueueCompletionTimeout(), 12u );
    EXPECT_EQ( engine.GetMaxThreadCount(), 13u );
    EXPECT_EQ( engine.GetEventsPerEPollWait(), 14u );
    EXPECT_EQ( engine.GetEPollWaitTimeout(), 15u );
    EXPECT_EQ( engine.GetEPollWaitThreadCount(), 16u );
    EXPECT_EQ( engine.GetPendingSocketThreadCount(), 17u );
    engine.SetConcurrency( 9, 10, 0, 0, 0, 0, 0, 0, 0 );
    EXPECT_EQ( engine.GetConcurrency(), 9u );
    EXPECT_EQ( engine.GetThreadCount(), 10u );
}

TEST( IOCPTest, WorkersRunOperationsPostedFromManyThreads ) {
    EngineFixture f( 4 );
    f.engine.Start();
    Linux::IOCPSharedData& shared = f.Shared();
    CountingOp counted;
    CountingOp failing;
    failing.throws = true;
    std::vector<std::thread> posters;
    for ( int t = 0; t < 4; ++t ) {
        posters.emplace_back( [&] {
            for ( int i = 0; i < 500; ++i ) {
                shared.PostOp( i % 50 == 0 ? static_cast<IOCPOperation&>( failing ) : counted );
            }
        } );
    }
    for ( std::thread& poster : posters ) {
        poster.join();
    }
    EXPECT_TRUE(
        Eventually( [&] { return counted.runs.load() == 1960 && failing.runs.load() == 40; } ) );
    // Operations that throw cost no worker.
    EXPECT_EQ( shared.GetRunningThreadCount(), 4u );

    counted.SetResult( 7, 11 );
    shared.PostOp( counted );
    EXPECT_TRUE( Eventually( [&] { return counted.runs.load() == 1961; } ) );
    EXPECT_EQ( counted.lastBytes.load(), 7u );
    EXPECT_EQ( counted.lastCode.load(), 11u );
}

TEST( IOCPTest, GetOpAnswersStopAndDeadlineBeforeTheQueue ) {
    Posix::ThreadModel threadModel;
    auto clock = std::make_shared<SteppedClock>( 50 );
    auto shared =
        std::make_shared<Linux::IOCPSharedData>( threadModel, clock, 1, 0, 1000, 10, 1000 );
    unsigned bytes = 99;
    unsigned code = 99;
    CapturedLog log;
    try {
        shared->GetOp( &bytes, &code, MonotonicTime( 100 ) );
        FAIL() << "GetOp without an epoll instance returned";
    } catch ( IOCPException const& failure ) {
        EXPECT_STREQ( failure.what(), "LinuxIOCPException:GetOp: EPollFD is -1 ErrorCode=0" );
    }

    shared->Open( 0, 0 );

    struct PlainOp : IOCPOperation {
        void Run( IOCPSharedData&, unsigned, unsigned ) override {}
    } plain;

    CountingOp counted;
    counted.SetResult( 3, 4 );
    shared->PostOp( plain );
    shared->PostOp( counted );
    // An operation without the back end's part comes with 0 and 0.
    EXPECT_EQ( shared->GetOp( &bytes, &code, MonotonicTime( 100 ) ), &plain );
    EXPECT_EQ( bytes, 0u );
    EXPECT_EQ( code, 0u );
    EXPECT_EQ( shared->GetOp( &bytes, &code, MonotonicTime( 50 ) ),
               &shared->GetStopThisThreadOp() );
    shared->SetStopFlag( true );
    EXPECT_EQ( shared->GetOp( &bytes, &code, MonotonicTime( 100 ) ),
               &shared->GetStopThisThreadOp() );
    shared->SetStopFlag( false );
    EXPECT_EQ( shared->GetOp( &bytes, &code, MonotonicTime( 100 ) ), &counted );
    EXPECT_EQ( bytes, 3u );
    EXPECT_EQ( code, 4u );
    // Paused: nothing is taken.
    shared->PostOp( counted );
    shared->SetPauseFlag( true );
    EXPECT_EQ( shared->GetOp( &bytes, &code, MonotonicTime( 100 ) ), nullptr );
    shared->SetPauseFlag( false );
    EXPECT_EQ( shared->GetOp( &bytes, &code, MonotonicTime( 100 ) ), &counted );
    shared->Close();
}

TEST( IOCPTest, WorkerLifetimesAreDrawnFromTheResetInterval ) {
    Posix::ThreadModel threadModel;
    auto clock = std::make_shared<SteppedClock>();
    Linux::IOCPSharedData never( threadModel, clock, 7, 0, 1000, 10, 1000 );
    EXPECT_EQ( never.GetRandomSeconds(), 0u );
    Linux::IOCPSharedData shortLived( threadModel, clock, 7, 1, 1000, 10, 1000 );
    unsigned seen[3] = { 0, 0, 0 };
    for ( int i = 0; i < 200; ++i ) {
        unsigned const seconds = shortLived.GetRandomSeconds();
        ASSERT_TRUE( seconds == 1 || seconds == 2 ) << seconds;
        ++seen[seconds];
    }
    EXPECT_GT( seen[1], 0u );
    EXPECT_GT( seen[2], 0u );
}

TEST( IOCPTest, WorkersPastTheirLifetimeHandOverToFreshOnes ) {
    EngineFixture f( 3, 0, 1 );
    f.engine.Start();
    Linux::IOCPSharedData& shared = f.Shared();
    ASSERT_TRUE( Eventually( [&] { return shared.GetIdleThreadCount() == 3; } ) );
    f.log.Clear();
    // Lifetimes are at most 2 s: after 3 s every worker of the start has handed over.
    f.clock->Advance( 3 );
    f.engine.WakeThreadsForTesting();
    std::string const ended = "Enter completed StopThisThreadsOp::Run: stopflag=0";
    EXPECT_TRUE( Eventually( [&] { return CountOf( f.log, ended, 90 ) >= 3; } ) );
    EXPECT_TRUE( Eventually( [&] { return shared.GetIdleThreadCount() == 3; } ) );
    CountingOp op;
    shared.PostOp( op );
    EXPECT_TRUE( Eventually( [&] { return op.runs.load() == 1; } ) );
    EXPECT_EQ( shared.GetRunningThreadCount(), 3u );
}

TEST( IOCPTest, MaintainThreadsGrowsThePoolOnlyAfterEveryWorkerWasBusy ) {
    EngineFixture f( 2, 3 );
    f.engine.Start();
    Linux::IOCPSharedData& shared = f.Shared();
    ASSERT_TRUE( Eventually( [&] { return shared.GetIdleThreadCount() == 2; } ) );
    f.engine.MaintainThreads();
    EXPECT_EQ( f.engine.GetThreadCount(), 2u );
    EXPECT_EQ( shared.GetAvailableThreadsMin(), 0xffffffffu );

    Gate gate;
    CountingOp busy[3];
    for ( CountingOp& op : busy ) {
        op.gate = &gate;
    }
    shared.PostOp( busy[0] );
    shared.PostOp( busy[1] );
    ASSERT_TRUE( Eventually( [&] { return gate.Waiting() == 2; } ) );
    EXPECT_EQ( shared.GetAvailableThreadsMin(), 0u );
    f.engine.MaintainThreads();
    EXPECT_EQ( CountOf( f.log, "IOCP threads exhausted, increasing thread count: 2", 40 ), 1u );
    EXPECT_EQ( f.engine.GetThreadCount(), 3u );
    EXPECT_EQ( shared.GetAvailableThreadsMin(), 3u );
    EXPECT_TRUE( Eventually( [&] { return shared.GetRunningThreadCount() == 3; } ) );

    shared.PostOp( busy[2] );
    ASSERT_TRUE( Eventually( [&] { return gate.Waiting() == 3; } ) );
    f.engine.MaintainThreads();
    EXPECT_EQ( CountOf( f.log, "IOCP threads exhausted, at maximum thread count: 3", 80 ), 1u );
    EXPECT_EQ( f.engine.GetThreadCount(), 3u );
    EXPECT_EQ( shared.GetAvailableThreadsMin(), 3u );
    gate.Open();
    EXPECT_TRUE( Eventually(
        [&] { return busy[0].runs.load() + busy[1].runs.load() + busy[2].runs.load() == 3; } ) );
}

TEST( IOCPTest, PauseHoldsTheWorkersAndResumeLetsThemRunWhatWaits ) {
    EngineFixture f( 3 );
    f.engine.Start();
    Linux::IOCPSharedData& shared = f.Shared();
    ASSERT_TRUE( Eventually( [&] { return shared.GetIdleThreadCount() == 3; } ) );
    EXPECT_EQ( f.Value( "Running Threads" ), 3u );
    EXPECT_EQ( f.Value( "Unpaused Threads" ), 3u );
    EXPECT_EQ( f.Value( "Idle Threads" ), 3u );
    EXPECT_EQ( f.Value( "Min Available Threads" ), 0xffffffffu );
    EXPECT_EQ( f.Value( "Concurrency Threads" ), 3u );
    EXPECT_EQ( f.Value( "Queue Completion Timeout" ), 1000u );

    f.engine.Pause();
    EXPECT_TRUE( f.engine.IsRunning() );
    EXPECT_EQ( shared.GetEPollFD(), -1 );
    EXPECT_EQ( f.Value( "Unpaused Threads" ), 0u );
    EXPECT_EQ( f.Value( "Running Threads" ), 3u );
    CountingOp op;
    shared.PostOp( op );

    f.engine.Resume();
    EXPECT_NE( shared.GetEPollFD(), -1 );
    EXPECT_TRUE( Eventually( [&] { return op.runs.load() == 1; } ) );
    EXPECT_TRUE( Eventually( [&] { return f.Value( "Unpaused Threads" ) == 3; } ) );

    f.engine.Stop();
    EXPECT_FALSE( f.engine.IsRunning() );
    EXPECT_TRUE( f.AllThreadsEnded() );
    ServerDiagnosticData stopped;
    f.engine.GetDiagnostics( stopped );
    EXPECT_TRUE( stopped.GetValues().empty() );
    EXPECT_EQ( stopped.GetMessages(), std::vector<std::string>{ "IOCP not initialized." } );
}

TEST( IOCPTest, AStoppedEngineIgnoresPauseResumeStopAndMaintenance ) {
    EngineFixture f( 2 );
    f.engine.Pause();
    f.engine.Resume();
    f.engine.MaintainThreads();
    f.engine.Stop();
    f.engine.Clean();
    EXPECT_FALSE( f.engine.IsRunning() );
    EXPECT_EQ( f.engine.GetThreadCount(), 2u );
    try {
        f.engine.GetLinuxSharedData();
        FAIL() << "a stopped engine gave shared data";
    } catch ( IOCPException const& failure ) {
        EXPECT_STREQ( failure.what(),
                      "LinuxIOCPException: Linux::IOCP has a non-Linux IOCPSharedData pointer "
                      "ErrorCode=0" );
    }
}

TEST( IOCPTest, StartOnARunningEngineStartsAfresh ) {
    EngineFixture f( 2 );
    f.engine.Start();
    std::weak_ptr<IOCPSharedData> first = f.engine.GetSharedData();
    f.engine.Start();
    EXPECT_TRUE( Eventually( [&] { return first.expired(); } ) );
    Linux::IOCPSharedData& shared = f.Shared();
    EXPECT_TRUE( Eventually( [&] { return shared.GetIdleThreadCount() == 2; } ) );
}

// A worker whose time ran out launches its successor just before the engine stops, while no worker
// counts as running: the successor must end, not wait on the closed back end for good.
TEST( IOCPTest, ASuccessorLaunchedAsTheEngineStopsEnds ) {
    CapturedLog log;
    HeldThreadModel threadModel;
    auto clock = std::make_shared<SteppedClock>();
    Linux::IOCP engine( threadModel, clock, 5 );
    engine.SetConcurrency( 0, 1, 1, 1000, 0, 100, 1000, 0, 0 );
    engine.Start();
    std::shared_ptr<IOCPSharedData> shared = engine.GetSharedData();
    std::weak_ptr<IOCPSharedData> watched = shared;
    threadModel.StartHeld();
    ASSERT_TRUE( Eventually( [&] { return shared->GetIdleThreadCount() == 1; } ) );

    clock->Advance( 3 );
    engine.WakeThreadsForTesting();
    ASSERT_TRUE( Eventually(
        [&] { return threadModel.HeldCount() == 1 && shared->GetRunningThreadCount() == 0; } ) );
    shared.reset();
    engine.Stop();
    threadModel.StartHeld();
    EXPECT_TRUE( Eventually( [&] { return watched.expired(); } ) );
}

// Two workers that become busy at the same moment leave the minimum at 0, whichever of them
// records its idle count last.
TEST( IOCPTest, TheMinimumOfAvailableThreadsOnlyGoesDown ) {
    Posix::ThreadModel threadModel;
    Linux::IOCPSharedData shared( threadModel, std::make_shared<SteppedClock>(), 1, 0, 1000, 10,
                                  1000 );
    std::atomic<int> round{ 0 };
    std::atomic<int> arrived{ 0 };
    int const rounds = 20000;
    std::thread other( [&] {
        for ( int r = 1; r <= rounds; ++r ) {
            while ( round.load() != r ) {
            }
            arrived.fetch_add( 1 );
            while ( arrived.load() != 2 ) {
            }
            shared.DecrementIdleThreadCount();
            arrived.fetch_add( 1 );
        }
    } );
    int failures = 0;
    for ( int r = 1; r <= rounds; ++r ) {
        shared.ResetMinThreadCount( 2 );
        shared.IncrementIdleThreadCount();
        shared.IncrementIdleThreadCount();
        arrived.store( 0 );
        round.store( r );
        arrived.fetch_add( 1 );
        while ( arrived.load() < 2 ) {
        }
        shared.DecrementIdleThreadCount();
        while ( arrived.load() != 3 ) {
        }
        failures += shared.GetAvailableThreadsMin() == 0 ? 0 : 1;
    }
    other.join();
    EXPECT_EQ( failures, 0 );
}
