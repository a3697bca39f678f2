// MainWorkScheduleTest.cpp - tests of the single-consumer work schedule.

#include "Runtime/MainWorkSchedule.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Tests/SimulatedWaits.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using SimulatedTime::SimulatedWaitModel;
using SimulatedTime::TestClock;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr MonotonicTime kStart( 1000 );

// What a work item saw when it ran.
struct WorkRun {
    std::string name;
    MonotonicTime monotonicNow;
    std::uint32_t readyRemaining;
    bool flushing;
};

// Records the runs of named work items; items may be run on another thread.
class RunLog {
public:
    MainWorkSchedule::Work Item( std::string const& name, bool quit = false ) {
        return [this, name, quit]( WorkEvent const& event ) {
            Record( name, event );
            return WorkReply{ quit, {} };
        };
    }

    void Record( std::string const& name, WorkEvent const& event ) {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_runs.push_back(
            WorkRun{ name, event.monotonicNow, event.readyRemaining, event.flushing } );
    }

    std::vector<WorkRun> Runs() const {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_runs;
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for ( WorkRun const& run : Runs() ) {
            names.push_back( run.name );
        }
        return names;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<WorkRun> m_runs;
};

class MainWorkScheduleTest : public ::testing::Test {
protected:
    TestClock clock{ AbsoluteTime( 7e8 ), kStart };
    SimulatedWaitModel model{ clock, SimulatedWaitModel::Mode::Manual };
    RunLog log;
};

TEST_F( MainWorkScheduleTest, DueItemsRunByPriorityThenAge ) {
    MainWorkSchedule schedule( clock, model );
    schedule.Push( log.Item( "first" ), 0 );
    schedule.Push( log.Item( "second" ), 0 );
    schedule.Push( log.Item( "urgent" ), -1 );
    schedule.Push( log.Item( "later" ), 5 );
    // Already due, yet ordered by priority among the ready items, not by time.
    schedule.PushAt( kStart - TimeDifference( 10 ), log.Item( "past p1" ), 1 );
    schedule.PushAt( kStart - TimeDifference( 20 ), log.Item( "older past p1" ), 1 );
    schedule.PushAt( kStart - TimeDifference( 30 ), log.Item( "past p2" ), 2 );
    schedule.PushAfter( 3600, log.Item( "in an hour" ), -5 );
    schedule.Push( ScheduledItem( log.Item( "quit", true ), MonotonicTime( -kInfinity ), 3 ) );

    schedule.RunToCompletion();

    // Past items fall due at the first wait, earliest first, so the older of two equals leads.
    // The flush runs the timed item too, again by priority.
    std::vector<std::string> const expected{ "urgent",        "first",      "second",
                                             "older past p1", "past p1",    "past p2",
                                             "quit",          "in an hour", "later" };
    EXPECT_EQ( expected, log.Names() );
    std::vector<WorkRun> const runs = log.Runs();
    EXPECT_EQ( 7u, runs[0].readyRemaining );
    EXPECT_EQ( 0u, runs.back().readyRemaining );
    for ( WorkRun const& run : runs ) {
        SCOPED_TRACE( run.name );
        bool const afterQuit = run.name == "later" || run.name == "in an hour";
        EXPECT_EQ( afterQuit, run.flushing );
    }
    EXPECT_EQ( 0u, schedule.Size() );
}

TEST_F( MainWorkScheduleTest, RepliesScheduleFurtherWorkAndAgainAtRepeats ) {
    MainWorkSchedule schedule( clock, model );
    int repeats = 0;
    MainWorkSchedule::Work repeat = [&]( WorkEvent const& event ) {
        log.Record( "repeat", event );
        if ( ++repeats == 3 ) {
            WorkReply reply;
            reply += ScheduledItem( log.Item( "quit", true ), MonotonicTime( -kInfinity ), 0 );
            reply += event.AgainAt( event.monotonicNow + TimeDifference( 5 ) );
            return reply;
        }
        WorkReply reply = event.AgainAt( event.monotonicNow + TimeDifference( 5 ) );
        reply += WorkReply{
            false, { ScheduledItem( log.Item( "side" ), MonotonicTime( -kInfinity ), 1 ) } };
        return reply;
    };
    schedule.Push( repeat, 0 );

    std::thread consumer( [&] { schedule.RunToCompletion(); } );
    for ( unsigned step = 1; step <= 2; ++step ) {
        ASSERT_TRUE( model.AwaitTimedWaits( step ) );
        model.Advance( 5 );
    }
    consumer.join();

    // The pending repeat runs once more in the flush, where AgainAt schedules nothing; other
    // items of a reply still run.
    std::vector<std::string> const expected{ "repeat", "side", "repeat", "side",
                                             "repeat", "quit", "repeat", "side" };
    EXPECT_EQ( expected, log.Names() );
    std::vector<WorkRun> const runs = log.Runs();
    EXPECT_EQ( kStart, runs[0].monotonicNow );
    EXPECT_EQ( kStart + TimeDifference( 5 ), runs[2].monotonicNow );
    EXPECT_EQ( kStart + TimeDifference( 10 ), runs[4].monotonicNow );
    EXPECT_TRUE( runs[6].flushing );
    EXPECT_TRUE( runs[7].flushing );
    EXPECT_EQ( 0u, schedule.Size() );
}

TEST_F( MainWorkScheduleTest, EarlierItemWakesAnIdleConsumer ) {
    MainWorkSchedule schedule( clock, model );
    schedule.PushAfter( 60, log.Item( "at 60 s", true ), 0 );
    std::thread consumer( [&] { schedule.RunToCompletion(); } );

    ASSERT_TRUE( model.AwaitTimedWaits( 1 ) );
    schedule.PushAfter( 10, log.Item( "at 10 s" ), 0 );
    // Only a wake-up lets the consumer wait again, now for the earlier item.
    ASSERT_TRUE( model.AwaitTimedWaits( 2 ) );
    model.Advance( 10 );
    ASSERT_TRUE( model.AwaitTimedWaits( 3 ) );
    model.Advance( 50 );
    consumer.join();

    std::vector<WorkRun> const runs = log.Runs();
    ASSERT_EQ( 2u, runs.size() );
    EXPECT_EQ( "at 10 s", runs[0].name );
    EXPECT_EQ( kStart + TimeDifference( 10 ), runs[0].monotonicNow );
    EXPECT_EQ( "at 60 s", runs[1].name );
    EXPECT_EQ( kStart + TimeDifference( 60 ), runs[1].monotonicNow );
}

TEST_F( MainWorkScheduleTest, QuitWhileBusyFlushesEverythingLeft ) {
    MainWorkSchedule schedule( clock, model );
    std::mutex mutex;
    std::condition_variable changed;
    bool busy = false;
    bool release = false;
    schedule.Push(
        [&]( WorkEvent const& event ) {
            log.Record( "busy", event );
            std::unique_lock<std::mutex> lock( mutex );
            busy = true;
            changed.notify_all();
            changed.wait( lock, [&] { return release; } );
            return WorkReply();
        },
        0 );
    std::thread consumer( [&] { schedule.RunToCompletion(); } );
    {
        std::unique_lock<std::mutex> lock( mutex );
        changed.wait( lock, [&] { return busy; } );
    }

    schedule.Push( log.Item( "priority 5" ), 5 );
    schedule.PushAfter( 3600, log.Item( "in an hour" ), 0 );
    std::vector<WorkReply> againAt;
    schedule.Push(
        [&]( WorkEvent const& event ) {
            log.Record( "repeating", event );
            againAt.push_back( event.AgainAt( event.monotonicNow + TimeDifference( 1 ) ) );
            return againAt.back();
        },
        7 );
    PushQuit( schedule );
    {
        std::lock_guard<std::mutex> lock( mutex );
        release = true;
        changed.notify_all();
    }
    consumer.join();

    // The quit runs before the items of higher numbers; the flush then runs the hour's item too.
    std::vector<std::string> const expected{ "busy", "in an hour", "priority 5", "repeating" };
    EXPECT_EQ( expected, log.Names() );
    for ( WorkRun const& run : log.Runs() ) {
        EXPECT_EQ( run.name != "busy", run.flushing ) << run.name;
    }
    ASSERT_EQ( 1u, againAt.size() );
    EXPECT_FALSE( againAt[0].quit );
    EXPECT_TRUE( againAt[0].items.empty() );
    EXPECT_EQ( 0u, schedule.Size() );
    EXPECT_EQ( MonotonicTime( kInfinity ), schedule.LastPopTime() );
}

TEST_F( MainWorkScheduleTest, CapacityBoundsPushes ) {
    MainWorkSchedule schedule( clock, model, 0, 0, 2 );
    schedule.Push( log.Item( "ready" ), 0 );
    schedule.PushAfter( 3600, log.Item( "timed" ), 0 );
    EXPECT_FALSE( schedule.PushIfCapacityIsAvailable(
        ScheduledItem( log.Item( "refused" ), MonotonicTime( -kInfinity ), 0 ) ) );
    EXPECT_EQ( 2u, schedule.Size() );
    schedule.PushOverCapacity(
        ScheduledItem( log.Item( "over" ), MonotonicTime( -kInfinity ), 0 ) );
    EXPECT_EQ( 3u, schedule.Size() );
    schedule.Clear();
    EXPECT_TRUE( schedule.PushIfCapacityIsAvailable(
        ScheduledItem( log.Item( "accepted" ), MonotonicTime( -kInfinity ), 9 ) ) );

    std::mutex pushedMutex;
    std::condition_variable pushedChanged;
    bool pushed = false;
    schedule.Push(
        [&]( WorkEvent const& event ) {
            log.Record( "first", event );
            // Taking this item off made room for the waiting producer.
            std::unique_lock<std::mutex> lock( pushedMutex );
            pushedChanged.wait( lock, [&] { return pushed; } );
            return WorkReply();
        },
        0 );
    std::thread producer( [&] {
        schedule.Push( log.Item( "waited", true ), 1 );
        std::lock_guard<std::mutex> lock( pushedMutex );
        pushed = true;
        pushedChanged.notify_all();
    } );
    ASSERT_TRUE( model.AwaitWaits( 1 ) );  // the producer waits for space
    EXPECT_EQ( 2u, schedule.Size() );

    schedule.RunToCompletion();
    producer.join();
    std::vector<std::string> const expected{ "first", "waited", "accepted" };
    EXPECT_EQ( expected, log.Names() );
}

TEST_F( MainWorkScheduleTest, NaNItemsFailTheCheckAndAreNotInserted ) {
    CapturedLog captured;
    MainWorkSchedule schedule( clock, model );
    double const nan = std::nan( "" );
    EXPECT_ASSERTION_FAILURE( schedule.Push( log.Item( "x" ), nan ), "!isnan( item.Priority() )" );
    EXPECT_ASSERTION_FAILURE( schedule.PushAt( MonotonicTime( nan ), log.Item( "x" ), 0 ),
                              "!item.Time().IsNan()" );
    EXPECT_ASSERTION_FAILURE( schedule.PushAfter( nan, log.Item( "x" ), 0 ),
                              "!item.Time().IsNan()" );
    EXPECT_ASSERTION_FAILURE( schedule.PushIfCapacityIsAvailable(
                                  ScheduledItem( log.Item( "x" ), MonotonicTime( nan ), 0 ) ),
                              "!item.Time().IsNan()" );
    EXPECT_ASSERTION_FAILURE(
        schedule.PushOverCapacity( ScheduledItem( log.Item( "x" ), MonotonicTime( 0 ), nan ) ),
        "!isnan( item.Priority() )" );
    EXPECT_EQ( 0u, schedule.Size() );
    EXPECT_TRUE( captured.Contains( "!isnan( item.Priority() )" ) );
}

TEST_F( MainWorkScheduleTest, FailingWorkPropagatesAndLeavesTheRestInPlace ) {
    MainWorkSchedule schedule( clock, model );
    schedule.Push(
        []( WorkEvent const& ) -> WorkReply { throw DetailedException( "work failed" ); }, 0 );
    schedule.Push( log.Item( "after" ), 1 );
    try {
        schedule.RunToCompletion();
        ADD_FAILURE() << "the work's exception must propagate";
    } catch ( DetailedException const& e ) {
        EXPECT_STREQ( "work failed", e.what() );
    }
    EXPECT_EQ( 1u, schedule.Size() );

    schedule.Push( MainWorkSchedule::Work(), 0 );
    EXPECT_THROW( schedule.RunToCompletion(), std::bad_function_call );
    EXPECT_TRUE( log.Runs().empty() );
}

TEST_F( MainWorkScheduleTest, ClearAndDestructionDiscardWorkUnrun ) {
    auto token = std::make_shared<int>( 0 );
    {
        MainWorkSchedule schedule( clock, model );
        schedule.Push(
            [token, this]( WorkEvent const& event ) {
                log.Record( "cleared", event );
                return WorkReply();
            },
            0 );
        schedule.Clear();
        EXPECT_EQ( 0u, schedule.Size() );
        EXPECT_EQ( 1, token.use_count() );

        schedule.Push(
            [token, this]( WorkEvent const& event ) {
                log.Record( "ready", event );
                return WorkReply();
            },
            0 );
        schedule.PushAfter(
            60,
            [token, this]( WorkEvent const& event ) {
                log.Record( "timed", event );
                return WorkReply();
            },
            0 );
        EXPECT_EQ( 3, token.use_count() );
    }
    EXPECT_EQ( 1, token.use_count() );
    EXPECT_TRUE( log.Runs().empty() );
}

// The consumer's progress as IsBlocked sees it, driven step by step on the test thread.
TEST_F( MainWorkScheduleTest, IsBlockedJudgesAConsumerThatFallsBehind ) {
    MainWorkSchedule schedule( clock, model, 3, 10 );
    EXPECT_FALSE( schedule.IsBlocked() );  // empty

    for ( int i = 0; i < 3; ++i ) {
        schedule.Push( log.Item( "item" ), 0 );
    }
    WorkEvent const taken = schedule.WaitForWork( {} );
    EXPECT_EQ( 2u, taken.readyRemaining );
    EXPECT_FALSE( schedule.IsBlocked() );  // the consumer read the clock just now

    clock.Advance( 10 );  // the item runs for the whole limit
    EXPECT_TRUE( schedule.IsBlocked() );
    schedule.WaitForWork( {} );
    EXPECT_TRUE( schedule.IsBlocked() );  // sticks while ready items remain
    schedule.WaitForWork( {} );
    EXPECT_FALSE( schedule.IsBlocked() );  // back within the limit and caught up

    for ( int i = 0; i < 4; ++i ) {
        schedule.Push( log.Item( "item" ), 0 );
    }
    EXPECT_TRUE( schedule.IsBlocked() );  // more than 3 items
}

TEST_F( MainWorkScheduleTest, IsBlockedNeedsBothLimitsUnlessFlaggedExternally ) {
    struct Case {
        unsigned sizeLimit;
        double timeLimit;
    } const cases[] = { { 0, 10 }, { 3, 0 }, { 0, 0 } };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( testing::Message() << c.sizeLimit << " items, " << c.timeLimit << " s" );
        MainWorkSchedule schedule( clock, model, c.sizeLimit, c.timeLimit );
        for ( int i = 0; i < 5; ++i ) {
            schedule.Push( log.Item( "item" ), 0 );
        }
        clock.Advance( 100 );
        EXPECT_FALSE( schedule.IsBlocked() );
        schedule.SetExternalBlockFlag( true );
        EXPECT_TRUE( schedule.IsBlocked() );
        schedule.SetExternalBlockFlag( false );
        EXPECT_FALSE( schedule.IsBlocked() );
    }

