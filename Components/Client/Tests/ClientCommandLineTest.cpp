// ClientCommandLineTest.cpp - the agent's command line over a service that records its calls.

#include "Client/ClientCommandLine.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/SenderService.h"
#include "Config/MockAppConfig.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Runtime/StopEvent.h"

namespace {

// Records which operation ran; each returns its own exit code so the dispatch shows.
class RecordingService : public SenderService {
public:
    explicit RecordingService( StopEvent& stopEvent ) : SenderService( stopEvent ) {}

    int RunChild() override { return Record( "child", 11 ); }

    int RunScriptChild() override { return Record( "script child", 12 ); }

    int RunMonitor() override { return Record( "monitor", 13 ); }

    int RunQuarantine( std::string const& command, unsigned int sensorId ) override {
        return Record( "quarantine " + command + " " + std::to_string( sensorId ), 14 );
    }

    int RunScript( std::string const& engine, std::string const& file ) override {
        return Record( "script <" + engine + "> " + file, 2 );
    }

    void RefreshConfiguration( StopEvent& ) override {}

    AppConfig& GetAppConfig() override { return m_config; }

    int CallVexilLegacyMonitor() override { return 1; }

    std::int32_t GetMonitorMode() override { return 0; }

    std::string GetConfigFolderPath() override { return m_configFolder; }

    NetworkConfig* GetNetworkConfigPtr() override { return nullptr; }

    bool IsLaunchedFromSameSenderProcess() override { return m_launchedBySelf; }

    std::vector<std::string> m_calls;
    MockAppConfig m_config;
    bool m_launchedBySelf = true;

private:
    int Record( std::string call, int code ) {
        m_calls.push_back( std::move( call ) );
        return code;
    }
};

std::string const CLIENT_USAGE =
    "Usage: KorvelClient [options] <command> [<args>]\n"
    "\n"
    "General Options:\n"
    "  -h [ --help ]         Print this help message\n"
    "  -v [ --version ]      Print the client version\n"
    "  --verbose             Verbose output\n"
    "\n"
    "Internal Korvel Options - DO NOT USE:\n"
    "  -a                    Run as sensor evaluator process\n"
    "  -d                    Run without daemonizing\n"
    "\n"
    "Commands:\n"
    "  config          Manage client configuration\n"
    "  quarantine      Manage sensor quarantine\n"
    "\n"
    "For help on a specific command run `KorvelClient COMMAND -h`\n";

std::string const QUARANTINE_USAGE =
    "Usage: KorvelClient quarantine <command> [arg]\n"
    "\n"
    "Commands:\n"
    "  KorvelClient quarantine list         List quarantined sensors\n"
    "  KorvelClient quarantine clear        Remove all sensors from quarantine\n"
    "  KorvelClient quarantine remove <id>  Remove sensor from quarantine\n"
    "  KorvelClient quarantine add <id>     Add sensor to quarantine\n";

std::string const RUNSCRIPT_USAGE =
    "Usage: KorvelClient runscript engine filename\n"
    "\n"
    "Engines:\n"
    "  InternalActiveScriptHost:VBScript \n"
    "  ExternalVBScript \n"
    "  InternalPython \n"
    "  Powershell \n"
    "  Multi \n";

class ClientCommandLineTest : public testing::Test {
protected:
    ~ClientCommandLineTest() override { SetLogOutput( m_savedOutput ); }

    int Run( std::vector<std::string> words ) {
        m_service.m_calls.clear();
        m_out.str( "" );
        m_err.str( "" );
        words.insert( words.begin(), "KorvelClient" );
        std::vector<char*> argv;
        for ( auto& word : words ) {
            argv.push_back( word.data() );
        }
        argv.push_back( nullptr );
        return ProcessClientCommandLine( static_cast<int>( words.size() ), argv.data(), m_service,
                                         m_out, m_err );
    }

