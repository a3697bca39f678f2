// ClientCommandsTest.cpp - the runscript frame: containment, wrapping and its exit codes, and the
// script run as a sensor in the foreground.

#include "Client/ClientCommands.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

namespace fs = std::filesystem;

namespace {

class RunScriptCommandTest : public testing::Test {
protected:
    RunScriptCommandTest() {
        std::string pattern = ( fs::temp_directory_path() / "runscript-XXXXXX" ).string();
        m_root = mkdtemp( pattern.data() );
        fs::create_directories( m_root / "client" / "scripts" );
        std::ofstream( m_root / "client" / "scripts" / "a.sh" ) << "echo hi";
        std::ofstream( m_root / "outside.sh" ) << "echo out";
        m_savedFolder = fs::current_path();
    }

    ~RunScriptCommandTest() override {
        fs::current_path( m_savedFolder );
        fs::remove_all( m_root );
    }

    int Run( std::string const& engine, std::string const& file, std::string const& result = "" ) {
        m_out.str( "" );
        m_err.str( "" );
        m_scripts.clear();
        return RunScriptCommand( ( m_root / "client" ).string(), engine, file,
                                 [this, result]( std::string const& wrapped ) {
                                     m_scripts.push_back( wrapped );
                                     if ( result == "throw" ) {
                                         throw std::runtime_error( "evaluator failed" );
                                     }
                                     return result;
                                 },
                                 m_out, m_err );
    }

    fs::path m_root;
    fs::path m_savedFolder;
    std::vector<std::string> m_scripts;
    std::ostringstream m_out;
    std::ostringstream m_err;
};

TEST_F( RunScriptCommandTest, WrapsTheFileAndEvaluatesItOnce ) {
    std::string const file = ( m_root / "client" / "scripts" / "a.sh" ).string();
    EXPECT_EQ( 0, Run( "InternalPython", file ) );
    EXPECT_EQ( std::vector<std::string>{ "#KORVEL__BEGIN_PLATFORM LINUX\n"
                                         "#KORVEL__EXEC_COMMAND <InternalPython>\n"
                                         "echo hi\n"
                                         "#KORVEL__END_PLATFORM LINUX\n" },
               m_scripts );
    EXPECT_EQ( "", m_out.str() + m_err.str() );

    // No engine, no EXEC_COMMAND line; a relative path is taken from the working folder.
    fs::current_path( m_root / "client" );
    EXPECT_EQ( 0, Run( "", "scripts/../scripts/a.sh" ) );
    EXPECT_EQ( std::vector<std::string>{ "#KORVEL__BEGIN_PLATFORM LINUX\n"
                                         "echo hi\n"
                                         "#KORVEL__END_PLATFORM LINUX\n" },
               m_scripts );
}

TEST_F( RunScriptCommandTest, FailuresAndTheirStreams ) {
    std::string const inside = ( m_root / "client" / "scripts" / "a.sh" ).string();
    std::string const outside = ( m_root / "outside.sh" ).string();
    std::string const escaping = ( m_root / "client" / ".." / "outside.sh" ).string();

    struct {
        std::string file;
        std::string result;
        int code;
        std::string out;
        std::string err;
        bool evaluated;
    } const cases[] = {
        // An error the evaluation reports is output, not a failure of the command.
        { inside, "bad script", 0, "Error: bad script\n", "", true },
        { inside, "throw", 2, "", "Error: evaluator failed\n", true },
        { outside, "", 2, "",
          "Error: Script " + outside + " is not enclosed in Korvel Client folder\n", false },
        { escaping, "", 2, "",
          "Error: Script " + escaping + " is not enclosed in Korvel Client folder\n", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.file + " " + c.result );
        EXPECT_EQ( c.code, Run( "InternalPython", c.file, c.result ) );
        EXPECT_EQ( c.out, m_out.str() );
        EXPECT_EQ( c.err, m_err.str() );
        EXPECT_EQ( c.evaluated, !m_scripts.empty() );
    }

    // A file that is missing inside the folder fails as well, with exit code 2.
    EXPECT_EQ( 2, Run( "InternalPython", ( m_root / "client" / "missing.sh" ).string() ) );
    EXPECT_EQ( 0u, m_err.str().find( "Error: " ) );
    EXPECT_TRUE( m_scripts.empty() );
}

// The real evaluation: the script's own process writes to this process's standard output, and an
// error the evaluation reports is "Error: " on out.
TEST_F( RunScriptCommandTest, RunsTheScriptWithItsOutputOnTheTerminal ) {
    std::ofstream( m_root / "client" / "scripts" / "hello.sh" )
        << "echo hello from \"$(basename \"$PWD\")\"\necho second line\n";
    std::ofstream( m_root / "client" / "scripts" / "broken.py" ) << "this is not python(\n";
    // Script files are written to, and the shell runs in, the current folder.
    fs::current_path( m_root / "client" );
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
    CapturedLog log;
    auto const run = [&]( std::string const& engine, std::string const& file ) {
        m_out.str( "" );
        m_err.str( "" );
        testing::internal::CaptureStdout();
        int const code = RunScriptCommand(
            ( m_root / "client" ).string(), engine, ( m_root / "client" / "scripts" / file ).string(),
            [&]( std::string const& wrapped ) {
                return EvaluateScriptInteractively( model, threadModel, clock, stop, nullptr,
                                                    wrapped );
            },
            m_out, m_err );
        return std::make_pair( code, testing::internal::GetCapturedStdout() );
    };

    auto const [code, printed] = run( "", "hello.sh" );
    EXPECT_EQ( 0, code ) << m_err.str();
    EXPECT_NE( std::string::npos, printed.find( "hello from client\n" ) ) << printed;
    EXPECT_NE( std::string::npos, printed.find( "\nsecond line\n" ) ) << printed;
    EXPECT_EQ( "", m_out.str() + m_err.str() );
    // The script's files are gone once it ran.
    for ( auto const& entry : fs::directory_iterator( m_root / "client" ) ) {
        EXPECT_NE( 0u, entry.path().filename().string().rfind( "TempUnix_", 0 ) ) << entry.path();
    }

    auto const [pythonCode, pythonPrinted] = run( "InternalPython", "broken.py" );
    EXPECT_EQ( 0, pythonCode ) << m_err.str();
    EXPECT_EQ( 0u, m_out.str().find( "Error: " ) ) << m_out.str() << pythonPrinted;
    EXPECT_EQ( "", m_err.str() );
}

}  // namespace
