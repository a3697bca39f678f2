// KorvelClientProgramTest.cpp - the executable as a user and the system start it: modes, command
// texts, exit codes, files it creates and the daemon it becomes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string const VERSION = "7.2.314.3211\n";
std::string const FIPS_ABORT =
    "Aborting program due to failure to initialize KorvelCryptoSystem in FIPS mode, exception: ";

std::string ReadFile( fs::path const& path ) {
    std::ifstream in( path, std::ios::binary );
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The words of /proc/<pid>/cmdline; empty once the process is gone.
std::vector<std::string> CommandLineOf( pid_t pid ) {
    std::string const text = ReadFile( "/proc/" + std::to_string( pid ) + "/cmdline" );
    std::vector<std::string> words;
    std::istringstream in( text );
    for ( std::string word; std::getline( in, word, '\0' ); ) {
        words.push_back( word );
    }
    return words;
}

// The process runs the main child role; false once it is gone.
bool IsMainChild( pid_t pid ) {
    std::vector<std::string> const words = CommandLineOf( pid );
    return words.size() == 2 && words[1] == "-c";
}

pid_t ParentOf( pid_t pid ) {
    std::ifstream in( "/proc/" + std::to_string( pid ) + "/stat" );
    std::string line;
    std::getline( in, line );
    std::size_t const end = line.rfind( ')' );
    if ( end == std::string::npos ) {
        return 0;  // gone
    }
    std::istringstream rest( line.substr( end + 1 ) );
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

std::string LinkOf( fs::path const& link ) {
    std::error_code error;
    return fs::read_symlink( link, error ).string();
}

// The processes running the given executable file.
std::vector<pid_t> ProcessesOf( fs::path const& exe ) {
    std::vector<pid_t> pids;
    for ( auto const& entry : fs::directory_iterator( "/proc" ) ) {
        std::string const name = entry.path().filename().string();
        if ( name.find_first_not_of( "0123456789" ) == std::string::npos &&
             LinkOf( entry.path() / "exe" ) == exe.string() ) {
            pids.push_back( std::stoi( name ) );
        }
    }
    return pids;
}

// Polls until the condition holds; false after a minute, so a fault fails instead of hanging.
template <typename Condition>
bool Eventually( Condition condition ) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes( 1 );
    while ( !condition() ) {
        if ( std::chrono::steady_clock::now() > deadline ) {
            return false;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
    }
    return true;
}

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// A folder of its own holding a hard link of the executable (bin/) and the home folder (home/),
// made beside the built executable: the same file system, and never in the source tree.
class KorvelClientProgramTest : public testing::Test {
protected:
    KorvelClientProgramTest() {
        std::string pattern =
            ( fs::path( KORVEL_CLIENT_PROGRAM ).parent_path() / "program-XXXXXX" ).string();
        m_root = mkdtemp( pattern.data() );
        fs::create_directories( m_root / "bin" );
        fs::create_directories( m_root / "home" );
        m_exe = m_root / "bin" / "KorvelClient";
        std::error_code error;
        fs::create_hard_link( KORVEL_CLIENT_PROGRAM, m_exe, error );
        if ( error ) {
            fs::copy_file( KORVEL_CLIENT_PROGRAM, m_exe );
        }
        for ( char** variable = environ; *variable != nullptr; ++variable ) {
            if ( std::string( *variable ).rfind( "HOME=", 0 ) != 0 ) {
                m_environment.push_back( *variable );
            }
        }
        m_environment.push_back( "HOME=" + ( m_root / "home" ).string() );
    }

    ~KorvelClientProgramTest() override {
        for ( pid_t pid : ProcessesOf( m_exe ) ) {
            kill( pid, SIGKILL );
        }
        fs::remove_all( m_root );
    }

    // Starts the program (or another command line) with standard output and error in files.
    pid_t Start( std::vector<std::string> words, fs::path const& folder = {} ) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_addopen( &actions, 0, "/dev/null", O_RDONLY, 0 );
        std::string const out = ( m_root / "out.txt" ).string();
        std::string const err = ( m_root / "err.txt" ).string();
        posix_spawn_file_actions_addopen( &actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                          0600 );
        posix_spawn_file_actions_addopen( &actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                          0600 );
        std::string const cwd = ( folder.empty() ? m_root : folder ).string();
        posix_spawn_file_actions_addchdir_np( &actions, cwd.c_str() );
        std::vector<char*> argv;
        for ( auto& word : words ) {
            argv.push_back( word.data() );
        }
        argv.push_back( nullptr );
        std::vector<char*> envp;
        for ( auto& variable : m_environment ) {
            envp.push_back( variable.data() );
        }
        envp.push_back( nullptr );
        pid_t pid = 0;
        int const status =
            posix_spawn( &pid, argv[0], &actions, nullptr, argv.data(), envp.data() );
        posix_spawn_file_actions_destroy( &actions );
        EXPECT_EQ( 0, status );
        return pid;
    }

    Result Finish( pid_t pid ) {
        int status = 0;
        Result result;
        EXPECT_EQ( pid, waitpid( pid, &status, 0 ) );
        result.code = WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
        result.out = ReadFile( m_root / "out.txt" );
        result.err = ReadFile( m_root / "err.txt" );
        return result;
    }

    Result Run( std::vector<std::string> arguments ) {
        arguments.insert( arguments.begin(), m_exe.string() );
        return Finish( Start( arguments ) );
    }

    fs::path m_root;
    fs::path m_exe;
    std::vector<std::string> m_environment;
};

TEST_F( KorvelClientProgramTest, CommandTextsAndExitCodes ) {
    struct {
        std::vector<std::string> arguments;
        int code;
        std::string outStart;
        std::string err;
    } const cases[] = {
        { { "-v" }, 0, VERSION, "" },
        { { "--version" }, 0, VERSION, "" },
        { { "-h" }, 0, "Usage: KorvelClient [options] <command> [<args>]\n", "" },
        { { "nope" }, 1, "Usage: KorvelClient", "Unknown command 'nope'\n" },
        { { "-d", "-c" },
          1,
          "Usage: KorvelClient",
          "Error parsing command line arguments: unrecognised option '-d'\n" },
        { { "--debug" },
          1,
          "Usage: KorvelClient",
          "Error parsing command line arguments: unrecognised option '--debug'\n" },
        { { "quarantine" }, 1, "Usage: KorvelClient quarantine", "Missing quarantine command\n" },
        { { "quarantine", "add", "x1" }, 1, "", "Invalid sensor id 'x1'\n" },
        { { "quarantine", "list" }, 0, "", "" },
        // Started from here, not from the agent itself.
        { { "runscript", "InternalPython", "a.py" },
          2,
          "",
          "runscript not available except when launched from KorvelClient\n" },
        { { "config", "set", "K", "v1" }, 0, "", "" },
        { { "config", "get", "K" }, 0, "", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::PrintToString( c.arguments ) );
        Result const result = Run( c.arguments );
        EXPECT_EQ( c.code, result.code );
        EXPECT_EQ( 0u, result.out.find( c.outStart ) ) << result.out;
        EXPECT_EQ( c.err, result.err );
    }
    EXPECT_NE( std::string::npos, Run( { "config", "get", "K" } ).out.find( "v1" ) );

    // What the process creates is closed to others and not writable by the group; the user's
    // key file is made at start-up.
    struct stat status {};

    ASSERT_EQ( 0, stat( ( m_root / "bin" / "client.db" ).c_str(), &status ) );
    EXPECT_EQ( 0u, status.st_mode & 027 );
    EXPECT_TRUE( fs::exists( m_root / "home" / ".korvel-user-key-encryption.key" ) );
}

TEST_F( KorvelClientProgramTest, QuarantineCommandsOnTheSensorDatabase ) {
    // The first command makes the database in the configuration folder's Sensors folder.
    ASSERT_EQ( 0, Run( { "quarantine", "list" } ).code );
    fs::path const database = m_root / "bin" / "Sensors" / "sensors.db";
    ASSERT_TRUE( fs::exists( database ) );
    // The sqlite3 shell as an independent writer of the sensor rows.
    Result const inserted = Finish( Start(
        { "/usr/bin/sqlite3", database.string(),
          "insert into sensors( id, name, query, period, type, result_type, content_hash, weight, "
          "event_flag, ignore_case_flag, report_plural_sets_flag, keep_duplicates_flag, "
          "timeout_count ) values( 42, 'Disk Free', 'df', 60, 4, 1, 7, 0, 0, 0, 0, 0, 0 ), "
          "( 4000000000, 'Big', 'du', 60, 4, 1, 8, 0, 0, 0, 0, 0, 0 )" } ) );
    ASSERT_EQ( 0, inserted.code ) << inserted.err;

    struct {
        std::vector<std::string> arguments;
        int code;
        std::string out;
        std::string err;
    } const steps[] = {
        { { "quarantine", "add", "7" }, 0, "Sensor 7 does not exist\n", "" },
        { { "quarantine", "add", "42" }, 0, "Added sensor 42 to quarantine\n", "" },
        { { "quarantine", "add", "4000000000" }, 0, "Added sensor 4000000000 to quarantine\n", "" },
        { { "quarantine", "list" }, 0, "        42 Disk Free\n4000000000 Big\n", "" },
        { { "quarantine", "remove", "42" }, 0, "Removed sensor 42 from quarantine\n", "" },
        { { "quarantine", "remove", "42" }, 0, "Sensor is not quarantined\n", "" },
        { { "quarantine", "remove", "7" }, 0, "Sensor 7 does not exist\n", "" },
        { { "quarantine", "clear" }, 0, "Removed 1 sensor(s) from quarantine\n", "" },
        { { "quarantine", "clear" }, 0, "No sensors are quarantined\n", "" },
        { { "quarantine", "list" }, 0, "", "" },
        { { "quarantine", "List" },
          1,
          "Usage: KorvelClient quarantine <command> [arg]\n",
          "Unknown quarantine command 'List'\n" },
    };

    for ( auto const& step : steps ) {
        SCOPED_TRACE( testing::PrintToString( step.arguments ) );
        Result const result = Run( step.arguments );
        EXPECT_EQ( step.code, result.code );
        EXPECT_EQ( 0u, result.out.find( step.out ) ) << result.out;
        if ( step.code == 0 ) {
            EXPECT_EQ( step.out, result.out );
        }
        EXPECT_EQ( step.err, result.err );
    }

    // A file that is no database is moved aside, not deleted, and a fresh one takes its place.
    fs::remove( database.string() + "-wal" );
    fs::remove( database.string() + "-shm" );
    {
        std::ofstream out( database.string(), std::ios::trunc );
        out << "no database here, only text long enough to be read as a header";
    }
    Result const replaced = Run( { "quarantine", "list" } );
    EXPECT_EQ( 0, replaced.code ) << replaced.err;
    int aside = 0;
    for ( auto const& entry : fs::directory_iterator( database.parent_path() ) ) {
        aside += entry.path().filename().string().find( ".corrupt-" ) != std::string::npos;
    }
    EXPECT_EQ( 1, aside );
}

TEST_F( KorvelClientProgramTest, OldSettingsFileIsReadFromTheExecutablesFolderOnly ) {
    // A command run elsewhere never picks up a settings file from its working folder.
    std::ofstream( m_root / "home" / "KorvelClient.ini" ) << "FromWorkingFolder=1\n";
    std::ofstream( m_root / "bin" / "KorvelClient.ini" ) << "FromExecutableFolder=2\n";
    Result const result = Finish( Start( { m_exe.string(), "config", "list" }, m_root / "home" ) );
    EXPECT_EQ( 0, result.code );
    EXPECT_NE( std::string::npos, result.out.find( "FromExecutableFolder" ) ) << result.out;
    EXPECT_EQ( std::string::npos, result.out.find( "FromWorkingFolder" ) ) << result.out;
    EXPECT_TRUE( fs::exists( m_root / "home" / "KorvelClient.ini" ) );
}

TEST_F( KorvelClientProgramTest, AnUnreadableSettingsDatabaseEndsWithItsTextAlone ) {
    std::ofstream( m_root / "bin" / "client.db" ) << std::string( 4096, 'x' );
    Result const result = Run( { "config", "list" } );
    EXPECT_EQ( 1, result.code );
    EXPECT_EQ( "", result.out );
    ASSERT_FALSE( result.err.empty() );
    EXPECT_EQ( result.err.size() - 1, result.err.find( '\n' ) ) << result.err;
}

TEST_F( KorvelClientProgramTest, FIPSModeThatCannotStartLocksOutAllButConfig ) {
    ASSERT_EQ( 0, Run( { "config", "set", "FIPSMode", "1" } ).code );
    for ( auto const& arguments : std::vector<std::vector<std::string>>{
              { "-v" }, { "quarantine", "list" }, { "-d" }, { "-c" } } ) {
        SCOPED_TRACE( testing::PrintToString( arguments ) );
        Result const result = Run( arguments );
        EXPECT_EQ( 1, result.code );
        EXPECT_EQ( 0u, result.out.find( FIPS_ABORT ) ) << result.out;
        EXPECT_EQ( 1, std::count( result.out.begin(), result.out.end(), '\n' ) );
        EXPECT_EQ( "", result.err );
    }
    EXPECT_NE( std::string::npos, ReadFile( m_root / "bin" / "fips.log" ).find( FIPS_ABORT ) );

    // Settings are still readable and the setting can be undone.
    Result const get = Run( { "--verbose", "config", "get", "FIPSMode" } );
    EXPECT_EQ( 0, get.code );
    EXPECT_NE( std::string::npos, get.out.find( "1" ) );
    ASSERT_EQ( 0, Run( { "config", "set", "FIPSMode", "0" } ).code );
    Result const after = Run( { "-v" } );
    EXPECT_EQ( 0, after.code );
    EXPECT_EQ( VERSION, after.out );
}

TEST_F( KorvelClientProgramTest, AVanishedExecutableFolderIsMadeAgain ) {
    // Started through an open descriptor after its folder was removed.
    fs::path const folder = m_root / "bin";
    std::string const script =
        "import os, shutil, sys\n"
        "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
        "shutil.rmtree(sys.argv[2])\n"
        "os.execve(fd, [sys.argv[1], '-v'], os.environ)\n";
    Result const result =
        Finish( Start( { "/usr/bin/python3", "-c", script, m_exe.string(), folder.string() } ) );
    EXPECT_EQ( 0, result.code );
    EXPECT_EQ( VERSION, result.out );
    EXPECT_EQ( "Warning: Executable path does not exist: " + folder.string() + "\n", result.err );

    struct stat status {};

    ASSERT_EQ( 0, stat( folder.c_str(), &status ) );
    EXPECT_TRUE( S_ISDIR( status.st_mode ) );
    EXPECT_EQ( 0u, status.st_mode & 027 );
}

TEST_F( KorvelClientProgramTest, ExportsWhatAnExtensionLibraryTakesFromItsHost ) {
    // Preloaded with every symbol bound at start, the extension library stops the process before
    // main unless the executable exports each SDK and schema symbol the library uses. The
    // sanitizer runtime then is not the first library loaded, which is harmless here.
    std::string asanOptions = "verify_asan_link_order=0";
    for ( auto variable = m_environment.begin(); variable != m_environment.end(); ) {
        if ( variable->rfind( "ASAN_OPTIONS=", 0 ) == 0 ) {
            asanOptions += ":" + variable->substr( 13 );
            variable = m_environment.erase( variable );
        } else {
            ++variable;
        }
    }
    fs::path const record = m_root / "record.txt";
    m_environment.insert( m_environment.end(),
                          { "ASAN_OPTIONS=" + asanOptions, "LD_BIND_NOW=1",
                            std::string( "LD_PRELOAD=" ) + CLIENT_TEST_EXTENSION,
                            "KORVEL_TEST_RECORD=" + record.string() } );
    Result const result = Run( { "-v" } );
    EXPECT_EQ( 0, result.code ) << result.err;
    EXPECT_EQ( VERSION, result.out );
    EXPECT_EQ( "extension loaded\n", ReadFile( record ) );
}

TEST_F( KorvelClientProgramTest, ForegroundSupervisorEndsOnSIGTERM ) {
    pid_t const pid = Start( { m_exe.string(), "-debug" } );
    // It runs the main child, then stops it and ends with 0 on the stop signal.
    ASSERT_TRUE( Eventually( [&] {
        for ( pid_t child : ProcessesOf( m_exe ) ) {
            if ( ParentOf( child ) == pid && IsMainChild( child ) ) {
                return true;
            }
        }
        return false;
    } ) );
    ASSERT_EQ( 0, kill( pid, SIGTERM ) );
    EXPECT_EQ( 0, Finish( pid ).code );
    EXPECT_TRUE( Eventually( [&] { return ProcessesOf( m_exe ).empty(); } ) );
}

TEST_F( KorvelClientProgramTest, DaemonDetachesAndSupervisesOneMainChild ) {
    fs::path const startFolder = m_root / "home";
    Result const caller = Finish( Start( { m_exe.string() }, startFolder ) );
    EXPECT_EQ( 0, caller.code );
    EXPECT_EQ( "", caller.out + caller.err );

    pid_t daemonPid = 0;
    pid_t childPid = 0;
    ASSERT_TRUE( Eventually( [&] {
        std::vector<pid_t> children;
        for ( pid_t pid : ProcessesOf( m_exe ) ) {
            if ( CommandLineOf( pid ).size() == 1 ) {
                daemonPid = pid;
            }
        }
        for ( pid_t pid : ProcessesOf( m_exe ) ) {
            if ( daemonPid != 0 && ParentOf( pid ) == daemonPid ) {
                children.push_back( pid );
            }
        }
        if ( children.size() == 1 && IsMainChild( children[0] ) ) {
            childPid = children[0];
        }
        return childPid != 0;
    } ) );

    std::string const proc = "/proc/" + std::to_string( daemonPid );
    EXPECT_EQ( daemonPid, getsid( daemonPid ) );
    for ( int fd = 0; fd < 3; ++fd ) {
        EXPECT_EQ( "/dev/null", LinkOf( proc + "/fd/" + std::to_string( fd ) ) ) << fd;
    }
    // The supervisor works in its configuration folder, by default the executable's.
    EXPECT_EQ( ( m_root / "bin" ).string(), LinkOf( proc + "/cwd" ) );

    ASSERT_EQ( 0, kill( daemonPid, SIGTERM ) );
    EXPECT_TRUE( Eventually( [&] { return ProcessesOf( m_exe ).empty(); } ) );
}

}  // namespace
