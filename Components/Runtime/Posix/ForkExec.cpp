// ForkExec.cpp - starting a program by fork and exec, with the child's failures reported in the
// parent.

#include "Runtime/Posix/ForkExec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "Runtime/PlatformTime.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/PosixTime.h"

extern char** environ;

namespace Unix {

static_assert( sizeof( nfds_t ) == sizeof( unsigned long ),
               "the test hook takes nfds_t as unsigned long" );

namespace {

int ( *g_reportPoll )( pollfd*, unsigned long, int ) = nullptr;

constexpr int REPORT_WAIT_MILLIS = 1000;

// The child's side, between fork and exec: system calls only, no allocation, no locks.
[[noreturn]] void FailChildStep( int reportFd, std::int32_t step ) {
    std::int32_t const record[2] = { step, errno };
    while ( write( reportFd, record, sizeof record ) == -1 && errno == EINTR ) {
    }
    _exit( 127 );
}

int Dup2( int from, int to ) {
    int result;
    while ( ( result = dup2( from, to ) ) == -1 && errno == EINTR ) {
    }
    return result;
}

bool ClearCloseExec( int fd ) {
    int const flags = fcntl( fd, F_GETFD );
    return flags != -1 && fcntl( fd, F_SETFD, flags & ~FD_CLOEXEC ) != -1;
}

[[noreturn]] void RunChild( int reportFd,
                            char const* path,
                            char* const* argv,
                            char* const* envp,
                            char const* workingDir,
                            int const* stdio,
                            Range<int const*> inherited,
                            bool processGroup ) {
    if ( processGroup && setpgid( 0, 0 ) == -1 ) {
        FailChildStep( reportFd, 1 );
    }
    if ( workingDir != nullptr && chdir( workingDir ) == -1 ) {
        FailChildStep( reportFd, 2 );
    }
    int fds[3] = { stdio[0], stdio[1], stdio[2] };
    // A parent started with a standard descriptor closed may have handed one of 0 to 2 for
    // another slot; move those out of the way so that no dup2 overwrites a later source.
    for ( int i = 0; i < 3; ++i ) {
        if ( fds[i] >= 0 && fds[i] < 3 && fds[i] != i ) {
            fds[i] = fcntl( fds[i], F_DUPFD_CLOEXEC, 3 );
            if ( fds[i] == -1 ) {
                FailChildStep( reportFd, 3 );
            }
        }
    }
    for ( int i = 0; i < 3; ++i ) {
        if ( fds[i] == -1 ) {
            continue;
        }
        // dup2 onto itself would keep close-on-exec.
        bool const done = fds[i] == i ? ClearCloseExec( i ) : Dup2( fds[i], i ) != -1;
        if ( !done ) {
            FailChildStep( reportFd, 3 );
        }
    }
    for ( int fd : inherited ) {
        if ( !ClearCloseExec( fd ) ) {
            FailChildStep( reportFd, 4 );
        }
    }
    execve( path, argv, envp );
    FailChildStep( reportFd, 5 );
}

void KillAndReap( int pid ) {
    kill( pid, SIGKILL );
    int status;
    while ( waitpid( pid, &status, 0 ) == -1 && errno == EINTR ) {
    }
}

std::string DescribeFailure( std::int32_t step,
                             std::int32_t error,
                             char const* path,
                             char const* workingDir ) {
    switch ( step ) {
    case 1:
        return "Failed to set child process group: " + ErrnoToString( error );
    case 2:
        return std::string( "Failed to set child working directory to \"" ) +
               ( workingDir != nullptr ? workingDir : "" ) + "\": " + ErrnoToString( error );
    case 3:
        return "Failed to set child stdio: " + ErrnoToString( error );
    case 4:
        return "Failed to set inherited file descriptor: " + ErrnoToString( error );
    case 5:
        return std::string( "Failed to execute \"" ) + path + "\": " + ErrnoToString( error );
    default:
        return "Unexpected error";
    }
}

// Waits up to REPORT_WAIT_MILLIS for the report pipe; the result of the last poll, errno set on -1.
int PollReport( int fd ) {
    LinuxMonotonicClock clock;
    MonotonicTime const deadline = clock.Now() + TimeDifference( REPORT_WAIT_MILLIS / 1000.0 );
    int millis = REPORT_WAIT_MILLIS;
    for ( ;; ) {
        pollfd entry = {};
        entry.fd = fd;
        entry.events = POLLIN;
        int const result =
            g_reportPoll != nullptr ? g_reportPoll( &entry, 1, millis ) : poll( &entry, 1, millis );
        if ( result != -1 || errno != EINTR ) {
            return result;
        }
        // Signals must not stretch the wait beyond its deadline.
        millis = Posix::WaitTimeMillis( deadline - clock.Now() );
    }
}

}  // namespace

ExecArgs::ExecArgs( std::vector<std::string> const& arguments,
                    std::map<std::string, std::string> const& environment,
                    char* const* currentEnvironment,
                    std::vector<std::string> const& dropped ) {
    CreateArgv( arguments );
    MergeEnvironment( currentEnvironment, environment, dropped );
}

char* const* ExecArgs::GetCurrentProcessEnvironment() {
    return environ;
}

void ExecArgs::MakeStringArray( std::vector<std::string> const& strings,
                                std::vector<char>& characters,
                                std::vector<char*>& pointers ) {
    std::vector<std::size_t> offsets;
    offsets.reserve( strings.size() );
    for ( std::string const& text : strings ) {
        offsets.push_back( characters.size() );
        characters.insert( characters.end(), text.begin(), text.end() );
        characters.push_back( '\0' );
    }
    // Pointers only once the characters have stopped moving.
    for ( std::size_t offset : offsets ) {
        pointers.push_back( characters.data() + offset );
    }
    pointers.push_back( nullptr );
}

void ExecArgs::CreateArgv( std::vector<std::string> const& arguments ) {
    if ( arguments.empty() ) {
        throw CreateProcessException(
            "UnixRunCommand: Failed to create process: no command specified" );
    }
    MakeStringArray( arguments, m_argumentCharacters, m_argumentPointers );
}

void ExecArgs::MergeEnvironment( char* const* current,
                                 std::map<std::string, std::string> const& environment,
                                 std::vector<std::string> const& dropped ) {
    auto isDropped = [&dropped]( std::string const& name ) {
        for ( std::string const& pattern : dropped ) {
            if ( !pattern.empty() && pattern.back() == '*'
                     ? name.compare( 0, pattern.size() - 1, pattern, 0, pattern.size() - 1 ) == 0
                     : name == pattern ) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> entries;
    for ( char* const* entry = current; entry != nullptr && *entry != nullptr; ++entry ) {
        std::string text( *entry );
        std::string const name = text.substr( 0, text.find( '=' ) );
        if ( environment.find( name ) == environment.end() && !isDropped( name ) ) {
            entries.push_back( std::move( text ) );
        }
    }
    for ( auto const& [name, value] : environment ) {
        entries.push_back( name + "=" + value );
    }
    MakeStringArray( entries, m_environmentCharacters, m_environmentPointers );
}

namespace {

// The same steps through posix_spawn, which starts the child without copying this process's
// page tables and returns once it has exec'd: the cost of fork grows with the parent's size. No
// pid and the error number when a step failed; the caller learns which step by the fork path.
int TrySpawn( char const* path,
              char* const* argv,
              char* const* envp,
              char const* workingDir,
              int const* stdio,
              Range<int const*> inherited,
              bool processGroup,
              int& pid ) {
    struct Actions {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;

        Actions() {
            posix_spawn_file_actions_init( &actions );
            posix_spawnattr_init( &attributes );
        }

        ~Actions() {
            posix_spawnattr_destroy( &attributes );
            posix_spawn_file_actions_destroy( &actions );
        }
    } spawn;

    int error = 0;
    if ( processGroup ) {
        error = posix_spawnattr_setflags( &spawn.attributes, POSIX_SPAWN_SETPGROUP );
        error = error != 0 ? error : posix_spawnattr_setpgroup( &spawn.attributes, 0 );
    }
    if ( error == 0 && workingDir != nullptr ) {
        error = posix_spawn_file_actions_addchdir_np( &spawn.actions, workingDir );
    }
    // A dup2 onto itself clears close-on-exec, as the fork path's steps do.
    for ( int i = 0; i < 3 && error == 0; ++i ) {
        if ( stdio[i] != -1 ) {
            error = posix_spawn_file_actions_adddup2( &spawn.actions, stdio[i], i );
        }
    }
    for ( int fd : inherited ) {
        error = error != 0 ? error : posix_spawn_file_actions_adddup2( &spawn.actions, fd, fd );
    }
    pid_t child = -1;
    error = error != 0 ? error
                       : posix_spawn( &child, path, &spawn.actions, &spawn.attributes, argv, envp );
    pid = child;
    return error;
}

// posix_spawn's dup2s run in order, so a standard descriptor handed for another slot would be
// overwritten before use; the fork path moves those aside first.
bool SpawnKeepsStdio( int const* stdio ) {
    for ( int i = 0; i < 3; ++i ) {
        if ( stdio[i] >= 0 && stdio[i] < 3 && stdio[i] != i ) {
            return false;
        }
    }
    return true;
}

// fork, the child's steps with a report of the failed one, and exec.
int ForkExecByFork( char const* path,
                    char* const* argv,
                    char* const* envp,
                    char const* workingDir,
                    int* stdio,
                    Range<int const*> inherited,
                    bool processGroup ) {
    Owned<Posix::Pipe*, DisposeByDeleting> report = Posix::CreatePipe();
    int const pid = fork();
    if ( pid == -1 ) {
        throw ErrnoException( "Failed to fork child process", errno );
    }
    if ( pid == 0 ) {
        RunChild( report->WriteFd(), path, argv, envp, workingDir, stdio, inherited, processGroup );
    }
    report->CloseWrite();

    int const polled = PollReport( report->ReadFd() );
    if ( polled == -1 ) {
        // Whether the program runs is unknown, and the caller gets no handle to it.
        int const error = errno;
        KillAndReap( pid );
        throw ErrnoException( "Failed to poll child process start report", error );
    }
    if ( polled > 0 ) {
        std::int32_t record[2] = { 0, 0 };
        ssize_t got;
        while ( ( got = read( report->ReadFd(), record, sizeof record ) ) == -1 &&
                errno == EINTR ) {
        }
        // End of data: exec closed the pipe, the program runs.
        if ( got != 0 ) {
            if ( got != static_cast<ssize_t>( sizeof record ) ) {
                record[0] = 0;
            }
            KillAndReap( pid );
            throw ForkExecFailed( "ForkExecFailed:  " +
                                  DescribeFailure( record[0], record[1], path, workingDir ) );
        }
    }
    if ( processGroup ) {
        // Whichever process runs first, the group exists before the caller signals it.
        setpgid( pid, pid );
    }
    return pid;
}

}  // namespace

int ForkExec( char const* path,
              char* const* argv,
              char* const* envp,
              char const* workingDir,
              int* stdio,
              Range<int const*> inherited,
              bool processGroup ) {
    // A poll hook means a test is watching the fork path's report.
    if ( g_reportPoll == nullptr && SpawnKeepsStdio( stdio ) ) {
        int pid = -1;
        // The child leads its group before it execs, so the caller may signal the group at once.
        if ( TrySpawn( path, argv, envp, workingDir, stdio, inherited, processGroup, pid ) == 0 ) {
            return pid;
        }
        // Failures are rare; the fork path repeats the steps and names the one that fails.
    }
    return ForkExecByFork( path, argv, envp, workingDir, stdio, inherited, processGroup );
}

void SetReportPollForTesting( int ( *pollFunction )( pollfd*, unsigned long, int ) ) {
    g_reportPoll = pollFunction;
}

}  // namespace Unix
