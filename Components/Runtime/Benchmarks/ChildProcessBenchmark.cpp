// ChildProcessBenchmark.cpp - starting, waiting for and reading child processes against
// posix_spawn and waitpid.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

extern char** environ;

namespace {

constexpr std::size_t TEN_MB = 10 * 1024 * 1024;
std::vector<std::string> const TRUE_COMMAND = { "/bin/true" };
std::vector<std::string> const TEN_MB_COMMAND = { "/bin/sh", "-c",
                                                  "exec head -c 10485760 /dev/zero" };

// One model per process: it owns the process's wait thread.
struct Children {
    CStandardClock clock;
    Posix::ThreadModel threadModel;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
};

Children& GetChildren() {
    static Children children;
    return children;
}

int WaitPid( int pid ) {
    int status = 0;
    while ( waitpid( pid, &status, 0 ) == -1 && errno == EINTR ) {
    }
    return status;
}

// Arguments as posix_spawn takes them; the strings outlive the spawn.
std::vector<char*> Argv( std::vector<std::string> const& arguments ) {
    std::vector<char*> argv;
    for ( auto const& argument : arguments ) {
        argv.push_back( const_cast<char*>( argument.c_str() ) );
    }
    argv.push_back( nullptr );
    return argv;
}

void BM_ChildProcess_SpawnAndWaitTrue( benchmark::State& state ) {
    Children& children = GetChildren();
    ChildProcessOptions const options( TRUE_COMMAND );
    for ( auto _ : state ) {
        auto child = children.model.Spawn( options );
        if ( !child->WaitFor( 30.0, children.stop ) || child->ExitCode().Get() != 0 ) {
            state.SkipWithError( "child failed" );
            break;
        }
    }
}

void BM_PosixSpawn_SpawnAndWaitTrue( benchmark::State& state ) {
    auto argv = Argv( TRUE_COMMAND );
    for ( auto _ : state ) {
        pid_t pid;
        if ( posix_spawn( &pid, argv[0], nullptr, nullptr, argv.data(), environ ) != 0 ||
             WaitPid( pid ) != 0 ) {
            state.SkipWithError( "child failed" );
            break;
        }
    }
}

void BM_ChildProcess_ReadAll10MB( benchmark::State& state ) {
    Children& children = GetChildren();
    ChildProcessOptions options( TEN_MB_COMMAND );
    options.Stdout( ChildProcessStdio::Pipe() );
    for ( auto _ : state ) {
        auto child = children.model.Spawn( options );
        std::string const data =
            child->Stdout().ReadAll( TEN_MB, 60.0, children.clock, children.stop );
        if ( data.size() != TEN_MB || !child->WaitFor( 30.0, children.stop ) ) {
            state.SkipWithError( "short read" );
            break;
        }
    }
    state.SetBytesProcessed( state.iterations() * std::int64_t( TEN_MB ) );
}

// The baseline reads with plain blocking reads, in pieces of range(0) bytes.
void BM_PosixSpawn_Read10MB( benchmark::State& state ) {
    auto argv = Argv( TEN_MB_COMMAND );
    std::vector<char> buffer( static_cast<std::size_t>( state.range( 0 ) ) );
    for ( auto _ : state ) {
        auto pipe = Posix::CreatePipe();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_adddup2( &actions, pipe->WriteFd(), 1 );
        pid_t pid;
        int const spawned = posix_spawn( &pid, argv[0], &actions, nullptr, argv.data(), environ );
        posix_spawn_file_actions_destroy( &actions );
        pipe->CloseWrite();
        if ( spawned != 0 ) {
            state.SkipWithError( "spawn failed" );
            break;
        }
        std::string data;
        for ( ;; ) {
            ssize_t const got = read( pipe->ReadFd(), buffer.data(), buffer.size() );
            if ( got > 0 ) {
                data.append( buffer.data(), std::size_t( got ) );
            } else if ( got == 0 || errno != EINTR ) {
                break;
            }
        }
        WaitPid( pid );
        if ( data.size() != TEN_MB ) {
            state.SkipWithError( "short read" );
            break;
        }
    }
    state.SetBytesProcessed( state.iterations() * std::int64_t( TEN_MB ) );
}

BENCHMARK( BM_ChildProcess_SpawnAndWaitTrue )->UseRealTime()->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_PosixSpawn_SpawnAndWaitTrue )->UseRealTime()->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_ChildProcess_ReadAll10MB )->UseRealTime()->Unit( benchmark::kMillisecond );
BENCHMARK( BM_PosixSpawn_Read10MB )
    ->Arg( 1024 )
    ->Arg( 64 * 1024 )
    ->UseRealTime()
    ->Unit( benchmark::kMillisecond );

}  // namespace
