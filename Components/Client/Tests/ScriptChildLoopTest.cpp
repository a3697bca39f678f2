// ScriptChildLoopTest.cpp - the script child's loop over real pipes, with the parent's side
// played by the channel and the engine by a small stand-in.

#include "Client/Sensors/ScriptChildLoop.h"

#include <stdlib.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/ScriptChild.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Protobuf/ScriptChild.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

using Result = ScriptChildChannel::Result;
using ScriptChildProto::Request;
using ScriptChildProto::Response;

namespace {

// A stand-in engine whose script names what it does.
std::vector<std::string> Evaluate( SensorEvaluationInterface&, ScriptChildPythonRequest const& r ) {
    if ( r.script == "lines" ) {
        return { "one", "two", "three" };
    }
    if ( r.script == "cd" ) {
        EXPECT_EQ( 0, ::chdir( "/" ) );
        return { "moved" };
    }
    if ( r.script == "cwd" ) {
        char buffer[1024];
        return { ::getcwd( buffer, sizeof buffer ) };
    }
    if ( r.script == "add" ) {
        ::setenv( "SCRIPT_CHILD_LOOP_ADDED", "1", 1 );
        return {};
    }
    if ( r.script == "change" ) {
        ::setenv( "SCRIPT_CHILD_LOOP_KEPT", "new", 1 );
        return {};
    }
    if ( r.script == "threads" ) {
        throw ScriptChildMustEnd( "threads left" );
    }
    throw DetailedException( "no such script: " + r.script );
}

class ScriptChildLoopTest : public ::testing::Test {
protected:
    ScriptChildLoopTest() {
        ::setenv( "SCRIPT_CHILD_LOOP_KEPT", "old", 1 );
        auto requests = Posix::CreatePipe();
        auto responses = Posix::CreatePipe();
        childSource = std::make_unique<Unix::ChildProcessSource>( clock, requests->TakeRead() );
        parentSink = std::make_unique<Unix::ChildProcessSink>( clock, requests->TakeWrite() );
        parentSource = std::make_unique<Unix::ChildProcessSource>( clock, responses->TakeRead() );
        childSink = std::make_unique<Unix::ChildProcessSink>( clock, responses->TakeWrite() );
        parent = std::make_unique<ScriptChildChannel>( *parentSource, *parentSink, clock, stop );
        loop = std::async( std::launch::async, [this] {
            RunScriptChild( *childSource, *childSink, evaluator, clock, stop, Evaluate );
            childSink->End();
        } );
    }

    ~ScriptChildLoopTest() override {
        parentSink->End();
        loop.wait();
        ::unsetenv( "SCRIPT_CHILD_LOOP_ADDED" );
        ::unsetenv( "SCRIPT_CHILD_LOOP_KEPT" );
    }

    Response Ask( std::string const& script, std::string const& engine = "Python" ) {
        Request request;
        request.set_sequence( next++ );
        request.set_script( script );
        request.set_engine( engine );
        EXPECT_EQ( Result::Success, parent->SendRequest( request, TimeDifference( 10 ) ) );
        Response response;
        EXPECT_EQ( Result::Success, parent->ReceiveResponse( response, TimeDifference( 10 ) ) );
        EXPECT_EQ( request.sequence(), response.sequence() );
        return response;
    }

    bool LoopEnded() {
        return loop.wait_for( std::chrono::seconds( 10 ) ) == std::future_status::ready;
    }

    CapturedLog log;
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
    SensorDatabase database{ ":memory:" };
    SensorEnvironment environment{ threadModel };
    UnixSensorEvaluationInterface evaluator{
        model, threadModel, clock, {}, database, "", "/tmp", stop, false, 5, false, environment };
    std::unique_ptr<Unix::ChildProcessSource> childSource, parentSource;
    std::unique_ptr<Unix::ChildProcessSink> childSink, parentSink;
    std::unique_ptr<ScriptChildChannel> parent;
    std::future<void> loop;
    std::uint64_t next = 0;
};

TEST_F( ScriptChildLoopTest, AnswersInOrderAndKeepsTheWorkingFolder ) {
    std::string const start = Ask( "cwd" ).text();
    Response lines = Ask( "lines" );
    EXPECT_EQ( Response::DONE_SUCCESS, lines.type() );
    EXPECT_EQ( "one\ntwo\nthree", lines.text() );

    Response unknown = Ask( "lines", "python" );
    EXPECT_EQ( Response::DONE_FAILURE, unknown.type() );
    EXPECT_EQ( "Unknown sensor type: python", unknown.text() );

    Response failed = Ask( "nothing" );
    EXPECT_EQ( Response::DONE_FAILURE, failed.type() );
    EXPECT_EQ( "no such script: nothing", failed.text() );

    EXPECT_EQ( "moved", Ask( "cd" ).text() );
    EXPECT_EQ( start, Ask( "cwd" ).text() );

    parentSink->End();
    ASSERT_TRUE( LoopEnded() );
    EXPECT_TRUE(
        log.Contains( "Sensor child process failed to receive from parent: broken pipe" ) );
}

TEST_F( ScriptChildLoopTest, EnvironmentChangeEndsTheChildAfterItsAnswer ) {
    EXPECT_EQ( Response::DONE_SUCCESS, Ask( "add" ).type() );
    ASSERT_TRUE( LoopEnded() );
    EXPECT_TRUE(
        log.Contains( "Exiting sensor child process because environment changed: "
                      "SCRIPT_CHILD_LOOP_ADDED=1 was added" ) );
}

TEST_F( ScriptChildLoopTest, ChangedVariableIsLoggedOldAndNew ) {
    Ask( "change" );
    ASSERT_TRUE( LoopEnded() );
    EXPECT_TRUE( log.Contains( "SCRIPT_CHILD_LOOP_KEPT=old != SCRIPT_CHILD_LOOP_KEPT=new" ) );
}

TEST_F( ScriptChildLoopTest, LeftoverThreadsFailTheRequestAndEndTheChild ) {
    Response response = Ask( "threads" );
    EXPECT_EQ( Response::DONE_FAILURE, response.type() );
    EXPECT_EQ( "threads left", response.text() );
    ASSERT_TRUE( LoopEnded() );
}

TEST( ScriptChildEnvironmentTest, DifferencesAreDescribedAtTheFirstPosition ) {
    EXPECT_EQ( "", DescribeEnvironmentChange( { "A=1" }, { "A=1" } ) );
    EXPECT_EQ( "A=1 != A=2", DescribeEnvironmentChange( { "A=1", "B=1" }, { "A=2", "C=1" } ) );
    EXPECT_EQ( "B=1 was added", DescribeEnvironmentChange( { "A=1" }, { "A=1", "B=1" } ) );
    EXPECT_EQ( "B=1 was removed", DescribeEnvironmentChange( { "A=1", "B=1" }, { "A=1" } ) );
}

}  // namespace
