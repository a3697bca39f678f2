// StartupBenchmark.cpp - how long the executable takes to start, run a short command and end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A folder of its own with a hard link of the executable, a settings database holding K and a
// home folder; removed at exit.
struct ProgramFolder {
    ProgramFolder() {
        std::string pattern = ( fs::temp_directory_path() / "korvel-startup-XXXXXX" ).string();
        root = mkdtemp( pattern.data() );
        fs::create_directories( root / "home" );
        exe = root / "KorvelClient";
        std::error_code error;
        fs::create_hard_link( KORVEL_CLIENT_PROGRAM, exe, error );
        if ( error ) {
            fs::copy_file( KORVEL_CLIENT_PROGRAM, exe );
        }
        setenv( "HOME", ( root / "home" ).c_str(), 1 );
        Run( { exe.string(), "config", "set", "K", "value" } );
    }

    ~ProgramFolder() { fs::remove_all( root ); }

    static void Run( std::vector<std::string> words ) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_addopen( &actions, 1, "/dev/null", O_WRONLY, 0 );
        std::vector<char*> argv;
        for ( auto& word : words ) {
            argv.push_back( word.data() );
        }
        argv.push_back( nullptr );
        pid_t pid = 0;
        if ( posix_spawn( &pid, argv[0], &actions, nullptr, argv.data(), environ ) != 0 ) {
            throw std::runtime_error( "cannot start " + words[0] );
        }
        posix_spawn_file_actions_destroy( &actions );
        int status = 0;
        waitpid( pid, &status, 0 );
        if ( !WIFEXITED( status ) || WEXITSTATUS( status ) != 0 ) {
            throw std::runtime_error( words[0] + " failed" );
        }
    }

    fs::path root;
    fs::path exe;
};

ProgramFolder& Folder() {
    static ProgramFolder folder;
    return folder;
}

void Baseline_TrueProcess( benchmark::State& state ) {
    for ( auto _ : state ) {
        ProgramFolder::Run( { "/bin/true" } );
    }
}

BENCHMARK( Baseline_TrueProcess )->Unit( benchmark::kMillisecond );

void KorvelClient_Version( benchmark::State& state ) {
    std::string const exe = Folder().exe.string();
    for ( auto _ : state ) {
        ProgramFolder::Run( { exe, "-v" } );
    }
}

BENCHMARK( KorvelClient_Version )->Unit( benchmark::kMillisecond );

void KorvelClient_ConfigGet( benchmark::State& state ) {
    std::string const exe = Folder().exe.string();
    for ( auto _ : state ) {
        ProgramFolder::Run( { exe, "config", "get", "K" } );
    }
}

BENCHMARK( KorvelClient_ConfigGet )->Unit( benchmark::kMillisecond );

}  // namespace
