// ChildProcessWaitThreadTest.cpp - the thread that reaps children for waiting callers.

#include "Runtime/Posix/ChildProcessWaitThread.h"

#include <errno.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "Runtime/Clock.h"
#include "Runtime/Posix/ForkExec.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

// A request for a child that never ends.
class RunningChildRequest : public UnixChildProcessWaitRequest {
public:
    using UnixChildProcessWaitRequest::UnixChildProcessWaitRequest;

    int Wait4( int, int*, int, rusage* ) override { return 0; }
};

int StartCat( int stdinFd ) {
    Unix::ExecArgs args( { "/bin/cat" }, {}, Unix::ExecArgs::GetCurrentProcessEnvironment() );
    int stdio[3] = { stdinFd, -1, -1 };
    return Unix::ForkExec( args.Arguments()[0], args.Arguments(), args.Environment(), nullptr,
                           stdio, Range<int const*>(), false );
}

class ChildProcessWaitThreadTest : public testing::Test {
protected:
    Posix::ThreadModel m_model;
    CStandardClock m_clock;
    MonotonicTime const m_now{ 100.0 };
};

TEST_F( ChildProcessWaitThreadTest, UpdateCompletesOnDeadlineOrStopAndOtherwiseNarrowsThePoll ) {
    StopEvent stop;
    StopEvent stopped;
    stopped.RequestStop();
    RunningChildRequest past( m_model, 1234, m_now - 1.0, OptionalRef<StopEvent const>() );
    RunningChildRequest stoppedAndPast( m_model, 1234, m_now - 1.0, stopped );
    RunningChildRequest in5( m_model, 1234, m_now + 5.0, stop );
    RunningChildRequest in2( m_model, 1234, m_now + 2.0, stop );

    int timeout = -1;
    std::vector<pollfd> set;
    EXPECT_EQ( UnixChildProcessWaitRequest::TimedOut, past.Update( m_now, timeout, set ) );
    // The stop event wins over an expired deadline.
    EXPECT_EQ( UnixChildProcessWaitRequest::Stopped, stoppedAndPast.Update( m_now, timeout, set ) );
    EXPECT_EQ( -1, timeout );
    EXPECT_TRUE( set.empty() );

    EXPECT_EQ( UnixChildProcessWaitRequest::Pending, in5.Update( m_now, timeout, set ) );
    EXPECT_EQ( 5000, timeout );
    EXPECT_EQ( UnixChildProcessWaitRequest::Pending, in2.Update( m_now, timeout, set ) );
    EXPECT_EQ( 2000, timeout );
    // The shared stop event's pipe is polled once.
    ASSERT_EQ( 1u, set.size() );
    EXPECT_EQ( stop.ReadFd(), set[0].fd );
    EXPECT_EQ( POLLIN, set[0].events );
    // The Poll style starts from 100 ms, which a farther deadline does not lengthen.
    int pollStyle = 100;
    in5.Update( m_now, pollStyle, set );
    EXPECT_EQ( 100, pollStyle );

    EXPECT_FALSE( past.Wait().Exists() );
    EXPECT_FALSE( stoppedAndPast.Wait().Exists() );
}

// Finished requests leave the list in the pass that finishes them; the others stay to the next.
TEST_F( ChildProcessWaitThreadTest, MixedRequestsEachCompleteOnTheirOwnCondition ) {
    UnixChildProcessWaitThread thread( m_clock, m_model, UnixChildProcessWaitThread::Signal );
    StopEvent stop;
    MonotonicTime const now = m_clock.NowMonotonic();
    std::vector<std::shared_ptr<UnixChildProcessWaitRequest>> requests = {
        std::make_shared<RunningChildRequest>( m_model, 1, now + 1e6, stop ),
        std::make_shared<RunningChildRequest>( m_model, 2, now - 1.0,
                                               OptionalRef<StopEvent const>() ),
        std::make_shared<RunningChildRequest>( m_model, 3, now + 1e6, stop ),
        std::make_shared<RunningChildRequest>( m_model, 4, now - 1.0,
                                               OptionalRef<StopEvent const>() ),
    };
    for ( auto const& request : requests ) {
        thread.AddPending( request );
    }
    EXPECT_FALSE( requests[1]->Wait().Exists() );
    EXPECT_FALSE( requests[3]->Wait().Exists() );
    stop.RequestStop();
    EXPECT_FALSE( requests[0]->Wait().Exists() );
    EXPECT_FALSE( requests[2]->Wait().Exists() );
}

