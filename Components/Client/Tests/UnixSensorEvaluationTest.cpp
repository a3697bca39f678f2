// UnixSensorEvaluationTest.cpp - shell sensors run by dash in their own process groups, with
// their files, time-outs, output transcoding and the safety checks on the script folder.

#include "Client/Sensors/Posix/UnixSensorEvaluation.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Tests/SensorTestSupport.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

using namespace SensorTest;
using Status = SensorEvaluationResult::ResultStatusType;

namespace {

class UnixSensorEvaluationTest : public SensorFolderTest {
protected:
    UnixSensorEvaluationTest() { environment.SetComputerID( 4242 ); }

    SensorEvaluationResult Run( std::string const& query, std::uint32_t type = 7 ) {
        SensorEvaluationData sensor( "S", query, false, false, false, false, TimeDifference( 60 ),
                                     type, 1, 0, 0, 123 );
        return evaluator.DoEvaluateSensor( sensor, 0, SensorEvaluationMode::Normal );
    }

    std::size_t FilesInVB() const {
        std::size_t count = 0;
        for ( auto const& entry : boost::filesystem::directory_iterator( vbFolder ) ) {
            (void)entry;
            ++count;
        }
        return count;
    }

    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
    SensorDatabase database{ ":memory:" };
    SensorEnvironment environment{ threadModel };
    std::string vbFolder = PathOf( "VB" );
    UnixSensorEvaluationInterface evaluator{
        model, threadModel, clock, {}, database, "", vbFolder, stop, false, 5, false, environment };
};

bool ProcessGone( pid_t pid ) {
    // The orphan is reaped by init after its group is killed; wait for that, not for a time.
    for ( int i = 0; i < 500; ++i ) {
        std::ifstream stat( "/proc/" + std::to_string( pid ) + "/stat" );
        std::string pidText, name, state;
        if ( !( stat >> pidText >> name >> state ) || state == "Z" ) {
            return true;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    return false;
}

}  // namespace

TEST_F( UnixSensorEvaluationTest, WhatIsNotAShellScript ) {
    struct Case {
        std::string query;
        std::uint32_t type;
        Status status;
        std::string error;
        std::vector<std::string> strings;
    } const cases[] = {
        { "echo 1", 4, Status::Failure, "Unknown sensor type", {} },
        { "#KORVEL__BEGIN_PLATFORM WINDOWS\necho 1\n#KORVEL__END_PLATFORM",
          7,
          Status::Ok,
          "",
          { "KRV-Error: No Sensor Definition for this Platform" } },
        { "#KORVEL__EXEC_COMMAND <InternalPython>\nprint 1",
          6,
          Status::Failure,
          "Python is disabled",
          {} },
        { "#KORVEL__EXEC_COMMAND <InternalBashScriptHost>\necho 1", 7, Status::Ok, "", {} },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.query );
        SensorEvaluationResult const result = Run( c.query, c.type );
        EXPECT_EQ( c.status, result.ResultStatus() );
        EXPECT_EQ( c.error, result.ErrorMessage() );
        EXPECT_EQ( c.strings, result.Strings() );
    }
    EXPECT_EQ( 0u, FilesInVB() );
}

TEST_F( UnixSensorEvaluationTest, ShellScriptOutputBecomesValues ) {
    SensorEvaluationResult const result =
        Run( "echo \"$0\"\necho id=$KORVEL_COMPUTER_ID\necho \"wd=$EVALUATION_WORKING_DIRECTORY\"\n"
             "pwd\nexit 3" );
    ASSERT_EQ( Status::Ok, result.ResultStatus() ) << result.ErrorMessage();
    EXPECT_EQ(
        ( std::vector<std::string>{ "[filepath].sh", "id=4242", "wd=" + Folder(), Folder() } ),
        result.Strings() );
    EXPECT_EQ( 0u, FilesInVB() );

    SensorEvaluationResult const sub =
        Run( "#KORVEL__BEGIN_SUBFILE lib\necho from-sub \"$0\"\n#KORVEL__END_SUBFILE\n"
             "#KORVEL__EXEC_SUBFILE lib" );
    EXPECT_EQ( ( std::vector<std::string>{ "from-sub [filepath]lib" } ), sub.Strings() );
    EXPECT_EQ( 0u, FilesInVB() );
}

// A plain script is started as "/bin/sh <file>", which is what the shell does for it after the
// system declines the file; a file the system runs itself keeps its interpreter.
TEST_F( UnixSensorEvaluationTest, AnInterpreterLineIsStillHonoured ) {
    EXPECT_EQ( ( std::vector<std::string>{ "#!/bin/cat", "echo not run" } ),
               Run( "#!/bin/cat\necho not run" ).Strings() );
    EXPECT_EQ( ( std::vector<std::string>{ "[filepath].sh" } ), Run( "echo \"$0\"" ).Strings() );
    EXPECT_EQ( 0u, FilesInVB() );
}

TEST_F( UnixSensorEvaluationTest, TimeOutKillsTheWholeGroup ) {
    std::string const pidFile = PathOf( "pid" );
    SensorEvaluationResult const result = Run( "#KORVEL__TIMEOUT_MS 300\nsleep 30 &\necho $! > " +
                                               pidFile + "\nsleep 30\necho late" );
    EXPECT_EQ( Status::Timeout, result.ResultStatus() );
    EXPECT_EQ( 0u, FilesInVB() );
    pid_t pid = 0;
    std::ifstream( pidFile ) >> pid;
    ASSERT_NE( 0, pid );
    EXPECT_TRUE( ProcessGone( pid ) );
}

TEST_F( UnixSensorEvaluationTest, NonAsciiOutputIsTranscodedWhole ) {
    // The test's environment names no locale, so the character map is ASCII: each other byte
    // becomes one U+FFFD and every line after it is kept.
    SensorEvaluationResult const result =
        Run( "#KORVEL__SET_TRANSCODE_FLAG 1\nprintf 'caf\\351 ok\\nnext\\n'" );
    ASSERT_EQ( Status::Ok, result.ResultStatus() ) << result.ErrorMessage();
    EXPECT_EQ( ( std::vector<std::string>{ "caf\xEF\xBF\xBD ok", "next" } ), result.Strings() );
    // Without the flag the bytes pass unchanged.
    EXPECT_EQ( ( std::vector<std::string>{ "caf\xE9" } ), Run( "printf 'caf\\351'" ).Strings() );

    EXPECT_EQ( "caf\xC3\xA9 \xC3\x89", TranscodeToUTF8( "caf\xE9 \xC9", "ISO-8859-1" ) );
    EXPECT_EQ(
        "a\xEF\xBF\xBD"
        "b\xC3\xA9",
        TranscodeToUTF8( "a\xFF"
                         "b\xC3\xA9",
                         "UTF-8" ) );
    EXPECT_EQ( "x\xEF\xBF\xBD", TranscodeToUTF8( "x\xC3", "UTF-8" ) );  // cut at the end
    EXPECT_THROW( TranscodeToUTF8( "x", "NO-SUCH-MAP" ), ErrnoException );
}

TEST_F( UnixSensorEvaluationTest, UnsafeFoldersAndSubfileNamesAreRefused ) {
    CapturedLog log;
    SensorEvaluationResult const escape =
        Run( "#KORVEL__BEGIN_SUBFILE ../x\necho\n#KORVEL__END_SUBFILE\necho 1" );
    EXPECT_EQ( Status::Failure, escape.ResultStatus() );
    EXPECT_EQ( "Invalid sub-file name: ../x", escape.ErrorMessage() );
    EXPECT_FALSE( boost::filesystem::exists( PathOf( "x" ) ) );
    EXPECT_TRUE( log.Contains( "EvaluateUnixQuery threw exception: Invalid sub-file name: ../x" ) );
    EXPECT_EQ( Status::Failure, Run( "#KORVEL__EXEC_SUBFILE a/b\necho" ).ResultStatus() );

    ASSERT_EQ( 0, chmod( vbFolder.c_str(), 0777 ) );
    SensorEvaluationResult const open = Run( "echo 1" );
    EXPECT_EQ( Status::Failure, open.ResultStatus() );
    EXPECT_EQ( "The script folder is writable by group or others", open.ErrorMessage() );
    EXPECT_EQ( 0u, FilesInVB() );

    // A link planted where the output goes is replaced, not followed.
    ASSERT_EQ( 0, chmod( vbFolder.c_str(), 0700 ) );
    std::string const prefix = MakeSensorFilePrefix( vbFolder, "123" );
    ASSERT_EQ( 0, symlink( PathOf( "target" ).c_str(), ( prefix + ".sh.out" ).c_str() ) );
    EXPECT_EQ( ( std::vector<std::string>{ "1" } ), Run( "echo 1" ).Strings() );
    EXPECT_FALSE( boost::filesystem::exists( PathOf( "target" ) ) );
}

// The script engines come later; this one records what it is handed.
class RecordingPython : public PythonSensorRunner {
public:
    SensorEvaluationResult Run( std::string const& body,
                                bool transcodeFlag,
                                TimeDifference timeout,
                                std::uint32_t superHash,
                                std::uint32_t,
                                SensorEvaluationMode ) override {
        seen = body + "|" + std::to_string( transcodeFlag ) + "|" +
               std::to_string( timeout.Seconds() ) + "|" + std::to_string( superHash );
        return SensorEvaluationResult::Ok( { "py" }, {} );
    }

