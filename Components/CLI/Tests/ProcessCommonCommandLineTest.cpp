// ProcessCommonCommandLineTest.cpp - the shared dispatcher over a small command table.

#include "CLI/ProcessCommonCommandLine.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>
#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

namespace po = boost::program_options;

namespace {

// Twenty and twenty-one characters: the last name that is padded and the first that is not.
std::string const NAME_20 = "twentycharactername1";
std::string const NAME_21 = "twentyonecharactersxx";

ProcessCLICommandTable MakeTable( std::vector<std::string>& calls ) {
    ProcessCLICommandTable table;
    ProcessCLICommand echo{
        "Print the file name", "<file>", po::options_description( 80, 40 ), {}, {} };
    echo.options.add_options()( "file", po::value<std::string>(), "The file" )(
        "count", po::value<int>()->default_value( 1 ), "How often" );
    echo.positionalOptions.add( "file", 1 );
    echo.handler = [&calls]( po::variables_map const& general, po::variables_map const& command,
                             AppConfig& config, ThreadModel&, StopEvent&, std::ostream& out,
                             std::ostream& ) {
        calls.push_back( command["file"].as<std::string>() );
        out << command["file"].as<std::string>() << " x" << command["count"].as<int>()
            << ( general["verbose"].as<bool>() ? " verbose" : "" ) << " "
            << config.GetStringOr( "K", "-" ) << "\n";
        return 7;
    };
    table.emplace( "echo", std::move( echo ) );

    ProcessCLICommand fail{ "Always throws", "", {}, {}, {} };
    fail.handler = []( auto const&, auto const&, auto&, auto&, auto&, auto&,
                       auto& ) -> std::int32_t { throw std::runtime_error( "boom" ); };
    table.emplace( "fail", std::move( fail ) );
    table.emplace( "nohandler", ProcessCLICommand{ "Has no handler", "", {}, {}, {} } );
    table.emplace( NAME_20, ProcessCLICommand{ "Twenty", "", {}, {}, {} } );
    table.emplace( NAME_21, ProcessCLICommand{ "Twenty-one", "", {}, {}, {} } );
    return table;
}

std::string ExpectedUsage() {
    std::string const exe = ExecutableInfo::GetFileName();
    return "Usage: " + exe +
           " [options] <command> [<args>]\n"
           "\n"
           "General Options:\n"
           "  -h [ --help ]         Print this help message\n"
           "  -v [ --version ]      Print the version\n"
           "  --verbose             Verbose output\n"
           "\n"
           "Internal Korvel Options - DO NOT USE:\n"
           "  -d                    Run without daemonizing\n"
           "\n"
           "Commands:\n"
           "  config                Manage configuration\n"
           "  echo                  Print the file name\n"
           "  fail                  Always throws\n"
           "  nohandler             Has no handler\n"
           "  twentycharactername1  Twenty\n"
           "  twentyonecharactersxx Twenty-one\n"
           "\n"
           "For help on a specific command run `" +
           exe + " COMMAND -h`\n";
}

std::string const ECHO_USAGE_HEAD = "Usage: " + ExecutableInfo::GetFileName() + " echo <file>\n\n";

class ProcessCommonCommandLineTest : public testing::Test {
protected:
    ProcessCommonCommandLineTest() : m_table( MakeTable( m_calls ) ) {}

    ~ProcessCommonCommandLineTest() override { SetLogOutput( m_savedOutput ); }

    int Run( std::vector<std::string> words ) {
        m_out.str( "" );
        m_err.str( "" );
        words.insert( words.begin(), "prog" );
        std::vector<char*> argv;
        for ( auto& word : words ) {
            argv.push_back( word.data() );
        }
        argv.push_back( nullptr );
        return ProcessCommonCommandLine( static_cast<int>( words.size() ), argv.data(), m_config,
                                         m_threadModel, m_stopEvent, m_out, m_err, m_table );
    }

