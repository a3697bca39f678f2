// ScriptChildRoleTest.cpp - the script child's command line, settings, start-up failures and a
// request served over real inherited pipes.

#include "Client/ScriptChildRole.h"

#include <unistd.h>

#include <cstdlib>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Runtime/ChildProcess.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

// Records the calls; Serve echoes one request in upper case when asked to.
class FakeEngine : public ScriptChildEngine {
public:
    void InitializePython( std::string const& executableFolder,
                           std::string const& pythonFolder ) override {
        calls.push_back( "python " + executableFolder + " " + pythonFolder );
        if ( pythonFails ) {
            throw PythonUnavailable( "no engine" );
        }
    }

    void TerminatePython() override { calls.push_back( "terminate" ); }

    void OpenSensorDatabase( std::string const& path ) override {
        calls.push_back( "database " + path );
    }

    void Serve( ChildProcessSource& requests,
                ChildProcessSink& responses,
                ScriptChildSettings const& settings ) override {
        calls.push_back( "serve " + std::to_string( settings.maxSensorCallDepth ) );
        if ( serveThrowsStop ) {
            throw StopException();
        }
        StopEvent stop;
        unsigned char buffer[64];
        std::size_t const n =
            requests.ReadSome( Range<unsigned char*>( buffer, buffer + sizeof buffer ), 5.0, stop );
        for ( std::size_t i = 0; i < n; ++i ) {
            buffer[i] = static_cast<unsigned char>( std::toupper( buffer[i] ) );
        }
        responses.Write( Range<unsigned char const*>( buffer, buffer + n ), 5.0, stop );
    }

    bool pythonFails = false;
    bool serveThrowsStop = false;
    std::vector<std::string> calls;
};

struct ScriptChildRoleTest : ::testing::Test {
    ScriptChildRoleTest() : previousFolder( fs::current_path() ) {
        fs::create_directories( folder );
        settings.SetString( "Path", folder.string() + "/config" );
        ::unsetenv( SCRIPT_CHILD_PIPE_IN_VARIABLE );
        ::unsetenv( SCRIPT_CHILD_PIPE_OUT_VARIABLE );
    }

    ~ScriptChildRoleTest() override {
        ::unsetenv( SCRIPT_CHILD_PIPE_IN_VARIABLE );
        ::unsetenv( SCRIPT_CHILD_PIPE_OUT_VARIABLE );
        fs::current_path( previousFolder );
        boost::system::error_code error;
        fs::remove_all( folder, error );
    }

    int Run() {
        return RunScriptChildRole( settings, "/opt/x", model, engine,
                                   [this]( std::string const& logs, bool disabled ) {
                                       logsFolder = logs;
                                       loggingDisabled = disabled;
                                   } );
    }

    fs::path previousFolder;
    fs::path folder = fs::temp_directory_path() / fs::unique_path( "scriptchild-%%%%-%%%%" );
    MockAppConfig settings;
    CStandardClock clock;
    Posix::ThreadModel threadModel;
    Unix::ChildProcessModel model{ clock, threadModel };
    FakeEngine engine;
    std::string logsFolder;
    bool loggingDisabled = false;
};

}  // namespace

TEST( ScriptChildCommandTest, QuotedExecutableThenTheSwitch ) {
    EXPECT_EQ( GetScriptChildCommand( "/opt/x/agent" ), "\"/opt/x/agent\" -a" );
    EXPECT_EQ( GetScriptChildCommand( "/opt/my agent/agent" ), "\"/opt/my agent/agent\" -a" );
}

TEST( ScriptChildCommandTest, SettingsFollowTheConfigurationFolderAndBounds ) {
    MockAppConfig settings;
    ScriptChildSettings read = ReadScriptChildSettings( settings, "/opt/x" );
    EXPECT_EQ( read.configFolder, "/opt/x" );
    EXPECT_EQ( read.sensorsFolder, "/opt/x/Sensors" );
    EXPECT_EQ( read.qnaFolder, "/opt/x/QNA" );
    EXPECT_EQ( read.vbFolder, "/opt/x/VB" );
    EXPECT_EQ( read.maxSensorCallDepth, 5u );
    EXPECT_TRUE( read.enablePython );
    settings.SetString( "Path", "/var/agent" );
    settings.SetNumeric( "MaxSensorCallDepth", 500 );
    settings.SetBool( "EnablePython", false );
    settings.SetString( "VBPath", "/vb" );
    read = ReadScriptChildSettings( settings, "/opt/x" );
    EXPECT_EQ( read.sensorsFolder, "/var/agent/Sensors" );
    EXPECT_EQ( read.vbFolder, "/vb" );
    EXPECT_EQ( read.maxSensorCallDepth, 100u );
    EXPECT_FALSE( read.enablePython );
}

