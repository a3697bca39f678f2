// TopologyThreadTest.cpp - a topology worker runs its schedule on its own thread, stops on the
// quit item and can be started again.

#include "Topology/TopologyThread.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

TEST( TopologyThreadTest, RunsItemsOnItsThreadUntilStoppedAndRestarts ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    TopologyThread worker( clock, threadModel );
    EXPECT_TRUE( worker.IsStopped() );

    for ( int round = 0; round < 2; ++round ) {
        worker.Start();
        EXPECT_FALSE( worker.IsStopped() );
        std::atomic<bool> ran{ false };
        std::thread::id ranOn;
        worker.Schedule().Push(
            [&]( WorkEvent const& ) {
                ranOn = std::this_thread::get_id();
                ran = true;
                return WorkReply();
            },
            0 );
        // Stop waits for the thread, and due items run before the quit item.
        worker.Stop();
        EXPECT_TRUE( worker.IsStopped() );
        EXPECT_TRUE( ran.load() );
        EXPECT_NE( ranOn, std::this_thread::get_id() );
    }
}

TEST( TopologyThreadTest, StopClearsWhatIsLeftAndAStoppedThreadRunsNothing ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    TopologyThread worker( clock, threadModel );
    std::atomic<int> runs{ 0 };
    auto count = [&]( WorkEvent const& ) {
        ++runs;
        return WorkReply();
    };
    worker.Schedule().PushAfter( TimeDifference( 3600 ), count, 0 );
    worker.Stop();
    worker.Start();
    worker.Stop();
    EXPECT_EQ( runs.load(), 0 );
}

}  // namespace
