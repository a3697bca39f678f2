// StopEventTest.cpp - tests of pipe events, stop events, timed stoppers and service signals.

#include "Runtime/StopEvent.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Clock.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/Posix/UnixPipeEvent.h"
#include "Runtime/Posix/UnixServiceSignals.h"
#include "Runtime/TimedStopper.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

bool Readable( int fd ) {
    pollfd entry = { fd, POLLIN, 0 };
    return poll( &entry, 1, 0 ) == 1 && ( entry.revents & POLLIN ) != 0;
}

TEST( UnixPipeEventTest, SetWritesOneByteUntilReset ) {
    UnixPipeEvent event;
    EXPECT_FALSE( event.IsSet() );
    EXPECT_FALSE( Readable( event.ReadFd() ) );
    EXPECT_FALSE( event.ReadOne() );

    event.Set();
    event.Set();
    EXPECT_TRUE( event.IsSet() );
    EXPECT_TRUE( Readable( event.ReadFd() ) );
    event.Reset();
    EXPECT_FALSE( event.IsSet() );
    // The second Set wrote nothing.
    EXPECT_FALSE( Readable( event.ReadFd() ) );

    // Reset without a byte leaves the flag alone; a new Set writes again.
    event.Reset();
    event.Set();
    EXPECT_TRUE( event.ReadOne() );
    EXPECT_FALSE( event.ReadOne() );
    EXPECT_TRUE( event.IsSet() );
}

TEST( UnixPipeEventTest, SetKeepsErrno ) {
    UnixPipeEvent event;
    errno = ENOENT;
    event.Set();
    EXPECT_EQ( ENOENT, errno );
}

TEST( StopEventTest, EveryWaitReturnsAtOnceOnceStopped ) {
    StopEvent stop;
    EXPECT_FALSE( stop.IsStopped() );
    stop.RequestStop();
    stop.RequestStop();
    for ( int round = 0; round < 3; ++round ) {
        EXPECT_TRUE( stop.IsStopped() );
        stop.Wait();
        EXPECT_TRUE( stop.WaitFor( 10 ) );
        EXPECT_TRUE( stop.WaitFor( 0 ) );
        EXPECT_TRUE( stop.WaitFor( -1 ) );
        EXPECT_TRUE( Readable( stop.ReadFd() ) );
    }
}

TEST( StopEventTest, WaitForRunsOutWhileRunning ) {
    StopEvent stop;
    for ( double seconds : { -1.0, 0.0, 0.0005, 0.02 } ) {
        SCOPED_TRACE( seconds );
        EXPECT_FALSE( stop.WaitFor( seconds ) );
    }
    EXPECT_FALSE( stop.IsStopped() );
}

TEST( StopEventTest, RequestFromAnotherThreadEndsEveryWait ) {
    Posix::ThreadModel model;
    StopEvent stop;
    std::atomic<int> ended{ 0 };
    std::atomic<int> stoppedResults{ 0 };
    std::vector<Owned<Thread*, DisposeByDeleting>> waiters;
    for ( int i = 0; i < 2; ++i ) {
        waiters.push_back( model.NewThread( [&] {
            stop.Wait();
            ++ended;
        } ) );
        waiters.push_back( model.NewThread( [&] {
            if ( stop.WaitFor( 3600 ) ) {
                ++stoppedResults;
            }
            ++ended;
        } ) );
    }
    stop.RequestStop();
    waiters.clear();
    EXPECT_EQ( 4, ended.load() );
    EXPECT_EQ( 2, stoppedResults.load() );
}

// A clock whose wall time the test sets.
class SetClock : public Clock {
public:
    AbsoluteTime Now() const override { return now; }

    MonotonicTime NowMonotonic() const override { return MonotonicTime( now.Seconds() ); }

    void SleepFor( TimeDifference d ) const override { now += d; }

    mutable AbsoluteTime now{ 1000 };
};

