// PostgresCluster.cpp - starting, using and stopping the throwaway PostgreSQL server.

#include "TestSupport/PostgresCluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "TestSupport/PipedChild.h"

namespace {

bool IsRoot() {
    return geteuid() == 0;
}

// The command as the user the server runs as: postgres when we are root, ourselves otherwise.
std::vector<std::string> AsServerUser( std::vector<std::string> command ) {
    if ( IsRoot() ) {
        command.insert( command.begin(), { "runuser", "-u", "postgres", "--" } );
    }
    return command;
}

// Runs the command to its end; its output when it succeeds, else throws with that output.
std::string RunToEnd( std::vector<std::string> command ) {
    int out[2];
    if ( pipe2( out, O_CLOEXEC ) != 0 ) {
        throw std::runtime_error( "pipe failed" );
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_addopen( &actions, 0, "/dev/null", O_RDONLY, 0 );
    posix_spawn_file_actions_adddup2( &actions, out[1], 1 );
    posix_spawn_file_actions_adddup2( &actions, out[1], 2 );
    std::vector<char*> argv;
    for ( auto& argument : command ) {
        argv.push_back( argument.data() );
    }
    argv.push_back( nullptr );
    pid_t pid = -1;
    int const spawned = posix_spawnp( &pid, argv[0], &actions, nullptr, argv.data(), environ );
    posix_spawn_file_actions_destroy( &actions );
    close( out[1] );
    std::string output;
    if ( spawned == 0 ) {
        char buffer[4096];
        ssize_t got;
        while ( ( got = read( out[0], buffer, sizeof buffer ) ) > 0 ) {
            output.append( buffer, static_cast<std::size_t>( got ) );
        }
    }
    close( out[0] );
    int status = 0;
    if ( spawned != 0 || waitpid( pid, &status, 0 ) != pid || !WIFEXITED( status ) ||
         WEXITSTATUS( status ) != 0 ) {
        std::string text;
        for ( auto const& argument : command ) {
            text += argument + " ";
        }
        throw std::runtime_error( "failed: " + text + "\n" + output );
    }
    return output;
}

unsigned short FreePort() {
    int const s = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t length = sizeof address;
    if ( s < 0 || bind( s, reinterpret_cast<sockaddr*>( &address ), sizeof address ) != 0 ||
         getsockname( s, reinterpret_cast<sockaddr*>( &address ), &length ) != 0 ) {
        throw std::runtime_error( "no free port" );
    }
    close( s );
    return ntohs( address.sin_port );
}

}  // namespace

PostgresCluster& PostgresCluster::Shared() {
    // Destroyed by exit() after main returns; a binary that dies otherwise leaves the cleanup to
    // the watchdog.
    static PostgresCluster cluster;
    return cluster;
}

PostgresCluster::PostgresCluster() {
    char const* binaries = std::getenv( "KORVEL_POSTGRES_BINARIES" );
    m_binaries = binaries != nullptr ? binaries : "/usr/lib/postgresql/15/bin";
    try {
        Start();
    } catch ( ... ) {
        Stop();
        throw;
    }
}

PostgresCluster::~PostgresCluster() {
    Stop();
}

void PostgresCluster::Start() {
    std::string pattern = "/tmp/korvel-postgres-XXXXXX";
    if ( mkdtemp( pattern.data() ) == nullptr ) {
        throw std::runtime_error( "mkdtemp failed" );
    }
    m_folder = pattern;
    if ( IsRoot() ) {
        // The folder stays mode 0700, owned by the server's user alone.
        passwd const* postgres = getpwnam( "postgres" );
        if ( postgres == nullptr || chown( m_folder.c_str(), postgres->pw_uid, postgres->pw_gid ) != 0 ) {
            throw std::runtime_error( "cannot hand " + m_folder + " to the user postgres" );
        }
    }
    std::string const data = m_folder + "/data";
    std::string const pgCtl = m_binaries + "/pg_ctl";

    // Started before the server, so that nothing this binary leaves can outlive it; its own
    // session keeps it out of a signal sent to the test's process group.
    std::string stop = pgCtl + " stop -D " + data + " -m fast";
    if ( IsRoot() ) {
        stop = "runuser -u postgres -- " + stop;
    }
    m_watchdog = std::make_unique<PipedChild>(
        "setsid",
        std::vector<std::string>{ "sh", "-c",
                                  "cat >/dev/null; [ -f " + data + "/postmaster.pid ] && " + stop +
                                      "; rm -rf " + m_folder },
        PipedChild::Options{} );

    RunToEnd( AsServerUser( { m_binaries + "/initdb", "-D", data, "-A", "trust", "-U", "korvel",
                              "--no-sync", "-E", "UTF8", "--locale=C" } ) );
    // A port found free may be taken before the server binds it; another one is tried then.
    for ( int attempt = 1;; ++attempt ) {
        m_port = FreePort();
        try {
            RunToEnd( AsServerUser(
                { pgCtl, "start", "-w", "-D", data, "-l", m_folder + "/server.log", "-o",
                  "-c listen_addresses=127.0.0.1 -p " + std::to_string( m_port ) + " -k " +
                      m_folder + " -c fsync=off -c synchronous_commit=off -c full_page_writes=off" } ) );
            return;
        } catch ( std::runtime_error const& ) {
            if ( attempt == 3 ) {
                throw;
            }
        }
    }
}

void PostgresCluster::Stop() {
    if ( m_watchdog ) {
        // The watchdog stops the server and removes the folder once its input closes; waiting for
        // its output to end waits for that.
        m_watchdog->CloseInput();
        try {
            m_watchdog->ReadAll( 60000 );
        } catch ( std::exception const& ) {
        }
        m_watchdog.reset();
    }
}

std::string PostgresCluster::ConnectionString( std::string const& database ) const {
    return "host=127.0.0.1 port=" + std::to_string( m_port ) + " user=korvel dbname=" + database;
}

void PostgresCluster::Run( std::string const& database, std::string const& statements ) {
    RunToEnd( { m_binaries + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                ConnectionString( database ), "-c", statements } );
}

std::string PostgresCluster::FreshDatabase( std::string const& schema ) {
    std::string templateName;
    std::string name;
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        auto found = m_templates.find( schema );
        if ( found == m_templates.end() ) {
            templateName = "template_" + std::to_string( m_templates.size() + 1 );
            Run( "postgres", "CREATE DATABASE " + templateName );
            if ( !schema.empty() ) {
                Run( templateName, schema );
            }
            found = m_templates.emplace( schema, templateName ).first;
        }
        templateName = found->second;
        name = "test_" + std::to_string( ++m_databases );
        // Copying needs the template to have no other session, so copies are made one at a time.
        Run( "postgres", "CREATE DATABASE " + name + " TEMPLATE " + templateName );
    }
    return name;
}
