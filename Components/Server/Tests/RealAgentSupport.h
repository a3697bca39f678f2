// RealAgentSupport.h - real agents for server tests: the KorvelClient program installed in a
// folder of its own, configured with its own config command and run as a child process.

#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace RealAgents {

namespace fs = std::filesystem;

inline std::string ReadFile( fs::path const& path ) {
    std::ifstream in( path, std::ios::binary );
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls every 100 ms until the condition holds; false after the limit, so that a fault fails
// instead of hanging. For conditions read from agents' log files.
template <typename Condition>
bool WaitFor( Condition condition, std::chrono::seconds limit ) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while ( !condition() ) {
        if ( std::chrono::steady_clock::now() > deadline ) {
            return false;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
    }
    return true;
}

// A TCP port free a moment ago.
inline unsigned short FreePort() {
    int const probe = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind( probe, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    socklen_t size = sizeof address;
    ::getsockname( probe, reinterpret_cast<sockaddr*>( &address ), &size );
    ::close( probe );
    return ntohs( address.sin_port );
}

// Starts the program with its arguments, the environment given (`environ` when null), standard
// input from /dev/null and standard output and error into the file (appended with O_APPEND in
// flags, else truncated).
inline pid_t SpawnLogged( std::vector<std::string> words,
                          char* const* environment,
                          fs::path const& out,
                          int flags ) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_addopen( &actions, 0, "/dev/null", O_RDONLY, 0 );
    posix_spawn_file_actions_addopen( &actions, 1, out.c_str(), O_WRONLY | O_CREAT | flags, 0600 );
    posix_spawn_file_actions_adddup2( &actions, 1, 2 );
    std::vector<char*> argv;
    for ( auto& word : words ) {
        argv.push_back( word.data() );
    }
    argv.push_back( nullptr );
    pid_t pid = 0;
    EXPECT_EQ( 0, posix_spawn( &pid, argv[0], &actions, nullptr, argv.data(),
                               environment != nullptr ? environment : environ ) );
    posix_spawn_file_actions_destroy( &actions );
    return pid;
}

// SIGTERM, then SIGKILL when the process has not ended within the limit; pid becomes 0.
inline void StopProcess( pid_t& pid, std::chrono::seconds limit ) {
    if ( pid <= 0 ) {
        return;
    }
    ::kill( pid, SIGTERM );
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while ( std::chrono::steady_clock::now() < deadline ) {
        if ( ::waitpid( pid, nullptr, WNOHANG ) == pid ) {
            pid = 0;
            return;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
    }
    ::kill( pid, SIGKILL );
    ::waitpid( pid, nullptr, 0 );
    pid = 0;
}

// Every file of the folder's Logs folder, joined.
inline std::string LogsOf( fs::path const& folder ) {
    std::string text;
    std::error_code error;
    for ( auto const& entry : fs::directory_iterator( folder / "Logs", error ) ) {
        text += ReadFile( entry.path() );
    }
    return text;
}

// One agent installation beside the built program: a hard link of the executable, the server's
// public key beside it, a home folder, settings written with the program's own config command.
class AgentProcess {
public:
    AgentProcess() {
        std::string pattern =
            ( fs::path( KORVEL_CLIENT_PROGRAM ).parent_path() / "registering-XXXXXX" ).string();
        m_root = ::mkdtemp( pattern.data() );
        fs::create_directories( m_root / "bin" );
        fs::create_directories( m_root / "home" );
        std::error_code error;
        fs::create_hard_link( KORVEL_CLIENT_PROGRAM, Executable(), error );
        if ( error ) {
            fs::copy_file( KORVEL_CLIENT_PROGRAM, Executable() );
        }
    }

    ~AgentProcess() {
        Stop();
        std::error_code error;
        fs::remove_all( m_root, error );
    }

    AgentProcess( AgentProcess const& ) = delete;
    AgentProcess& operator=( AgentProcess const& ) = delete;

    fs::path Executable() const { return m_root / "bin" / "KorvelClient"; }

    fs::path Bin() const { return m_root / "bin"; }

    int Configure( std::string const& action, std::string const& key, std::string const& value ) {
        pid_t const pid = Spawn( { "config", action, key, value } );
        int status = 0;
        ::waitpid( pid, &status, 0 );
        return WIFEXITED( status ) ? WEXITSTATUS( status ) : -1;
    }

    // Registers with the server at the address and port from its own listening port, holding a
    // byte-for-byte copy of the server's key file; a registration a minute, retries within 2 s.
    void ConfigureForServer( fs::path const& keyFile,
                             std::string const& serverName,
                             unsigned short serverPort,
                             unsigned short listenPort ) {
        fs::copy_file( keyFile, Bin() / keyFile.filename() );
        EXPECT_EQ( 0, Configure( "set-string", "ServerName", serverName ) );
        for ( auto const& [key, value] : std::vector<std::pair<std::string, unsigned>>{
                  { "ServerPort", serverPort },
                  { "ListenPort", listenPort },
                  { "StartupDelayInSeconds", 0 },
                  { "LogVerbosityLevel", 60 },
                  { "RegistrationIntervalMinutes", 1 },
                  { "RegistrationInitialRetrySeconds", 1 },
                  { "DEBUG_RegistrationMaxRetrySeconds", 2 },
              } ) {
            EXPECT_EQ( 0, Configure( "set-number", key, std::to_string( value ) ) ) << key;
        }
    }

    // The supervisor in the foreground with its main child.
    void Start() { m_pid = Spawn( { "-debug" } ); }

    // SIGTERM, then SIGKILL for whatever of the installation still runs after 30 s.
    void Stop() { StopProcess( m_pid, std::chrono::seconds( 30 ) ); }

    std::string Logs() const { return LogsOf( Bin() ); }

private:
    pid_t Spawn( std::vector<std::string> words ) {
        words.insert( words.begin(), Executable().string() );
        std::vector<std::string> environment;
        for ( char** variable = environ; *variable != nullptr; ++variable ) {
            if ( std::string( *variable ).rfind( "HOME=", 0 ) != 0 ) {
                environment.push_back( *variable );
            }
        }
        environment.push_back( "HOME=" + ( m_root / "home" ).string() );
        std::vector<char*> envp;
        for ( auto& variable : environment ) {
            envp.push_back( variable.data() );
        }
        envp.push_back( nullptr );
        return SpawnLogged( std::move( words ), envp.data(), m_root / "out.txt", O_APPEND );
    }

    fs::path m_root;
    pid_t m_pid = 0;
};

// Whether every agent's logs hold the text.
template <typename Agents>
bool AllLogsContain( Agents const& agents, std::string const& text ) {
    for ( auto const& agent : agents ) {
        if ( agent->Logs().find( text ) == std::string::npos ) {
            return false;
        }
    }
    return true;
}

// How often the text occurs in the logs.
inline std::size_t Occurrences( std::string const& logs, std::string const& text ) {
    std::size_t count = 0;
    for ( std::size_t at = logs.find( text ); at != std::string::npos;
          at = logs.find( text, at + 1 ) ) {
        ++count;
    }
    return count;
}

}  // namespace RealAgents