TEST( TimedStopperTest, StopsAtTheDeadline ) {
    SetClock clock;
    EXPECT_TRUE( TimedStopper( clock, 0 ).IsStopped() );
    EXPECT_TRUE( TimedStopper( clock, AbsoluteTime( 999 ) ).IsStopped() );

    TimedStopper stopper( clock, 10 );
    EXPECT_FALSE( stopper.IsStopped() );
    clock.SleepFor( 9.5 );
    EXPECT_FALSE( stopper.IsStopped() );
    clock.SleepFor( 0.5 );
    EXPECT_TRUE( stopper.IsStopped() );

    TimedStopper requested( clock, AbsoluteTime( 5000 ) );
    EXPECT_FALSE( requested.IsStopped() );
    requested.RequestStop();
    EXPECT_TRUE( requested.IsStopped() );
}

class ServiceSignalsTest : public ::testing::Test {
protected:
    Posix::ThreadModel m_model;
    StopEvent m_stop;
};

TEST_F( ServiceSignalsTest, StopSignalsStopTheEvent ) {
    for ( int signal : { SIGTERM, SIGHUP } ) {
        SCOPED_TRACE( signal );
        StopEvent stop;
        UnixServiceSignals signals( m_model, stop );
        auto waiter = m_model.NewThread( [&] { stop.Wait(); } );
        ASSERT_EQ( 0, raise( signal ) );
        waiter.Reset();
        EXPECT_TRUE( stop.IsStopped() );
    }
}

TEST_F( ServiceSignalsTest, SignalledStopIsLogged ) {
    CapturedLog log;
    {
        UnixServiceSignals signals( m_model, m_stop );
        signals.LogOnStopRequest();
        ASSERT_EQ( 0, kill( getpid(), SIGTERM ) );
        m_stop.Wait();
    }
    auto const statements = log.Statements();
    int found = 0;
    for ( auto const& statement : statements ) {
        if ( statement.text == "Received service stop request\n" ) {
            ++found;
            EXPECT_EQ( 0u, statement.level );
        }
    }
    EXPECT_EQ( 1, found ) << log.AllText();
}

TEST_F( ServiceSignalsTest, StopRequestedByCodeIsNotLogged ) {
    CapturedLog log;
    {
        UnixServiceSignals signals( m_model, m_stop );
        signals.LogOnStopRequest();
        m_stop.RequestStop();
    }
    EXPECT_TRUE( m_stop.IsStopped() );
    EXPECT_FALSE( log.Contains( "Received service stop request" ) ) << log.AllText();

    // A stop signal that arrived while no instance served it is not taken for the next stop.
    ASSERT_EQ( 0, raise( SIGHUP ) );
    StopEvent next;
    {
        UnixServiceSignals signals( m_model, next );
        signals.LogOnStopRequest();
    }
    EXPECT_FALSE( log.Contains( "Received service stop request" ) ) << log.AllText();
}

TEST_F( ServiceSignalsTest, OneInstanceAndOneLoggingThreadAtATime ) {
    Assertions::SilenceAssertionFailure( true );
    {
        UnixServiceSignals signals( m_model, m_stop );
        StopEvent other;
        EXPECT_ASSERTION_FAILURE( UnixServiceSignals( m_model, other ),
                                  "g_mainStopper == nullptr" );
        signals.LogOnStopRequest();
        EXPECT_ASSERTION_FAILURE( signals.LogOnStopRequest(), "m_thread.Get() == nullptr" );
    }
    Assertions::SilenceAssertionFailure( false );
    StopEvent later;
    UnixServiceSignals again( m_model, later );
    EXPECT_FALSE( later.IsStopped() );
}

TEST_F( ServiceSignalsTest, BrokenPipeFailsTheWriteInsteadOfEndingTheProcess ) {
    UnixServiceSignals signals( m_model, m_stop );
    auto pipe = Posix::CreatePipe();
    pipe->CloseRead();
    char const byte = 'x';
    EXPECT_EQ( -1, write( pipe->WriteFd(), &byte, 1 ) );
    EXPECT_EQ( EPIPE, errno );
    EXPECT_FALSE( m_stop.IsStopped() );
}

}  // namespace
