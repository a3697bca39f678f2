// KorvelSensorDebuggerTest.cpp - the sensor debugger as its users run it: options, usage text,
// exit codes, values and the summary of a series, with and without its script child.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
    pid_t pid = 0;
};

class KorvelSensorDebuggerTest : public ::testing::Test {
protected:
    KorvelSensorDebuggerTest() {
        // The leak checker of a sanitized build would add its report to the tool's stderr.
        char const* leaks = getenv( "LSAN_OPTIONS" );
        if ( leaks != nullptr && std::string( leaks ).find( "print_suppressions" ) == std::string::npos ) {
            std::string const options = std::string( leaks ) + ":print_suppressions=0";
            setenv( "LSAN_OPTIONS", options.c_str(), 1 );
        }
        std::string pattern = ( fs::temp_directory_path() / "SensorDebuggerTest-XXXXXX" ).string();
        m_folder = mkdtemp( pattern.data() );
    }

    ~KorvelSensorDebuggerTest() override { fs::remove_all( m_folder ); }

    std::string Write( std::string const& name, std::string const& text ) const {
        std::string const path = ( m_folder / name ).string();
        std::ofstream( path, std::ios::binary ) << text;
        return path;
    }

    static std::string Read( fs::path const& path ) {
        std::ifstream in( path, std::ios::binary );
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs the debugger with the arguments and the text on its standard input.
    Outcome Run( std::vector<std::string> arguments, std::string const& input = "" ) const {
        std::string const in = Write( "stdin", input );
        std::string const out = ( m_folder / "stdout" ).string();
        std::string const err = ( m_folder / "stderr" ).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_addopen( &actions, 0, in.c_str(), O_RDONLY, 0 );
        posix_spawn_file_actions_addopen( &actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                          0600 );
        posix_spawn_file_actions_addopen( &actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                          0600 );
        arguments.insert( arguments.begin(), KORVEL_SENSOR_DEBUGGER );
        std::vector<char*> argv;
        for ( std::string& argument : arguments ) {
            argv.push_back( argument.data() );
        }
        argv.push_back( nullptr );
        Outcome outcome;
        int const spawned = posix_spawn( &outcome.pid, KORVEL_SENSOR_DEBUGGER, &actions, nullptr,
                                         argv.data(), environ );
        posix_spawn_file_actions_destroy( &actions );
        EXPECT_EQ( 0, spawned );
        int status = 0;
        EXPECT_EQ( outcome.pid, waitpid( outcome.pid, &status, 0 ) );
        outcome.code = WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
        outcome.out = Read( out );
        outcome.err = Read( err );
        return outcome;
    }

    fs::path m_folder;
};

std::string const VERSION = "7.2.314.3211";

// Each run of blanks, digits and dots that holds a digit becomes one '#', so reports compare
// without their measured figures.
std::string Masked( std::string const& text ) {
    std::string masked;
    for ( std::size_t i = 0; i < text.size(); ) {
        std::size_t end = i;
        bool digit = false;
        while ( end < text.size() &&
                ( text[end] == ' ' || text[end] == '.' || std::isdigit( static_cast<unsigned char>( text[end] ) ) ) ) {
            digit = digit || std::isdigit( static_cast<unsigned char>( text[end] ) );
            ++end;
        }
        if ( digit ) {
            masked += '#';
            i = end;
        } else if ( end > i ) {
            masked.append( text, i, end - i );
            i = end;
        } else {
            masked += text[i++];
        }
    }
    return masked;
}

TEST_F( KorvelSensorDebuggerTest, OptionsUsageAndSetUpFailures ) {
    Outcome const none = Run( {} );
    EXPECT_EQ( 99, none.code );
    EXPECT_EQ( "Error: no --file or --stdin option specified.\n", none.err );
    EXPECT_EQ( "", none.out );

    Outcome const bad = Run( { "--bogus" } );
    EXPECT_EQ( 99, bad.code );
    EXPECT_EQ( 0u, bad.err.find( "Error parsing command line arguments: " ) ) << bad.err;
    EXPECT_EQ( 0u, bad.out.find( "Usage:\n" ) ) << bad.out;
    // The hidden option is accepted and not shown.
    EXPECT_EQ( std::string::npos, bad.out.find( "run-child-process" ) );

    Outcome const help = Run( { "--help" } );
    EXPECT_EQ( 0, help.code );
    EXPECT_EQ( 0u, help.out.find( "Korvel Sensor Debugger " + VERSION + "\nUsage:\n" ) );
    for ( char const* line :
          { "  -f [ --file ] arg ", "input file", "logging level, numeric",
            "read sensor source from stdin", "run the sensor count times",
            "set config db file for sensors that use",
            "don't use a child process (only for", "display usage",
            "print version and exit", "InternalPython", "UnixShell" } ) {
        EXPECT_NE( std::string::npos, help.out.find( line ) ) << line;
    }
    std::string const exitCodes =
        "\nExit codes:\n"
        "  A different exit code is returned for each sensor result:\n"
        "\n"
        "   0 - success\n"
        "   1 - timeout\n"
        "   2 - child process leaked\n"
        "   3 - generic failure\n"
        "  99 - bad sensor debugger argument or internal error\n";
    EXPECT_EQ( exitCodes, help.out.substr( help.out.size() - exitCodes.size() ) );

    Outcome const version = Run( { "-v" } );
    EXPECT_EQ( 0, version.code );
    EXPECT_EQ( VERSION + "\n", version.out );
}

TEST_F( KorvelSensorDebuggerTest, OneRunPrintsValuesAndResourcesOrTheError ) {
    // Standard input keeps its blanks and line ends: the indented block must survive.
    Outcome const ok = Run( { "-s" }, "if True:\n    korvel.result = 'a  b\\nc'\n" );
    EXPECT_EQ( 0, ok.code ) << ok.err;
    EXPECT_EQ( "a  b\nc\n", ok.out );
    EXPECT_EQ( "\nreal#ms\nuser#ms\nsys#ms\nread#bytes\nwrite#bytes\nother#bytes\n",
               Masked( ok.err ) );
    EXPECT_NE( std::string::npos, ok.err.find( "\nsys   " ) );
    EXPECT_NE( std::string::npos, ok.err.find( "\nwrite " ) );

    struct {
        std::vector<std::string> arguments;
        std::string source;
        int code;
        std::string out;
    } const cases[] = {
        { { "-f", "" }, "raise ValueError('boom')", 3, "Error: boom\n" },
        { { "-p", "-f", "" }, "raise ValueError('boom')", 3, "Error: boom\n" },
        { { "-e", "UnixShell", "-f", "" }, "echo shell", 0, "shell\n" },
        { { "-e", "UnixShell", "-f", "" }, "#KORVEL__TIMEOUT_MS 300\nsleep 30", 1,
          "Error: Sensor evaluation timed out\n" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.source );
        std::vector<std::string> arguments = c.arguments;
        arguments.back() = Write( "sensor", c.source );
        Outcome const outcome = Run( arguments );
        EXPECT_EQ( c.code, outcome.code ) << outcome.err;
        EXPECT_EQ( c.out, outcome.out );
    }
}

TEST_F( KorvelSensorDebuggerTest, PythonRunsInTheScriptChildUnlessToldOtherwise ) {
    std::string const file = Write( "pids.py", "import os\nkorvel.result = '%d %d' % "
                                               "(os.getpid(), os.getppid())" );
    Outcome const child = Run( { "-f", file } );
    ASSERT_EQ( 0, child.code ) << child.err;
    EXPECT_NE( std::to_string( child.pid ), child.out.substr( 0, child.out.find( ' ' ) ) );
    EXPECT_NE( std::string::npos, child.out.find( " " + std::to_string( child.pid ) + "\n" ) );

    Outcome const own = Run( { "--no-child-process", "-f", file } );
    ASSERT_EQ( 0, own.code ) << own.err;
    EXPECT_EQ( 0u, own.out.find( std::to_string( own.pid ) + " " ) ) << own.out;
}

TEST_F( KorvelSensorDebuggerTest, ASeriesReportsSuccessesErrorsAndStatistics ) {
    // The second of three runs fails; the runs share one script child and a counter file.
    std::string const counter = ( m_folder / "counter" ).string();
    std::string const file =
        Write( "series.py", "import os\n"
                            "n = os.path.getsize('" + counter + "') if os.path.exists('" +
                                counter + "') else 0\n"
                            "open('" + counter + "', 'a').write('x')\n"
                            "if n == 1:\n"
                            "    raise RuntimeError('second run fails')\n"
                            "korvel.result = 'value'\n" );
    Outcome const series = Run( { "-c", "3", "-f", file } );
    EXPECT_EQ( 0, series.code ) << series.err;
    // Values are not printed in a series.
    EXPECT_EQ( "---------------------------\n", series.out );
    EXPECT_EQ( 0u, series.err.find( "\nsuccesses           2\nerrors              1\n"
                                    "    1 - second run fails\ntotal time " ) )
        << series.err;
    EXPECT_EQ( "\nsuccesses#\nerrors#\n#- second run fails\ntotal time#ms\n"
               "real min#ms\nreal max#ms\nreal avg#ms\nreal std#ms\n"
               "user avg#ms\nuser std#ms\nsys avg#ms\nsys std#ms\n"
               "read avg#bytes\nread std#bytes\nwrite avg#bytes\nwrite std#bytes\n"
               "other avg#bytes\nother std#bytes\n",
               Masked( series.err ) );
    EXPECT_EQ( "xxx", Read( counter ) );
}

TEST_F( KorvelSensorDebuggerTest, TheScriptChildUsesTheGivenSettingsDatabase ) {
    std::string const database = ( m_folder / "client.db" ).string();
    std::string const file = Write( "settings.py", "korvel.set_config('MaxSensorCallDepth', 7)\n"
                                                   "korvel.result = str(korvel.get_config("
                                                   "'MaxSensorCallDepth'))" );
    Outcome const first = Run( { "-d", database, "-f", file } );
    EXPECT_EQ( 0, first.code ) << first.err;
    EXPECT_EQ( "7\n", first.out );
    // A later run reads what the first stored in the file.
    Outcome const second =
        Run( { "-d", database, "-s" }, "korvel.result = str(korvel.get_config('MaxSensorCallDepth'))" );
    EXPECT_EQ( "7\n", second.out ) << second.err;
}

}  // namespace