    LogOutput* m_savedOutput = GetLogOutput();
    std::vector<std::string> m_calls;
    ProcessCLICommandTable m_table;
    MockAppConfig m_config;
    Posix::ThreadModel m_threadModel;
    StopEvent m_stopEvent;
    std::ostringstream m_out;
    std::ostringstream m_err;
};

TEST_F( ProcessCommonCommandLineTest, OutputsAndExitCodes ) {
    std::string const usage = ExpectedUsage();
    std::string const version = ExecutableInfo::GetExeVersion() + "\n";

    struct {
        std::vector<std::string> words;
        int code;
        std::string out;
        std::string err;
    } const cases[] = {
        { {}, 1, usage, "No command or options specified\n" },
        { { "-h" }, 0, usage, "" },
        { { "-v" }, 0, version, "" },
        { { "-h", "-v" }, 0, usage, "" },
        { { "--verbose" }, 1, usage, "No command or options specified\n" },
        { { "bogus", "x" }, 1, usage, "Unknown command 'bogus'\n" },
        // An option written before the command is taken as the command.
        { { "--bogus", "echo" }, 1, usage, "Unknown command '--bogus'\n" },
        { { "--help=yes" },
          1,
          usage,
          "Error parsing command line arguments: option '--help' does not take any arguments\n" },
        { { "echo", "a.txt" }, 7, "a.txt x1 -\n", "" },
        { { "echo", "--count", "3", "a.txt", "--verbose" }, 7, "a.txt x3 verbose -\n", "" },
        { { "fail" }, 1, "", "Error running command fail: boom" },
        { { "nohandler" },
          1,
          "",
          "Error running command nohandler: no handler for command nohandler" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::PrintToString( c.words ) );
        EXPECT_EQ( c.code, Run( c.words ) );
        EXPECT_EQ( c.out, m_out.str() );
        EXPECT_EQ( c.err, m_err.str() );
    }
}

TEST_F( ProcessCommonCommandLineTest, CommandUsageOnHelpAndOnBadArguments ) {
    EXPECT_EQ( 0, Run( { "-h", "echo" } ) );
    EXPECT_EQ( 0, m_out.str().find( ECHO_USAGE_HEAD ) );
    EXPECT_NE( std::string::npos, m_out.str().find( "--count arg (=1)" ) );
    EXPECT_EQ( "", m_err.str() );
    std::string const help = m_out.str();

    EXPECT_EQ( 1, Run( { "echo", "a", "b" } ) );
    EXPECT_EQ( help, m_out.str() );
    EXPECT_EQ(
        "Invalid command line arguments: too many positional options have been specified on the "
        "command line\n\n",
        m_err.str() );
    EXPECT_TRUE( m_calls.empty() );
}

TEST_F( ProcessCommonCommandLineTest, ConfigCommand ) {
    // Positional or as options, with the general options anywhere on the line.
    EXPECT_EQ( 0, Run( { "config", "set", "K", "v1" } ) );
    EXPECT_EQ( "v1", m_config.GetStringOr( "K", "" ) );
    EXPECT_EQ( 0, Run( { "config", "--action", "set", "--key=N", "--value", "-5" } ) );
    EXPECT_EQ( 4294967291u, m_config.GetNumeric( "N" ).Get() );
    EXPECT_EQ( 0, Run( { "-v", "config", "get", "K" } ) );
    EXPECT_EQ( std::string::npos, m_out.str().find( ExecutableInfo::GetExeVersion() ) );
    EXPECT_NE( std::string::npos, m_out.str().find( "v1" ) );

    // A table entry named config is never reached.
    m_table.emplace( "config", m_table.at( "fail" ) );
    EXPECT_EQ( 0, Run( { "config", "-h" } ) );
    std::string const help = m_out.str();
    EXPECT_NE( std::string::npos, help.find( ExecutableInfo::GetFileName() ) );
    EXPECT_EQ( 0, Run( { "-h", "config" } ) );
    EXPECT_EQ( help, m_out.str() );

    EXPECT_EQ( 1, Run( { "config", "--nope" } ) );
    EXPECT_EQ( "Invalid command line arguments: unrecognised option '--nope'\n\n", m_err.str() );
    EXPECT_NE( std::string::npos, m_out.str().find( "--action" ) );
}

TEST_F( ProcessCommonCommandLineTest, LogOutputSwitchedOffUnlessVerbose ) {
    ScopedLogOutput capture( nullptr );

    struct {
        std::vector<std::string> words;
        bool disabled;
    } const cases[] = {
        { { "-v" }, false },  // no command: logging is left alone
        { { "echo", "--verbose", "f" }, false },
        { { "echo", "f" }, true },
        { { "bogus" }, true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::PrintToString( c.words ) );
        SetLogOutput( nullptr );
        Run( c.words );
        EXPECT_EQ( c.disabled, IsLogOutputDisabled() );
    }
}

}  // namespace
