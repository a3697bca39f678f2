// PipedChild.h - a child process started by a test, its standard input and output on pipes.

#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

// The program (found on the PATH) run with the arguments, standard error joined to standard
// output; sent the signal and reaped when the object goes. Failures name the program.
class PipedChild {
public:
    struct Options {
        std::string folder;  // the working folder; empty keeps the test's own
        int killSignal = SIGKILL;
    };

    PipedChild( std::string const& program,
                std::vector<std::string> const& arguments,
                Options options )
        : m_program( program ), m_options( std::move( options ) ) {
        int in[2];
        int out[2];
        if ( pipe2( in, O_CLOEXEC ) != 0 || pipe2( out, O_CLOEXEC ) != 0 ) {
            throw std::runtime_error( "pipe failed" );
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_adddup2( &actions, in[0], 0 );
        posix_spawn_file_actions_adddup2( &actions, out[1], 1 );
        posix_spawn_file_actions_adddup2( &actions, out[1], 2 );
        if ( !m_options.folder.empty() ) {
            posix_spawn_file_actions_addchdir_np( &actions, m_options.folder.c_str() );
        }
        std::vector<std::string> all{ program };
        all.insert( all.end(), arguments.begin(), arguments.end() );
        std::vector<char*> argv;
        for ( auto& argument : all ) {
            argv.push_back( argument.data() );
        }
        argv.push_back( nullptr );
        int const spawned =
            posix_spawnp( &m_pid, program.c_str(), &actions, nullptr, argv.data(), environ );
        posix_spawn_file_actions_destroy( &actions );
        close( in[0] );
        close( out[1] );
        m_stdin = in[1];
        m_stdout = out[0];
        if ( spawned != 0 ) {
            m_pid = -1;
            throw std::runtime_error( program + " could not be started" );
        }
    }

    ~PipedChild() {
        CloseInput();
        if ( m_pid > 0 ) {
            kill( m_pid, m_options.killSignal );
            waitpid( m_pid, nullptr, 0 );
        }
        close( m_stdout );
    }

    PipedChild( PipedChild const& ) = delete;
    PipedChild& operator=( PipedChild const& ) = delete;

    void Write( std::string const& text ) {
        std::size_t written = 0;
        while ( written < text.size() ) {
            ssize_t const n = ::write( m_stdin, text.data() + written, text.size() - written );
            if ( n <= 0 ) {
                throw std::runtime_error( "write to " + m_program + " failed" );
            }
            written += static_cast<std::size_t>( n );
        }
    }

    void CloseInput() {
        if ( m_stdin >= 0 ) {
            close( m_stdin );
            m_stdin = -1;
        }
    }

    // The first line of output not yet taken, without its line feed.
    std::string ReadLine( int timeoutMilliseconds = 20000 ) {
        while ( m_output.find( '\n' ) == std::string::npos && !m_ended ) {
            ReadSome( timeoutMilliseconds );
        }
        std::size_t const end = m_output.find( '\n' );
        std::string line = m_output.substr( 0, end );
        m_output.erase( 0, end == std::string::npos ? end : end + 1 );
        return line;
    }

    // Reads output until it holds the fragment or the output ends; all output so far.
    std::string ReadUntil( std::string const& fragment, int timeoutMilliseconds = 20000 ) {
        while ( m_output.find( fragment ) == std::string::npos && !m_ended ) {
            ReadSome( timeoutMilliseconds );
        }
        return m_output;
    }

    // The rest of the line that begins with the fragment, once the whole line has come.
    std::string ReadLineAfter( std::string const& fragment, int timeoutMilliseconds = 20000 ) {
        for ( ;; ) {
            std::size_t const at = m_output.find( fragment );
            std::size_t const end = at == std::string::npos ? at : m_output.find( '\n', at );
            if ( end != std::string::npos ) {
                return m_output.substr( at + fragment.size(), end - at - fragment.size() );
            }
            if ( m_ended ) {
                throw std::runtime_error( m_program + " never said " + fragment +
                                          "; it said: " + m_output );
            }
            ReadSome( timeoutMilliseconds );
        }
    }

    // All output until the process closes it.
    std::string ReadAll( int timeoutMilliseconds = 20000 ) {
        while ( !m_ended ) {
            ReadSome( timeoutMilliseconds );
        }
        return m_output;
    }

private:
    void ReadSome( int timeoutMilliseconds ) {
        pollfd descriptor{ m_stdout, POLLIN, 0 };
        if ( poll( &descriptor, 1, timeoutMilliseconds ) <= 0 ) {
            throw std::runtime_error( m_program + " said nothing in time; so far: " + m_output );
        }
        char buffer[65536];
        ssize_t const got = ::read( m_stdout, buffer, sizeof buffer );
        if ( got <= 0 ) {
            m_ended = true;
            return;
        }
        m_output.append( buffer, static_cast<std::size_t>( got ) );
    }

    std::string m_program;
    Options m_options;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    bool m_ended = false;
    std::string m_output;
};
