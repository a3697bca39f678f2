// KorvelServerProgramTest.cpp - the executable as an administrator runs it: the schema command on
// an empty database, the server started over it and stopped by signals, one server per folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/Eventually.h"
#include "TestSupport/PostgresCluster.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string ReadFile( fs::path const& path ) {
    std::ifstream in( path, std::ios::binary );
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Long enough for a start under the sanitizers on a busy machine; a fault fails, never hangs.
constexpr std::chrono::milliseconds kStartLimit( 60000 );

struct LogLine {
    std::string time;
    std::string thread;
    std::string text;
};

// The index of the first line from `from` on whose text is `text`, else the number of lines.
std::size_t IndexOf( std::vector<LogLine> const& lines,
                     std::string const& text,
                     std::size_t from = 0 ) {
    for ( std::size_t i = from; i < lines.size(); ++i ) {
        if ( lines[i].text == text ) {
            return i;
        }
    }
    return lines.size();
}

// Seconds since the epoch of a UTC time written as "2026-12-17T20:12:54.901Z" or
// "2026-12-17 20:13:01 +0000"; -1 when it is neither.
double UtcSeconds( std::string const& text ) {
    std::tm tm{};
    double seconds = 0;
    if ( std::sscanf( text.c_str(), "%d-%d-%d%*c%d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                      &tm.tm_hour, &tm.tm_min, &seconds ) != 6 ) {
        return -1;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return double( timegm( &tm ) ) + seconds;
}

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// A server folder of its own beside the built executable, holding a hard link of it.
class ServerFolderTest : public testing::Test {
protected:
    ServerFolderTest() {
        std::string pattern =
            ( fs::path( KORVEL_SERVER_PROGRAM ).parent_path() / "server-XXXXXX" ).string();
        m_root = mkdtemp( pattern.data() );
        m_exe = m_root / "KorvelServer";
        std::error_code error;
        fs::create_hard_link( KORVEL_SERVER_PROGRAM, m_exe, error );
        if ( error ) {
            fs::copy_file( KORVEL_SERVER_PROGRAM, m_exe );
        }
    }

    ~ServerFolderTest() override {
        for ( pid_t pid : m_started ) {
            kill( pid, SIGKILL );
            waitpid( pid, nullptr, WNOHANG );
        }
        fs::remove_all( m_root );
    }

    void Set( std::string const& key, std::string const& value ) {
        Result const result = Run( { "config", "set", key, value } );
        ASSERT_EQ( 0, result.code ) << result.out << result.err;
    }

    // Starts the program with the arguments, standard output and error in files of their own.
    pid_t Start( std::vector<std::string> arguments, std::string const& name ) {
        arguments.insert( arguments.begin(), m_exe.string() );
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_addopen( &actions, 0, "/dev/null", O_RDONLY, 0 );
        std::string const out = ( m_root / ( name + ".out" ) ).string();
        std::string const err = ( m_root / ( name + ".err" ) ).string();
        posix_spawn_file_actions_addopen( &actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                          0600 );
        posix_spawn_file_actions_addopen( &actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                          0600 );
        std::vector<char*> argv;
        for ( auto& word : arguments ) {
            argv.push_back( word.data() );
        }
        argv.push_back( nullptr );
        pid_t pid = 0;
        int const status = posix_spawn( &pid, argv[0], &actions, nullptr, argv.data(), environ );
        posix_spawn_file_actions_destroy( &actions );
        EXPECT_EQ( 0, status );
        m_started.push_back( pid );
        return pid;
    }

    Result Finish( pid_t pid, std::string const& name ) {
        int status = 0;
        Result result;
        EXPECT_EQ( pid, waitpid( pid, &status, 0 ) );
        std::erase( m_started, pid );
        result.code = WIFEXITED( status ) ? WEXITSTATUS( status ) : 128 + WTERMSIG( status );
        result.out = ReadFile( m_root / ( name + ".out" ) );
        result.err = ReadFile( m_root / ( name + ".err" ) );
        return result;
    }

    Result Run( std::vector<std::string> arguments ) {
        return Finish( Start( std::move( arguments ), "command" ), "command" );
    }

    fs::path m_root;
    fs::path m_exe;
    std::vector<pid_t> m_started;
};

// The server folder with the root and API keys made by openssl, and settings that name a new
// empty database of the test cluster and listen on the loopback interface with ports the system
// chooses.
class KorvelServerProgramTest : public ServerFolderTest {
protected:
    KorvelServerProgramTest() {
        std::string const keys =
            "cd '" + m_root.string() +
            "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out korvel.pvk"
            " && openssl pkey -in korvel.pvk -pubout -outform DER -out korvel.pub"
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out SOAPServer.key"
            " >/dev/null 2>&1";
        EXPECT_EQ( 0, system( keys.c_str() ) );
        PostgresCluster& cluster = PostgresCluster::Shared();
        m_database = cluster.FreshDatabase();
        Set( "SQLConnectionString", "postgres:" + cluster.ConnectionString( m_database ) );
        Set( "ServerName", "127.0.0.1" );
        Set( "ServerPort", "0" );
        Set( "ServerSOAPName", "127.0.0.1" );
        Set( "ServerSOAPPort", "0" );
        // The API over plain HTTP, so that any client reaches it.
        Set( "SOAPUseSSLFlag", "0" );
        Set( "Concurrency", "2" );
        Set( "SOAPConcurrency", "2" );
        Set( "LogVerbosityLevel", "90" );
    }

    // Every file of the server's log folder, joined.
    std::string Logs() const {
        std::string text;
        std::error_code error;
        for ( auto const& entry : fs::directory_iterator( m_root / "Logs", error ) ) {
            text += ReadFile( entry.path() );
        }
        return text;
    }

    // The lines of the server's logs in the order written; a line reads
    // "<time>[<level>:<thread id>:<thread name>] <text>".
    std::vector<LogLine> LogLines() const {
        std::vector<LogLine> lines;
        std::istringstream in( Logs() );
        for ( std::string line; std::getline( in, line ); ) {
            std::size_t const open = line.find( '[' );
            std::size_t const close = line.find( "] ", open );
            if ( open == std::string::npos || close == std::string::npos ) {
                continue;
            }
            std::string const tag = line.substr( open + 1, close - open - 1 );
            lines.push_back( LogLine{ line.substr( 0, open ), tag.substr( tag.rfind( ':' ) + 1 ),
                                      line.substr( close + 2 ) } );
        }
        return lines;
    }

    std::size_t CountInLogs( std::string const& fragment ) const {
        std::string const logs = Logs();
        std::size_t count = 0;
        for ( std::size_t at = logs.find( fragment ); at != std::string::npos;
              at = logs.find( fragment, at + 1 ) ) {
            ++count;
        }
        return count;
    }

    std::string m_database;
};

TEST_F( KorvelServerProgramTest, SchemaCommandThenTheServerStartsAndStopsOnSIGTERM ) {
    Result const schema = Run( { "apply-schema" } );
    ASSERT_EQ( 0, schema.code ) << schema.out << schema.err;
    EXPECT_NE( schema.out.find( "Applied the server schema " ), std::string::npos ) << schema.out;

    // Once it has the tables, the database is refused and left as it is.
    Result const again = Run( { "apply-schema" } );
    EXPECT_EQ( 1, again.code );
    EXPECT_EQ( again.err,
               "The database already has the server's schema; the schema command only fills an "
               "empty database.\n" );

    pid_t const server = Start( {}, "server" );
    ASSERT_TRUE( Eventually( [this] { return CountInLogs( "Korvel Server initialized." ) == 1; },
                             kStartLimit ) )
        << Logs() << ReadFile( m_root / "server.err" );

    // One server per folder.
    Result const second = Finish( Start( {}, "second" ), "second" );
    EXPECT_EQ( 1, second.code );
    EXPECT_EQ( second.err, "ServerAlreadyRunning: Another KorvelServer is already running in " +
                               m_root.string() + "; only one may run per folder.\n" );
    EXPECT_EQ( fs::status( m_root / "KorvelServer.lock" ).permissions() & fs::perms::all,
               fs::perms::owner_read | fs::perms::owner_write );

    // SIGHUP starts the server again in the same process; SIGTERM ends it.
    kill( server, SIGHUP );
    ASSERT_TRUE( Eventually( [this] { return CountInLogs( "Korvel Server initialized." ) == 2; },
                             kStartLimit ) )
        << Logs();
    kill( server, SIGTERM );
    Result const ended = Finish( server, "server" );
    EXPECT_EQ( 0, ended.code ) << ended.err;
}

// A port of the loopback interface that nothing listens on just now.
unsigned short FreePort() {
    int const fd = socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t length = sizeof address;
    bind( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    getsockname( fd, reinterpret_cast<sockaddr*>( &address ), &length );
    close( fd );
    return ntohs( address.sin_port );
}

// What curl prints for its arguments.
std::string Curl( std::string const& arguments ) {
    std::string const command = "curl -s --max-time 20 " + arguments;
    std::string output;
    if ( FILE* const pipe = popen( command.c_str(), "r" ) ) {
        char buffer[4096];
        for ( std::size_t n; ( n = fread( buffer, 1, sizeof buffer, pipe ) ) > 0; ) {
            output.append( buffer, n );
        }
        pclose( pipe );
    }
    return output;
}

TEST_F( KorvelServerProgramTest, ServesTheAPIToRealClients ) {
    Result const schema = Run( { "apply-schema" } );
    ASSERT_EQ( 0, schema.code ) << schema.out << schema.err;
    std::string const port = std::to_string( FreePort() );
    Set( "ServerSOAPPort", port );
    fs::create_directories( m_root / "http" );
    std::ofstream( m_root / "http" / "hello.txt" ) << "hello";
    pid_t const server = Start( {}, "server" );
    std::string const base = " http://127.0.0.1:" + port;

    // The API answers once its caches have loaded; until then a path that needs authentication
    // is not ready yet.
    ASSERT_TRUE( Eventually(
        [&] {
            return Curl( "-w ' %{http_code}' -H 'session: x'" + base + "/auth" ) ==
                   "HTTP 403: Forbidden. 403";
        },
        kStartLimit ) )
        << Logs() << ReadFile( m_root / "server.err" );

    struct {
        char const* arguments;
        char const* path;
        char const* output;
    } const cases[] = {
        { "", "/hello.txt", "hello 200" },
        { "", "/missing.txt", "HTTP 404: Not found. 404" },
        // An escaped separator does not leave the HTTP folder.
        { "", "/..%2FKorvelServer.lock", "HTTP 404: Not found. 404" },
        // Every path that needs authentication is refused until users can log in.
        { "-X POST -d '<x/>'", "/soap", "HTTP 403: Forbidden. 403" },
        { "-H 'session: nobody'", "/auth", "HTTP 403: Forbidden. 403" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.path );
        EXPECT_EQ( Curl( std::string( "-w ' %{http_code}' " ) + c.arguments + base + c.path ),
                   c.output );
    }
    // A hash is the decimal number of the text's hash.
    std::string const hash = Curl( "-w ' %{http_code}'" + base + "/hash/abc" );
    EXPECT_EQ( hash.substr( hash.find( ' ' ) ), " 200" ) << hash;
    EXPECT_EQ( hash.find_first_not_of( "0123456789" ), hash.find( ' ' ) ) << hash;
    // Every answer names the connection's handler.
    std::string const head = Curl( "-D - -o /dev/null" + base + "/hello.txt" );
    std::size_t const at = head.find( "x-korvel-handler-uid: " );
    ASSERT_NE( at, std::string::npos ) << head;
    std::string const uid = head.substr( at + 22, 16 );
    EXPECT_EQ( uid.find_first_not_of( "0123456789abcdef" ), std::string::npos ) << head;
    EXPECT_EQ( head.compare( at + 38, 2, "\r\n" ), 0 ) << head;

    kill( server, SIGTERM );
    Result const ended = Finish( server, "server" );
    EXPECT_EQ( 0, ended.code ) << ended.err;
    EXPECT_EQ( CountInLogs( "SOAPServer started." ), 1u ) << Logs();
}

// The jobs of the running server in their order, with the interval of their settings' defaults in
// seconds (0: the weekly schedule) and whether only the holder of the cluster baton runs them.
struct ServerJob {
    char const* name;
    double interval;
    bool baton;
};

ServerJob const kServerJobs[] = {
    { "checkBatonThread", 60, false },
    { "reportClusterThread", 1, false },
    { "reportBatchThread", 1, false },
    { "stringClusterThread", 1, false },
    { "registrationClusterThread", 1, false },
    { "pusherThread", 7, false },
    { "parsingJobsThread", 1, false },
    { "isoSubnetsThread", 60, false },
    { "sepSubnetsThread", 60, false },
    { "stringRefreshThread", 1, false },
    { "stringFlushAndSwapThread", 1, false },
    { "actionHistoryRefreshThread", 10, false },
    { "requestCacheCleanThread", 10, false },
    { "userRefreshThread", 10, false },
    { "authRefreshThread", 10, false },
    { "savedActionRefreshThread", 10, false },
    { "systemStatusSaveThread", 300, false },
    { "serverDiagRefreshThread", 60, false },
    { "WriteInfoToDiskThread", 3600, false },
    { "sendIsoThread", 1, false },
    { "sendKeepAliveThread", 1, false },
    { "archiveThread", 15, true },
    { "actionThread", 10, true },
    { "purgeDataFromDatabaseThread", 86400, true },
    { "cleanDatabaseThread", 3600, true },
    { "saveResultsThread", 3600, false },
    { "cleanResultsThread", 600, false },
    { "packageThread", 10, false },
    { "packageCheckThread", 3600, false },
    // No throttle file: one chunk job, every 10 ms.
    { "processChunkRequestsThread0", 0.01, false },
    // An eighth of the network reset interval.
    { "garbageThread", 10800, false },
    { "loadQuestionsThread", 1, false },
    { "loadActionsThread", 1, false },
    { "loadStringRetriesThread", 1, false },
    { "loadSensorsThread", 1, false },
    { "loadPackagesThread", 1, false },
    { "loadValuesAndSettingsThread", 1, false },
    { "updateDirtyFlagsThread", 1, false },
    { "loadConfigThread", 60, false },
    { "loadAutoUpdateThread", 67, false },
    { "writeDatabaseBufferThread", 10, false },
    { "consoleSettingsThread", 60, false },
    { "updatePreviewSensorsThread", 60, false },
    { "exportFolderCleanThread", 600, false },
    { "ldapSynchronizeUsersAndGroupsThread", 300, true },
    { "updateModuleImpliedPrivilegesThread", 60, true },
    { "createSensorStatsThread", 60, false },
    { "processSensorStatsThread", 10, false },
    { "cleanDownloadCatalogThread", 0, false },
    { "cleanPackagesThread", 86400, true },
};

std::string const kRunBodyEnd = "PeriodicJobs destructed.  Exiting server function.";

std::string Waits( std::string const& job ) {
    return "Next run time for job '" + job + "': ";
}

// The whole server role: the run loop starts the listening side, and its first configuration
// refresh starts every job on a thread named after it (the baton jobs only on the holder of the
// baton, which a lone server without a heartbeat is not); SIGHUP ends the run and starts the next
// in the same process; SIGTERM ends the last with the jobs stopped and the result cache saved in
// the server folder.
TEST_F( KorvelServerProgramTest, RunsItsLoopAndJobsRestartsOnSIGHUPAndSavesItsResultsOnSIGTERM ) {
    Result const schema = Run( { "apply-schema" } );
    ASSERT_EQ( 0, schema.code ) << schema.out << schema.err;
    // The job threads write each wait at 95; a verbosity writes the levels below it.
    Set( "LogVerbosityLevel", "96" );
    std::string const cacheFile = ( m_root / "ResultCache3.txt" ).string();

    pid_t const server = Start( {}, "server" );
    // Every job that runs on this server has waited once, after its first run.
    auto const allWaited = [this] {
        std::string const logs = Logs();
        for ( ServerJob const& job : kServerJobs ) {
            if ( !job.baton && logs.find( Waits( job.name ) ) == std::string::npos ) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE( Eventually( allWaited, kStartLimit ) )
        << Logs() << ReadFile( m_root / "server.err" );
    std::vector<LogLine> lines = LogLines();
    std::size_t const starting =
        IndexOf( lines, "Server Starting.", IndexOf( lines, "Korvel Server initialized." ) );
    std::size_t const pumps = IndexOf( lines, "Starting pumps.", starting );
    ASSERT_LT( pumps, lines.size() ) << Logs();
    EXPECT_EQ( lines[pumps].thread, "Main" );
    for ( ServerJob const& job : kServerJobs ) {
        SCOPED_TRACE( job.name );
        std::size_t first = lines.size();
        for ( std::size_t i = 0; i < lines.size() && first == lines.size(); ++i ) {
            if ( lines[i].text.rfind( Waits( job.name ), 0 ) == 0 ) {
                first = i;
            }
        }
        if ( job.baton ) {
            // Held back: stopped at each refresh without having run.
            EXPECT_EQ( first, lines.size() );
            EXPECT_LT(
                IndexOf( lines, std::string( "Done Stopping PeriodicJobThread: " ) + job.name,
                         pumps ),
                lines.size() );
            continue;
        }
        ASSERT_LT( first, lines.size() );
        // Started by the loop, on a thread of its own named after it, and next due one interval
        // after its first run (the next time is written in whole seconds).
        EXPECT_GT( first, pumps );
        EXPECT_EQ( lines[first].thread, job.name );
        double const next = UtcSeconds( lines[first].text.substr( Waits( job.name ).size() ) );
        if ( job.interval != 0 ) {
            double const wait = next - UtcSeconds( lines[first].time );
            EXPECT_GT( wait, job.interval - 5 ) << lines[first].time << " " << lines[first].text;
            EXPECT_LT( wait, job.interval + 0.5 ) << lines[first].time << " " << lines[first].text;
        } else {
            // Sundays at 02:00 UTC.
            std::time_t const when = std::time_t( next );
            std::tm tm{};
            gmtime_r( &when, &tm );
            EXPECT_EQ( tm.tm_wday, 0 );
            EXPECT_EQ( tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 2 * 3600 );
        }
    }

    // The run ends as a whole and the next one starts in the same process.
    kill( server, SIGHUP );
    ASSERT_TRUE(
        Eventually( [this] { return CountInLogs( "Server Starting." ) == 2; }, kStartLimit ) )
        << Logs();
    EXPECT_EQ( 0, waitpid( server, nullptr, WNOHANG ) );
    lines = LogLines();
    std::size_t const firstEnd = IndexOf( lines, kRunBodyEnd, pumps );
    std::size_t const again = IndexOf( lines, "Korvel Server initialized.", firstEnd );
    EXPECT_LT( again, IndexOf( lines, "Server Starting.", again ) );
    EXPECT_LT( IndexOf( lines, "Server Starting.", again ), lines.size() );

    // The run's own save has been written; the save at the stop writes the file again.
    ASSERT_TRUE( Eventually(
        [&] { return CountInLogs( "End save result cache to " + cacheFile ) == 3; }, kStartLimit ) )
        << Logs();
    fs::remove( cacheFile );
    kill( server, SIGTERM );
    Result const ended = Finish( server, "server" );
    EXPECT_EQ( 0, ended.code ) << ended.err;
    ASSERT_TRUE( fs::exists( cacheFile ) );
    EXPECT_EQ(
        fs::status( cacheFile ).permissions() & ( fs::perms::group_write | fs::perms::others_all ),
        fs::perms::none );

    // The run body's thread at the end: every job stopped in registration order, the listening
    // side stopped, then the save and the last line.
    std::vector<LogLine> main;
    for ( LogLine const& line : LogLines() ) {
        if ( line.thread == "Main" ) {
            main.push_back( line );
        }
    }
    std::size_t end = main.size();
    while ( end > 0 && main[end - 1].text != kRunBodyEnd ) {
        --end;
    }
    ASSERT_GE( end, 5u ) << Logs();
    std::vector<std::string> const last = { main[end - 5].text, main[end - 4].text,
                                            main[end - 3].text, main[end - 2].text };
    EXPECT_EQ( last, ( std::vector<std::string>{ "Begin save result cache to " + cacheFile,
                                                 "CopySerializationData, before Lock",
                                                 "CopySerializationData, after Lock",
                                                 "End save result cache to " + cacheFile } ) );
    std::size_t stops = end;
    while ( stops > 0 && main[stops - 1].text != "Stopping PeriodicJobThread: checkBatonThread" ) {
        --stops;
    }
    ASSERT_GT( stops, 0u );
    std::vector<std::string> stopped;
    for ( std::size_t i = stops - 1; i < end; ++i ) {
        std::string const prefix = "Stopping PeriodicJobThread: ";
        if ( main[i].text.rfind( prefix, 0 ) == 0 ) {
            stopped.push_back( main[i].text.substr( prefix.size() ) );
        }
    }
    std::vector<std::string> registered;
    for ( ServerJob const& job : kServerJobs ) {
        registered.push_back( job.name );
    }
    EXPECT_EQ( stopped, registered );
}

TEST_F( KorvelServerProgramTest, SchemaCommandRefusesWhatItCannotFill ) {
    struct {
        std::string key;
        std::string value;
        std::vector<std::string> arguments;
        std::string err;
    } const cases[] = {
        { "PostgresSchema",
          "other",
          { "apply-schema" },
          "The schema file creates the schema korvel, but PostgresSchema is other.\n" },
        { "SQLConnectionString",
          "localhost\\SQLEXPRESS@korvel",
          { "apply-schema" },
          "The schema command needs a PostgreSQL database: set SQLConnectionString to "
          "\"postgres:\" followed by its connection string.\n" },
        { "ServerName",
          "127.0.0.1",
          { "apply-schema", ( m_root / "missing.sql" ).string() },
          "The server schema file ServerSchema.sql was not found: " +
              ( m_root / "missing.sql" ).string() + ".\n" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.key + "=" + c.value );
        Set( c.key, c.value );
        Result const result = Run( c.arguments );
        EXPECT_EQ( 1, result.code );
        EXPECT_EQ( c.err, result.err );
    }
}

// The lock file is never opened through a link, so the server cannot be made to create or lock
// a file elsewhere.
TEST_F( KorvelServerProgramTest, ALinkInPlaceOfTheLockFileIsRefused ) {
    fs::create_symlink( m_root / "target", m_root / "KorvelServer.lock" );
    Result const result = Finish( Start( {}, "server" ), "server" );
    EXPECT_EQ( 1, result.code );
    EXPECT_NE( result.err.find( "(it is a symbolic link)" ), std::string::npos ) << result.err;
    EXPECT_FALSE( fs::exists( m_root / "target" ) );
}

// Every command of the server's command line, as an administrator or the API server runs it: the
// exact texts on each stream and the exit codes. The commands whose components the server does
// not have yet refuse and change nothing.
using KorvelServerCommandLineTest = ServerFolderTest;

TEST_F( KorvelServerCommandLineTest, TextsAndExitCodes ) {
    std::string const usage =
        "Usage: KorvelServer [options] <command> [<args>]\n"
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
        "  apply-schema          Give the empty database of SQLConnectionString the server's "
        "schema\n"
        "  python-auth-plugin    Run a python authentication plugin - DO NOT USE\n"
        "  trust-module-certs    Add trusted Module Server certificates\n"
        "\n"
        "For help on a specific command run `KorvelServer COMMAND -h`\n";
    std::string const trustUsage =
        "Usage: KorvelServer trust-module-certs <certs file>\n"
        "\n"
        "  -i [ --input ] arg    Source file containing trusted Module Server \n"
        "                        certificates\n"
        "\n";
    std::string const certs = ( m_root / "module-servers.pem" ).string();
    std::string const notTrusted =
        "Error running command trust-module-certs: trusting Module Server certificates is not "
        "available in this server yet; nothing was added from " +
        certs;

    struct {
        std::vector<std::string> arguments;
        int code;
        std::string out;
        std::string err;
    } const cases[] = {
        { { "-h" }, 0, usage, "" },
        { { "--help" }, 0, usage, "" },
        { { "-v" }, 0, "7.2.314.3211\n", "" },
        { { "--version" }, 0, "7.2.314.3211\n", "" },
        { { "bogus" }, 1, usage, "Unknown command 'bogus'\n" },
        { { "-h", "trust-module-certs" }, 0, trustUsage, "" },
        { { "trust-module-certs", "-h" }, 0, trustUsage, "" },
        { { "trust-module-certs" },
          1,
          trustUsage,
          "Invalid command line arguments: the option '--input' is required but missing\n\n" },
        // The file as the first argument, with the long option or with its short form.
        { { "trust-module-certs", certs }, 1, "", notTrusted },
        { { "trust-module-certs", "--input", certs }, 1, "", notTrusted },
        { { "trust-module-certs", "--input=" + certs }, 1, "", notTrusted },
        { { "trust-module-certs", "-i", certs }, 1, "", notTrusted },
        { { "-h", "python-auth-plugin" },
          0,
          "Usage: KorvelServer python-auth-plugin \n\n\n",
          "" },
        // The API server takes 99 as Python that could not be started; the text has no line end.
        { { "python-auth-plugin" },
          99,
          "",
          "Unable to initialize Python. Python authentication plug-ins are not available in this "
          "server yet." },
        { { "python-auth-plugin", "extra" },
          1,
          "Usage: KorvelServer python-auth-plugin \n\n\n",
          "Invalid command line arguments: too many positional options have been specified on the "
          "command line\n\n" },
        { { "config", "set", "TrustedModuleServerCertsPath", "/nowhere" }, 0, "", "" },
        { { "config", "get", "TrustedModuleServerCertsPath" }, 0, "/nowhere\n", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::PrintToString( c.arguments ) );
        Result const result = Run( c.arguments );
        EXPECT_EQ( c.code, result.code );
        EXPECT_EQ( c.out, result.out );
        EXPECT_EQ( c.err, result.err );
    }
    EXPECT_FALSE( fs::exists( m_root / "trusted-module-servers.crt" ) );
}

}  // namespace