    // With both limits the external verdict sticks until the consumer catches up in time.
    MainWorkSchedule schedule( clock, model, 3, 10 );
    schedule.Push( log.Item( "item" ), 0 );
    schedule.SetExternalBlockFlag( true );
    EXPECT_TRUE( schedule.IsBlocked() );
    schedule.SetExternalBlockFlag( false );
    EXPECT_TRUE( schedule.IsBlocked() );  // the consumer has never read the clock
    schedule.WaitForWork( {} );
    EXPECT_FALSE( schedule.IsBlocked() );
    schedule.SetBlockedSizeLimit( 0 );
    schedule.SetExternalBlockFlag( true );
    EXPECT_TRUE( schedule.IsBlocked() );
}

TEST_F( MainWorkScheduleTest, ProducersOnManyThreadsKeepTheirOrder ) {
    Posix::ThreadModel threads;
    CStandardClock realClock;
    MainWorkSchedule schedule( realClock, threads );
    constexpr int kProducers = 4;
    constexpr int kItems = 2000;
    std::vector<std::vector<int>> seen( kProducers );
    std::thread consumer( [&] { schedule.RunToCompletion(); } );
    std::vector<std::thread> producers;
    for ( int p = 0; p < kProducers; ++p ) {
        producers.emplace_back( [&, p] {
            for ( int i = 0; i < kItems; ++i ) {
                schedule.Push(
                    [&, p, i]( WorkEvent const& ) {
                        seen[p].push_back( i );  // only the consumer thread touches seen
                        return WorkReply();
                    },
                    0 );
            }
        } );
    }
    for ( std::thread& producer : producers ) {
        producer.join();
    }
    PushQuit( schedule );
    consumer.join();
    for ( int p = 0; p < kProducers; ++p ) {
        ASSERT_EQ( std::size_t( kItems ), seen[p].size() );
        for ( int i = 0; i < kItems; ++i ) {
            ASSERT_EQ( i, seen[p][i] );
        }
    }
}

TEST( WorkReplyTest, AddingRepliesKeepsQuitAndOrder ) {
    auto work = []( WorkEvent const& ) { return WorkReply(); };
    WorkReply reply{ true, { ScheduledItem( work, MonotonicTime( 1 ), 0 ) } };
    reply += WorkReply{ false, { ScheduledItem( work, MonotonicTime( 2 ), 0 ) } };
    EXPECT_TRUE( reply.quit );
    reply += ScheduledItem( work, MonotonicTime( 3 ), 0 );
    ASSERT_EQ( 3u, reply.items.size() );
    for ( std::size_t i = 0; i < 3; ++i ) {
        EXPECT_EQ( MonotonicTime( double( i + 1 ) ), reply.items[i].Time() );
    }
    WorkReply quiet;
    quiet += WorkReply{ true, {} };
    EXPECT_TRUE( quiet.quit );
}

}  // namespace
