// ControlThrottleTest.cpp - producers paced to MessagesPerSecond in windows of 100 messages.

#include "Topology/ControlThrottle.h"

#include <gtest/gtest.h>

#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace {

TEST( ControlThrottleTest, TheHundredAndFirstMessageWaitsForTheRestOfItsWindow ) {
    Posix::ThreadModel threadModel;
    SimulatedClock clock( AbsoluteTime( 1000 ), MonotonicTime( 0 ) );
    Posix::Network network( threadModel, clock );
    NetworkConfig config( clock, network, threadModel, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 1 ) );
    StopEvent stop;
    config.SetMessagesPerSecond( 10 );
    ControlThrottle throttle( clock, config, stop );

    CapturedLog log;
    for ( int i = 0; i < 100; ++i ) {
        throttle.ThrottleMessageSpeed( false );
    }
    EXPECT_EQ( clock.Now(), AbsoluteTime( 1000 ) );
    // The burst took 2 s of the 10 s window.
    clock.SleepFor( 2 );
    throttle.ThrottleMessageSpeed( false );
    EXPECT_EQ( clock.Now(), AbsoluteTime( 1010 ) );
    EXPECT_TRUE( log.Contains( "Throttle Messages, sleep for 8000 milliseconds." ) );

    // The back direction's first window began at 0, long ago; a rate of 0 paces nothing.
    for ( int i = 0; i < 101; ++i ) {
        throttle.ThrottleMessageSpeed( true );
    }
    config.SetMessagesPerSecond( 0 );
    for ( int i = 0; i < 202; ++i ) {
        throttle.ThrottleMessageSpeed( false );
    }
    EXPECT_EQ( clock.Now(), AbsoluteTime( 1010 ) );
}

}  // namespace
