// ScriptChildTest.cpp - the script-child frames and the parent's handling of a real child
// process (a python3 stand-in that can misbehave on request).

#include "Client/Sensors/ScriptChild.h"

#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Client/Sensors/SensorEnvironment.h"
#include "Network/ClientAddress.h"
#include "Network/SocketAddress.h"
#include "Protobuf/ScriptChild.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

using Status = SensorEvaluationResult::ResultStatusType;
using Result = ScriptChildChannel::Result;
using ScriptChildProto::Request;
using ScriptChildProto::Response;

namespace {

class ScriptChildTest : public ::testing::Test {
protected:
    std::unique_ptr<ScriptChild> MakeChild( std::string const& mode ) {
        return std::make_unique<ScriptChild>(
            clock, stop, threadModel, model, environment,
            std::string( "/usr/bin/python3 " ) + SCRIPT_CHILD_HELPER + " " + mode );
    }

    static std::string PidOf( SensorEvaluationResult const& result ) {
        return result.Strings().empty() ? "" : result.Strings()[0];
    }

    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
    SensorEnvironment environment{ threadModel };
};

TEST_F( ScriptChildTest, RequestFieldsReachTheChildAndLinesComeBack ) {
    auto child = MakeChild( "good" );
    SensorEvaluationResult result =
        child->Run( TimeDifference( 432000 ), "line one\nline two", "Python", true, 77 );
    ASSERT_EQ( Status::Ok, result.ResultStatus() ) << result.ErrorMessage();
    std::vector<std::string> const& lines = result.Strings();
    ASSERT_EQ( 8u, lines.size() );
    EXPECT_EQ( "sequence 0", lines[1] );
    EXPECT_EQ( "engine Python", lines[2] );
    EXPECT_EQ( "timeout 432000000", lines[3] );
    EXPECT_EQ( "hash 77", lines[4] );
    EXPECT_EQ( "transcode 1", lines[5] );
    EXPECT_EQ( "line one", lines[6] );
    EXPECT_EQ( "line two", lines[7] );

    // The same child serves the next run with the next sequence.
    SensorEvaluationResult second = child->Run( TimeDifference( 1e12 ), "", "Python", false, 0 );
    ASSERT_EQ( Status::Ok, second.ResultStatus() ) << second.ErrorMessage();
    EXPECT_EQ( PidOf( result ), PidOf( second ) );
    EXPECT_EQ( "sequence 1", second.Strings()[1] );
    EXPECT_EQ( "timeout 4294967295", second.Strings()[3] );
}

TEST_F( ScriptChildTest, TimeoutConversionSaturatesAndRefusesNaN ) {
    EXPECT_EQ( 432000000u, ScriptChildTimeoutMilliseconds( TimeDifference( 432000 ) ) );
    EXPECT_EQ( 0u, ScriptChildTimeoutMilliseconds( TimeDifference( -1 ) ) );
    EXPECT_EQ( 1500u, ScriptChildTimeoutMilliseconds( TimeDifference( 1.5009 ) ) );
    EXPECT_EQ( 4294967295u, ScriptChildTimeoutMilliseconds( TimeDifference( 1e12 ) ) );
    EXPECT_EQ( 4294967295u, ScriptChildTimeoutMilliseconds(
                                TimeDifference( std::numeric_limits<double>::infinity() ) ) );
    EXPECT_ANY_THROW( ScriptChildTimeoutMilliseconds(
        TimeDifference( std::numeric_limits<double>::quiet_NaN() ) ) );
}

TEST_F( ScriptChildTest, ChildIsReplacedAfterMaxRunsAndOnEnvironmentChange ) {
    auto child = MakeChild( "good" );
    child->SetMaxRunsBeforeRespawn( 2 );
    std::string first = PidOf( child->Run( TimeDifference( 30 ), "", "Python", false, 0 ) );
    std::string second = PidOf( child->Run( TimeDifference( 30 ), "", "Python", false, 0 ) );
    std::string third = PidOf( child->Run( TimeDifference( 30 ), "", "Python", false, 0 ) );
    EXPECT_EQ( first, second );
    EXPECT_NE( second, third );

    SocketAddress const address = Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 52311 );
    environment.SetClientAddress( ClientAddress( address, address ) );
    std::string fourth = PidOf( child->Run( TimeDifference( 30 ), "", "Python", false, 0 ) );
    EXPECT_NE( third, fourth );
    EXPECT_FALSE( fourth.empty() );
}

TEST_F( ScriptChildTest, ResponseTypesBecomeResults ) {
    auto child = MakeChild( "good" );

    struct Case {
        std::string script;
        Status status;
        std::string message;
    } const cases[] = {
        { "type 0 still starting", Status::Failure, "still starting" },
        { "type 2 it broke", Status::Failure, "it broke" },
        { "type 3", Status::Timeout, "" },
        { "type 4 no engine", Status::NoEngine, "no engine" },
        { "type 9 odd", Status::Failure, "odd" },
    };

    for ( Case const& c : cases ) {
        SensorEvaluationResult result =
            child->Run( TimeDifference( 30 ), c.script, "Python", false, 0 );
        EXPECT_EQ( c.status, result.ResultStatus() ) << c.script;
        if ( !c.message.empty() ) {
            EXPECT_EQ( c.message, result.ErrorMessage() ) << c.script;
        }
    }
}