TEST_F( ScriptChildRoleTest, StartUpFailuresAreLoggedAndTheChildEndsWithZero ) {
    struct Case {
        char const* name;
        char const* pipeOut;  // null: unset
        bool pythonFails;
        bool serveThrowsStop;
        std::vector<std::string> logged;
    } const cases[] = {
        { "no pipe variables",
          nullptr,
          false,
          false,
          { "ASChild: Caught top level exception: Failed to read pipe enviroment variable "
            "KORVEL_EXTRA_PIPE_OUT: value does not exist" } },
        { "pipe variable not a number",
          "seven",
          true,
          false,
          { "Unable to initialize Python.  no engine.\n",
            "ASChild: Caught top level exception: Failed to read pipe environment variable as an "
            "integer: seven" } },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        CapturedLog log;
        engine = FakeEngine();
        engine.pythonFails = c.pythonFails;
        if ( c.pipeOut != nullptr ) {
            ::setenv( SCRIPT_CHILD_PIPE_OUT_VARIABLE, c.pipeOut, 1 );
        }
        EXPECT_EQ( Run(), 0 );
        std::string const config = folder.string() + "/config";
        EXPECT_EQ( logsFolder, config + "/Logs" );
        EXPECT_EQ( fs::current_path(), fs::canonical( config ) );
        EXPECT_EQ( engine.calls,
                   ( std::vector<std::string>{ "python /opt/x /opt/x/python27",
                                               "database " + config + "/Sensors/sensors.db",
                                               "terminate" } ) );
        std::string const all = log.AllText();
        EXPECT_LT( all.find( "Begin Log (active script child)" ), all.find( "ASChild:" ) );
        EXPECT_LT( all.find( "ASChild:" ), all.find( "End Log (ActiveScriptChild)" ) );
        for ( std::string const& text : c.logged ) {
            EXPECT_TRUE( log.Contains( text ) ) << all;
        }
    }
}

TEST_F( ScriptChildRoleTest, ServesTheMainChildOverTheInheritedPipes ) {
    int requests[2];
    int responses[2];
    ASSERT_EQ( ::pipe( requests ), 0 );
    ASSERT_EQ( ::pipe( responses ), 0 );
    ::setenv( SCRIPT_CHILD_PIPE_IN_VARIABLE, std::to_string( requests[0] ).c_str(), 1 );
    ::setenv( SCRIPT_CHILD_PIPE_OUT_VARIABLE, std::to_string( responses[1] ).c_str(), 1 );
    ASSERT_EQ( ::write( requests[1], "sensor", 6 ), 6 );
    settings.SetNumeric( "MaxSensorCallDepth", 500 );
    EXPECT_EQ( Run(), 0 );
    char answer[16] = {};
    EXPECT_EQ( ::read( responses[0], answer, sizeof answer ), 6 );
    EXPECT_STREQ( answer, "SENSOR" );
    EXPECT_EQ( engine.calls[2], "serve 100" );
    EXPECT_EQ( engine.calls.back(), "terminate" );
    ::close( requests[1] );
    ::close( responses[0] );

    // A stop during the service is logged as such.
    CapturedLog log;
    engine = FakeEngine();
    engine.serveThrowsStop = true;
    ASSERT_EQ( ::pipe( requests ), 0 );
    ASSERT_EQ( ::pipe( responses ), 0 );
    ::setenv( SCRIPT_CHILD_PIPE_IN_VARIABLE, std::to_string( requests[0] ).c_str(), 1 );
    ::setenv( SCRIPT_CHILD_PIPE_OUT_VARIABLE, std::to_string( responses[1] ).c_str(), 1 );
    EXPECT_EQ( Run(), 0 );
    EXPECT_TRUE( log.Contains( "ASChild: Caught top level stop exception" ) );
    EXPECT_EQ( engine.calls.back(), "terminate" );
    ::close( requests[1] );
    ::close( responses[0] );
}
