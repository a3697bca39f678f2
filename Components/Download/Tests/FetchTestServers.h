// FetchTestServers.h - the python3 stub server and the test CA used by the fetching tests.

#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

// A folder removed with everything in it when the object goes.
class FetchTestFolder {
public:
    FetchTestFolder() {
        char pattern[] = "/tmp/korvel-fetch-XXXXXX";
        if ( mkdtemp( pattern ) == nullptr ) {
            throw std::runtime_error( "mkdtemp failed" );
        }
        m_path = pattern;
    }

    ~FetchTestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all( m_path, ignored );
    }

    std::string const& Path() const { return m_path; }

    std::string operator/( std::string const& name ) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// One stub_server.py process on 127.0.0.1 with a port of its own; stopped with the object.
class StubServer {
public:
    StubServer( std::string const& mode, std::vector<std::string> const& options = {} )
        : m_log( m_folder / "requests.log" ) {
        std::vector<std::string> words = {
            "python3", std::string( KORVEL_FETCH_TEST_DATA ) + "/stub_server.py", mode, m_log };
        words.insert( words.end(), options.begin(), options.end() );
        std::vector<char*> argv;
        for ( auto& word : words ) {
            argv.push_back( word.data() );
        }
        argv.push_back( nullptr );
        int pipeEnds[2];
        if ( pipe( pipeEnds ) != 0 ) {
            throw std::runtime_error( "pipe failed" );
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_adddup2( &actions, pipeEnds[1], STDOUT_FILENO );
        posix_spawn_file_actions_addclose( &actions, pipeEnds[0] );
        int failed = posix_spawnp( &m_pid, "python3", &actions, nullptr, argv.data(), environ );
        posix_spawn_file_actions_destroy( &actions );
        close( pipeEnds[1] );
        if ( failed != 0 ) {
            close( pipeEnds[0] );
            throw std::runtime_error( "cannot start python3" );
        }
        std::string line;
        char c;
        while ( read( pipeEnds[0], &c, 1 ) == 1 && c != '\n' ) {
            line.push_back( c );
        }
        close( pipeEnds[0] );
        m_port = static_cast<unsigned short>( std::atoi( line.c_str() ) );
        if ( m_port == 0 ) {
            Stop();
            throw std::runtime_error( "stub server did not start" );
        }
    }

    ~StubServer() { Stop(); }

    unsigned short Port() const { return m_port; }

    // scheme://host:port + path
    std::string URL( std::string const& path,
                     std::string const& host = "127.0.0.1",
                     std::string const& scheme = "" ) const {
        std::string s = scheme.empty() ? m_scheme : scheme;
        return s + "://" + host + ":" + std::to_string( m_port ) + path;
    }

    void SetScheme( std::string const& scheme ) { m_scheme = scheme; }

    // The JSON lines of the requests received so far.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        std::ifstream in( m_log );
        for ( std::string line; std::getline( in, line ); ) {
            lines.push_back( line );
        }
        return lines;
    }

    std::string AllRequests() const {
        std::string all;
        for ( auto const& line : Requests() ) {
            all += line + "\n";
        }
        return all;
    }

private:
    void Stop() {
        if ( m_pid > 0 ) {
            kill( m_pid, SIGTERM );
            int status = 0;
            waitpid( m_pid, &status, 0 );
            m_pid = 0;
        }
    }

    FetchTestFolder m_folder;
    std::string m_log;
    pid_t m_pid = 0;
    unsigned short m_port = 0;
    std::string m_scheme = "http";
};

// A plain file server for revocation lists, then the test CA whose server certificates point at
// it, made once per process.
class FetchTestPKI {
public:
    static FetchTestPKI& Get() {
        static FetchTestPKI instance;
        return instance;
    }

    std::string Path( std::string const& name ) const { return m_folder / name; }

    std::string CRLURL() const { return m_files.URL( "/files/ca.crl" ); }

    StubServer& Files() { return m_files; }

private:
    FetchTestPKI() : m_files( "http", { "--files", m_folder.Path() } ) {
        std::string command = std::string( "sh " ) + KORVEL_FETCH_TEST_DATA + "/make_pki.sh '" +
                              m_folder.Path() + "' '" + CRLURL() + "' >/dev/null 2>&1";
        if ( std::system( command.c_str() ) != 0 ) {
            throw std::runtime_error( "make_pki.sh failed" );
        }
    }

    FetchTestFolder m_folder;
    StubServer m_files;
};