TEST_F( ScriptChildTest, FailedSendsEndWithTheLastChannelError ) {
    struct Case {
        std::string mode;
        std::string message;
    } const cases[] = {
        { "wrongsequence", "Failed to send to sensor child process: bad acknowledgement" },
        { "wrongtype", "Failed to send to sensor child process: bad acknowledgement" },
        { "garbage", "Failed to send to sensor child process: failed to parse protobof" },
        { "exit", "Failed to send to sensor child process: broken pipe" },
        { "silent", "Failed to send to sensor child process: timed out" },
    };

    for ( Case const& c : cases ) {
        auto child = MakeChild( c.mode );
        child->SetSendTimeout( 500 );
        child->SetSendAttempts( 3 );
        SensorEvaluationResult result = child->Run( TimeDifference( 30 ), "", "Python", false, 0 );
        EXPECT_EQ( Status::Failure, result.ResultStatus() ) << c.mode;
        EXPECT_EQ( c.message, result.ErrorMessage() ) << c.mode;
    }

    auto none = MakeChild( "good" );
    none->SetSendAttempts( 0 );
    EXPECT_EQ( "Failed to send to sensor child process: no error",
               none->Run( TimeDifference( 30 ), "", "Python", false, 0 ).ErrorMessage() );
}

TEST_F( ScriptChildTest, ChildThatDiedWhileIdleIsReplacedWithinTheRun ) {
    auto child = MakeChild( "good" );
    EXPECT_EQ( Status::Failure,
               child->Run( TimeDifference( 30 ), "exit", "Python", false, 0 ).ResultStatus() );
    SensorEvaluationResult result = child->Run( TimeDifference( 30 ), "", "Python", false, 0 );
    EXPECT_EQ( Status::Ok, result.ResultStatus() ) << result.ErrorMessage();
    EXPECT_EQ( "sequence 1", result.Strings().at( 1 ) );
}

TEST_F( ScriptChildTest, ReceiveFailuresKillTheChild ) {
    auto child = MakeChild( "good" );
    SensorEvaluationResult timedOut =
        child->Run( TimeDifference( 0.3 ), "sleep", "Python", false, 0 );
    EXPECT_EQ( Status::Timeout, timedOut.ResultStatus() );
    EXPECT_GE( timedOut.GetTimes().elapsedTime.Seconds(), 0.25 );

    SensorEvaluationResult gone = child->Run( TimeDifference( 30 ), "exit", "Python", false, 0 );
    EXPECT_EQ( "Failed to receive from sensor child process: broken pipe", gone.ErrorMessage() );

    // A length beyond the bound is refused before anything is read or allocated.
    SensorEvaluationResult huge = child->Run( TimeDifference( 30 ), "huge", "Python", false, 0 );
    EXPECT_EQ( "Failed to receive from sensor child process: frame too large",
               huge.ErrorMessage() );

    SensorEvaluationResult after = child->Run( TimeDifference( 30 ), "", "Python", false, 0 );
    EXPECT_EQ( Status::Ok, after.ResultStatus() ) << after.ErrorMessage();
}

TEST_F( ScriptChildTest, LargeResponsesPassUpToTheBound ) {
    auto child = MakeChild( "good" );
    SensorEvaluationResult result =
        child->Run( TimeDifference( 60 ), "size 4194304", "Python", false, 0 );
    ASSERT_EQ( Status::Ok, result.ResultStatus() ) << result.ErrorMessage();
    EXPECT_EQ( 4194304u, result.Strings().at( 0 ).size() );
}

// Frames over an in-process pipe pair: the first acknowledgement is four zero bytes, and the
// error texts are fixed.
TEST( ScriptChildChannelTest, FramesAndTexts ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    StopEvent stop;
    auto pipe = Posix::CreatePipe();
    Unix::ChildProcessSource source( clock, pipe->TakeRead() );
    Unix::ChildProcessSink sink( clock, pipe->TakeWrite() );
    ScriptChildChannel writer( source, sink, clock, stop );
    Response ack;
    ASSERT_EQ( Result::Success, writer.Write( ack, clock.NowMonotonic() + TimeDifference( 5 ) ) );
    unsigned char bytes[4] = { 1, 1, 1, 1 };
    ASSERT_EQ( Result::Success, writer.ReadBytes( Range<unsigned char*>( bytes, bytes + 4 ),
                                                  clock.NowMonotonic() + TimeDifference( 5 ) ) );
    EXPECT_EQ( 0, bytes[0] | bytes[1] | bytes[2] | bytes[3] );
    EXPECT_EQ( Result::TimedOut,
               writer.Read( ack, clock.NowMonotonic() + TimeDifference( 0.05 ) ) );

    EXPECT_EQ( "no error", ScriptChildChannel::GetErrorMessage( Result::Success ) );
    EXPECT_EQ( "timed out", ScriptChildChannel::GetErrorMessage( Result::TimedOut ) );
    EXPECT_EQ( "broken pipe", ScriptChildChannel::GetErrorMessage( Result::PipeBroken ) );
    EXPECT_EQ( "failed to parse protobof",
               ScriptChildChannel::GetErrorMessage( Result::ParseFailed ) );
    EXPECT_EQ( "bad acknowledgement",
               ScriptChildChannel::GetErrorMessage( Result::BadAcknowledgement ) );
    EXPECT_EQ( "unknown error", ScriptChildChannel::GetErrorMessage( static_cast<Result>( 42 ) ) );
}

}  // namespace