    LogOutput* m_savedOutput = GetLogOutput();
    StopEvent m_stopEvent;
    RecordingService m_service{ m_stopEvent };
    std::ostringstream m_out;
    std::ostringstream m_err;
};

TEST_F( ClientCommandLineTest, RolesCommandsAndTheirTexts ) {
    std::string const version = ExecutableInfo::GetExeVersion() + "\n";

    struct {
        std::vector<std::string> words;
        int code;
        std::string call;
        std::string out;
        std::string err;
    } const cases[] = {
        { {}, 1, "", CLIENT_USAGE, "No command or options specified\n" },
        { { "-h" }, 0, "", CLIENT_USAGE, "" },
        { { "-v" }, 0, "", version, "" },
        { { "-c" }, 11, "child", "", "" },
        { { "-a" }, 12, "script child", "", "" },
        { { "--run-monitor" }, 13, "monitor", "", "" },
        { { "-h", "-c" }, 0, "", CLIENT_USAGE, "" },
        { { "-v", "-m" }, 0, "", version, "" },
        // A command wins over the switches.
        { { "-c", "quarantine", "list" }, 14, "quarantine list 0", "", "" },
        { { "bogus" }, 1, "", CLIENT_USAGE, "Unknown command 'bogus'\n" },
        { { "Config" }, 1, "", CLIENT_USAGE, "Unknown command 'Config'\n" },
        // The foreground switch is only that when it stands alone.
        { { "-d", "-c" },
          1,
          "",
          CLIENT_USAGE,
          "Error parsing command line arguments: unrecognised option '-d'\n" },
        { { "config", "--action", "get" },
          1,
          "",
          CLIENT_USAGE,
          "Error parsing command line arguments: unrecognised option '--action'\n" },

        { { "quarantine" }, 1, "", QUARANTINE_USAGE, "Missing quarantine command\n" },
        { { "quarantine", "-h" }, 0, "", QUARANTINE_USAGE, "" },
        { { "quarantine", "list", "-h" }, 14, "quarantine list 0", "", "" },
        { { "quarantine", "clear" }, 14, "quarantine clear 0", "", "" },
        { { "quarantine", "add", "42" }, 14, "quarantine add 42", "", "" },
        { { "quarantine", "remove", "4294967295" }, 14, "quarantine remove 4294967295", "", "" },
        { { "quarantine", "list", "1" }, 1, "", "", "Too many arguments\n" },
        { { "quarantine", "add", "1", "2" }, 1, "", "", "Too many arguments\n" },
        { { "quarantine", "remove" }, 1, "", "", "Missing sensor id argument\n" },
        { { "quarantine", "add", "abc" }, 1, "", "", "Invalid sensor id 'abc'\n" },
        { { "quarantine", "add", "4294967296" }, 1, "", "", "Invalid sensor id '4294967296'\n" },
        { { "quarantine", "List" },
          1,
          "",
          QUARANTINE_USAGE,
          "Unknown quarantine command 'List'\n" },

        { { "runscript", "InternalPython", "a.py" }, 2, "script <InternalPython> a.py", "", "" },
        { { "runscript", "-h", "", "a.sh" }, 2, "script <> a.sh", "", "" },
        { { "runscript", "a.py" }, 1, "", "", "Missing runscript engine and file name\n" },
        { { "runscript", "-h" }, 0, "", RUNSCRIPT_USAGE, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::PrintToString( c.words ) );
        EXPECT_EQ( c.code, Run( c.words ) );
        EXPECT_EQ( c.call.empty() ? std::vector<std::string>{} : std::vector{ c.call },
                   m_service.m_calls );
        EXPECT_EQ( c.out, m_out.str() );
        EXPECT_EQ( c.err, m_err.str() );
    }
}

TEST_F( ClientCommandLineTest, RunscriptOnlyForTheAgentsOwnProcesses ) {
    m_service.m_launchedBySelf = false;
    for ( auto const& words : std::vector<std::vector<std::string>>{
              { "runscript", "InternalPython", "a.py" }, { "-h", "runscript" } } ) {
        SCOPED_TRACE( testing::PrintToString( words ) );
        EXPECT_EQ( 2, Run( words ) );
        EXPECT_EQ( "runscript not available except when launched from KorvelClient\n",
                   m_err.str() );
        EXPECT_TRUE( m_service.m_calls.empty() );
    }
}

TEST_F( ClientCommandLineTest, ConfigCommand ) {
    EXPECT_EQ( 0, Run( { "config", "set", "K", "v1" } ) );
    EXPECT_EQ( "v1", m_service.m_config.GetStringOr( "K", "" ) );
    EXPECT_EQ( 0, Run( { "-v", "config", "get", "K" } ) );
    EXPECT_NE( std::string::npos, m_out.str().find( "v1" ) );
    EXPECT_EQ( std::string::npos, m_out.str().find( ExecutableInfo::GetExeVersion() ) );

    EXPECT_EQ( 0, Run( { "config", "-h" } ) );
    EXPECT_NE( std::string::npos, m_out.str().find( "KorvelClient" ) );

    EXPECT_EQ( 1, Run( { "config", "set", "K", "v", "extra" } ) );
    EXPECT_EQ(
        "Invalid command line arguments: too many positional options have been specified on the "
        "command line\n\n",
        m_err.str() );
    EXPECT_NE( std::string::npos, m_out.str().find( "--action" ) );
}

TEST_F( ClientCommandLineTest, LogOutputSwitchedOffForCommandsUnlessVerbose ) {
    struct {
        std::vector<std::string> words;
        bool disabled;
    } const cases[] = {
        { { "-c" }, false },  // a role sets up its own logging
        { { "--verbose", "quarantine", "list" }, false },
        { { "quarantine", "list" }, true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::PrintToString( c.words ) );
        SetLogOutput( nullptr );
        Run( c.words );
        EXPECT_EQ( c.disabled, IsLogOutputDisabled() );
    }
}

}  // namespace
