// ThreadGroupTest.cpp - tests of anonymous and named thread groups.

#include "Runtime/ThreadGroup.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "Runtime/Tests/SimulatedWaits.h"
#include "TestSupport/CapturedLog.h"

namespace {

using SimulatedTime::SimulatedWaitModel;
using SimulatedTime::TestClock;

// Holds the threads that wait on it until opened.
class Gate {
public:
    void Pass() {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_changed.wait( lock, [&] { return m_open; } );
    }

    void Open() {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

class ThreadGroupTest : public ::testing::Test {
protected:
    CapturedLog log{ 1 };
    TestClock clock{ AbsoluteTime( 0 ), MonotonicTime( 1 ) };
    // Used here for its count of ended threads.
    SimulatedWaitModel model{ clock, SimulatedWaitModel::Mode::Manual };
    Gate gate;
};

TEST_F( ThreadGroupTest, EverySixteenthCreationReapsFinishedMembers ) {
    ThreadGroup group( model );
    group.Join();  // empty: nothing to do
    group.CreateThread( [&] { gate.Pass(); } );
    for ( int i = 0; i < 14; ++i ) {
        group.CreateThread( [i] {
            if ( i == 3 ) {
                throw DetailedException( "member failed" );  // finishing all the same
            }
        } );
    }
    ASSERT_TRUE( model.AwaitExits( 14 ) );
    EXPECT_EQ( 15u, group.Size() );  // finished members linger until the 16th creation

    group.CreateThread( [&] { gate.Pass(); } );
    EXPECT_EQ( 2u, group.Size() );
    EXPECT_TRUE( log.Contains( " exited with exception: member failed" ) );

    gate.Open();
    group.Join();
    EXPECT_EQ( 0u, group.Size() );
    EXPECT_EQ( 16u, model.Exits() );
}

TEST_F( ThreadGroupTest, JoinFinishingKeepsRunningMembers ) {
    ThreadGroup group( model );
    group.CreateThread( [] {} );
    group.CreateThread( [&] { gate.Pass(); } );
    ASSERT_TRUE( model.AwaitExits( 1 ) );
    group.JoinFinishing();
    EXPECT_EQ( 1u, group.Size() );
    gate.Open();
}

TEST_F( ThreadGroupTest, NamedGroupRefusesANameThatIsStillRunning ) {
    NamedThreadGroup group( model );
    group.CreateThread( [&] { gate.Pass(); }, "download-1" );
    EXPECT_TRUE( group.HasRunningThread( "download-1" ) );
    EXPECT_FALSE( group.HasRunningThread( "download-2" ) );
    try {
        group.CreateThread( [] {}, "download-1" );
        ADD_FAILURE() << "a second thread under a running name must be refused";
    } catch ( DetailedException const& e ) {
        EXPECT_STREQ( "Cannot create thread with already existing ID download-1", e.what() );
    }

    gate.Open();
    ASSERT_TRUE( model.AwaitExits( 1 ) );
    EXPECT_FALSE( group.HasRunningThread( "download-1" ) );
    Gate second;
    group.CreateThread( [&] { second.Pass(); }, "download-1" );  // replaces the finished one
    EXPECT_TRUE( group.HasRunningThread( "download-1" ) );
    EXPECT_EQ( 1u, group.Size() );
    second.Open();
    group.Join();
    EXPECT_EQ( 0u, group.Size() );
}

TEST_F( ThreadGroupTest, NamedGroupReapsAtTheSixteenthCreation ) {
    NamedThreadGroup group( model );
    group.CreateThread( [&] { gate.Pass(); }, "long" );
    for ( int i = 0; i < 14; ++i ) {
        group.CreateThread( [] {}, "short-" + std::to_string( i ) );
    }
    ASSERT_TRUE( model.AwaitExits( 14 ) );
    EXPECT_EQ( 15u, group.Size() );
    group.CreateThread( [&] { gate.Pass(); }, "long-2" );
    EXPECT_EQ( 2u, group.Size() );
    EXPECT_TRUE( group.HasRunningThread( "long" ) );
    gate.Open();
}

}  // namespace