    std::string seen;
};

TEST_F( UnixSensorEvaluationTest, PythonScriptsGoToTheEngine ) {
    RecordingPython python;
    UnixSensorEvaluationInterface withPython{ model,    threadModel, clock,    python,
                                              database, "",          vbFolder, stop,
                                              true,     5,           false,    environment };
    SensorEvaluationData sensor( "P",
                                 "#KORVEL__EXEC_COMMAND <InternalPython>\n"
                                 "#KORVEL__SET_TRANSCODE_FLAG 1\n#KORVEL__TIMEOUT_MS 2000\nx = 1",
                                 false, false, false, false, 60, 6, 1, 0, 0, 9 );
    SensorEvaluationResult const result =
        withPython.DoEvaluateSensor( sensor, 0, SensorEvaluationMode::Normal );
    EXPECT_EQ( ( std::vector<std::string>{ "py" } ), result.Strings() );
    EXPECT_EQ( "x = 1\n|1|2.000000|" + std::to_string( withPython.GetSuperHashNoTemp() ),
               python.seen );
    EXPECT_EQ( 0u, FilesInVB() );
}

TEST_F( UnixSensorEvaluationTest, LeftoverFilesAreRemovedAtStart ) {
    std::ofstream( vbFolder + "/TempUnix_1_2_.sh" ) << "echo";
    std::ofstream( vbFolder + "/keep" ) << "x";
    std::ofstream( PathOf( "outside" ) ) << "x";
    ASSERT_EQ( 0, symlink( PathOf( "outside" ).c_str(), ( vbFolder + "/TempUnix_link" ).c_str() ) );
    ASSERT_EQ( 0, mkdir( ( vbFolder + "/TempUnix_dir" ).c_str(), 0700 ) );
    RemoveLeftoverSensorFiles( vbFolder );
    EXPECT_EQ( 2u, FilesInVB() );  // keep and the directory
    EXPECT_TRUE( boost::filesystem::exists( vbFolder + "/keep" ) );
    EXPECT_TRUE( boost::filesystem::exists( PathOf( "outside" ) ) );
}

TEST( UnixSensorFileTest, PrefixesAndCommands ) {
    std::string const thread = std::to_string( static_cast<unsigned long>( pthread_self() ) );
    EXPECT_EQ( "/x/VB/TempUnix_" + thread + "_123_", MakeSensorFilePrefix( "/x/VB", "123" ) );
    EXPECT_EQ( "/x/VB/TempUnix_" + thread + "_", MakeSensorFilePrefix( "/x/VB/", "" ) );
    EXPECT_EQ( "TempUnix_" + thread + "_n_", MakeSensorFilePrefix( "", "n" ) );

    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
    CapturedLog log;
    EXPECT_THROW( UnixRunCommand( model, "/bin/sleep 30", 0.2, stop, "/dev/null" ),
                  ProcessTimedOut );
    EXPECT_TRUE( log.Contains( "Command timed out: /bin/sleep 30" ) );
    EXPECT_NO_THROW( UnixRunCommand( model, "/bin/true", 30, stop, "/dev/null" ) );
}
