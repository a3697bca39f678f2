// SensorThreadTest.cpp - the sensor thread's start and stop, and reports crossing to the main
// schedule as copies.

#include "Client/Sensors/SensorThread.h"

#include <atomic>

#include <gtest/gtest.h>

#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

struct SensorThreadTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    MainWorkSchedule mainSchedule{ clock, threadModel };
    std::vector<ObservationReport> received;
    ObservationReportProcessor processor =
        [this]( WorkEvent const&, std::vector<ObservationReport>& reports ) { received = reports; };
};

}  // namespace

TEST_F( SensorThreadTest, StopWithoutStartOnlyClears ) {
    SensorThread thread( clock, threadModel, 1, mainSchedule, processor );
    thread.GetSensorInterface().scheduler->Schedule( []( WorkEvent const& ) { return WorkReply(); },
                                                     clock.NowMonotonic() + 3600.0 );
    EXPECT_EQ( 1u, thread.GetSchedule().Size() );
    thread.Stop();
    EXPECT_TRUE( thread.IsStopped() );
    EXPECT_EQ( 0u, thread.GetSchedule().Size() );
}

TEST_F( SensorThreadTest, WorkRunsOnTheThreadAndDestructionEndsIt ) {
    std::atomic<bool> ran{ false };
    {
        SensorThread thread( clock, threadModel, 1, mainSchedule, processor );
        thread.Start();
        EXPECT_FALSE( thread.IsStopped() );
        SensorInterface const& sensors = thread.GetSensorInterface();
        sensors.scheduler->Schedule(
            [&, reporter = sensors.reporter]( WorkEvent const& ) {
                std::vector<ObservationReport> reports( 1 );
                reports[0].nodeAddress = 3;
                reporter->Report( reports );
                reports[0].nodeAddress = 4;  // the queued copy is not touched
                ran = true;
                PushQuit( mainSchedule );
                return WorkReply();
            },
            clock.NowMonotonic() );
        mainSchedule.RunToCompletion();
    }
    EXPECT_TRUE( ran );
    ASSERT_EQ( 1u, received.size() );
    EXPECT_EQ( 3u, received[0].nodeAddress );
}