TEST_F( ChildProcessWaitThreadTest, ANonChildFailsWithECHILD ) {
    UnixChildProcessWaitThread thread( m_clock, m_model, UnixChildProcessWaitThread::Poll );
    auto request = std::make_shared<UnixChildProcessWaitRequest>(
        m_model, 1, m_clock.NowMonotonic() + 60.0, OptionalRef<StopEvent const>() );
    thread.AddPending( request );
    try {
        request->Wait();
        FAIL();
    } catch ( ErrnoException const& e ) {
        EXPECT_STREQ( "Failed to wait for child process 1: ECHILD: No child processes", e.what() );
        EXPECT_EQ( ECHILD, e.ErrorNumber() );
    }
}

// With no deadline near and no poll period, only SIGCHLD can end the thread's sleep.
TEST_F( ChildProcessWaitThreadTest, SigChldWakesTheThreadWhenAChildExits ) {
    GlobalUnixChildProcessWaitThread thread( m_clock, m_model, UnixChildProcessWaitThread::Signal );
    EXPECT_EQ( &thread, &GlobalUnixChildProcessWaitThread::Get() );
    auto input = Posix::CreatePipe();
    int const pid = StartCat( input->ReadFd() );
    input->CloseRead();
    auto request = std::make_shared<UnixChildProcessWaitRequest>(
        m_model, pid, m_clock.NowMonotonic() + 1e6, OptionalRef<StopEvent const>() );
    thread.AddPending( request );
    input->CloseWrite();
    auto const result = request->Wait();
    ASSERT_TRUE( result.Exists() );
    EXPECT_TRUE( WIFEXITED( result.Get().first ) );
    EXPECT_EQ( 0, WEXITSTATUS( result.Get().first ) );
}

TEST_F( ChildProcessWaitThreadTest, AStopEventWakesTheThread ) {
    UnixChildProcessWaitThread thread( m_clock, m_model, UnixChildProcessWaitThread::Signal );
    auto input = Posix::CreatePipe();
    int const pid = StartCat( input->ReadFd() );
    input->CloseRead();
    StopEvent stop;
    auto request = std::make_shared<UnixChildProcessWaitRequest>(
        m_model, pid, m_clock.NowMonotonic() + 1e6, stop );
    thread.AddPending( request );
    std::thread stopper( [&] { stop.RequestStop(); } );
    EXPECT_FALSE( request->Wait().Exists() );
    stopper.join();

    input->CloseWrite();
    int status = 0;
    int reaped;
    while ( ( reaped = waitpid( pid, &status, 0 ) ) == -1 && errno == EINTR ) {
    }
    EXPECT_EQ( pid, reaped );
}

TEST_F( ChildProcessWaitThreadTest, OnlyOneGlobalInstance ) {
    CapturedLog log;
    Assertions::SilenceAssertionFailure( true );
    EXPECT_ASSERTION_FAILURE( GlobalUnixChildProcessWaitThread::Get(), "waiter != nullptr" );
    GlobalUnixChildProcessWaitThread first( m_clock, m_model, UnixChildProcessWaitThread::Poll );
    EXPECT_ASSERTION_FAILURE( GlobalUnixChildProcessWaitThread second(
                                  m_clock, m_model, UnixChildProcessWaitThread::Poll ),
                              "firstInstance" );
    EXPECT_EQ( &first, &GlobalUnixChildProcessWaitThread::Get() );
    Assertions::SilenceAssertionFailure( false );
}

}  // namespace
