// ScriptChildProcessTest.cpp - Python sensors answered by a real script child process (the
// agent's "-a" role), including a sensor that leaves a thread behind.

#include <signal.h>

#include <gtest/gtest.h>

#include "Client/Sensors/ScriptChild.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Tests/AgentFolder.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

using Status = SensorEvaluationResult::ResultStatusType;

namespace {

class ScriptChildProcessTest : public ::testing::Test {
protected:
    // As in the agent: a child that ended after its last answer makes the next request's write
    // fail instead of ending this process.
    static void SetUpTestSuite() { Posix::InstallEmptySignalAction( SIGPIPE ); }

    AgentFolder agent;
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
    SensorEnvironment environment{ threadModel };
    ScriptChild child{ clock, stop,        threadModel,
                       model, environment, "\"" + agent.Executable() + "\" -a" };
};

TEST_F( ScriptChildProcessTest, PythonSensorsRunInTheChildAndLeftoverThreadsReplaceIt ) {
    // A child starting under the sanitizers on a loaded machine can take longer than the
    // default second to acknowledge.
    child.SetSendTimeout( 20000 );
    SensorEvaluationResult result = child.Run(
        TimeDifference( 60 ), "import os\nkorvel.result = 'pid %d\\nsecond' % os.getpid()",
        "Python", false, 0 );
    ASSERT_EQ( Status::Ok, result.ResultStatus() ) << result.ErrorMessage();
    ASSERT_EQ( 2u, result.Strings().size() );
    std::string const first = result.Strings()[0];
    EXPECT_EQ( "second", result.Strings()[1] );

    SensorEvaluationResult failed =
        child.Run( TimeDifference( 60 ), "raise RuntimeError('bad sensor')", "Python", false, 0 );
    EXPECT_EQ( Status::Failure, failed.ResultStatus() );
    EXPECT_EQ( "bad sensor", failed.ErrorMessage() );

    std::string const pidScript = "import os\nkorvel.result = 'pid %d' % os.getpid()";
    EXPECT_EQ( first,
               child.Run( TimeDifference( 60 ), pidScript, "Python", false, 0 ).Strings().at( 0 ) );

    // A daemon thread outliving the wait (half the time-out here) fails the sensor and ends that
    // child; the next run gets a fresh one. The other half leaves the answer room on a loaded
    // machine, where test shards run side by side.
    SensorEvaluationResult leftover =
        child.Run( TimeDifference( 4 ),
                   "import threading, time\n"
                   "threading.Thread(target=time.sleep, args=(30,), daemon=True).start()\n"
                   "korvel.result = 'x'",
                   "Python", false, 0 );
    EXPECT_EQ( Status::Failure, leftover.ResultStatus() );
    EXPECT_EQ( "Sensor left Python threads running", leftover.ErrorMessage() );
    SensorEvaluationResult fresh = child.Run( TimeDifference( 60 ), pidScript, "Python", false, 0 );
    ASSERT_EQ( Status::Ok, fresh.ResultStatus() ) << fresh.ErrorMessage();
    EXPECT_NE( first, fresh.Strings().at( 0 ) );
}

}  // namespace
