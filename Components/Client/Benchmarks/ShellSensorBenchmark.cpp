// ShellSensorBenchmark.cpp - one shell sensor run end to end (files written, dash in its own
// process group, output read and parsed, files removed) against a bare posix_spawn of
// "/bin/sh -c" and a wait.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Tests/SharedChildProcessModel.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

extern char** environ;

namespace {

void BM_ShellSensorEndToEnd( benchmark::State& state ) {
    char folderTemplate[] = "/tmp/korvel-shell-bench-XXXXXX";
    std::string const folder = mkdtemp( folderTemplate );
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    ChildProcessModel& model = SharedChildProcessModel();
    StopEvent stop;
    SensorDatabase database( ":memory:" );
    SensorEnvironment environment( threadModel );
    UnixSensorEvaluationInterface evaluator( model, threadModel, clock, {}, database, "",
                                             folder + "/VB", stop, false, 5, false, environment );
    SensorEvaluationData const sensor( "Hi", "echo hi", false, false, false, false, 60, 7, 1, 0, 0,
                                       0 );
    for ( auto _ : state ) {
        SensorEvaluationResult const result =
            evaluator.DoEvaluateSensor( sensor, 0, SensorEvaluationMode::Normal );
        if ( result.Strings().size() != 1 ) {
            state.SkipWithError( "no value" );
            break;
        }
    }
    rmdir( ( folder + "/VB" ).c_str() );
    rmdir( folder.c_str() );
}

void BM_PosixSpawnShellAndWait( benchmark::State& state ) {
    char arg0[] = "/bin/sh";
    char arg1[] = "-c";
    char arg2[] = "echo hi >/dev/null";
    char* argv[] = { arg0, arg1, arg2, nullptr };
    for ( auto _ : state ) {
        pid_t pid = 0;
        if ( posix_spawn( &pid, "/bin/sh", nullptr, nullptr, argv, environ ) != 0 ) {
            state.SkipWithError( "spawn failed" );
            break;
        }
        int status = 0;
        waitpid( pid, &status, 0 );
    }
}

// The runtime's own spawn and wait of the same command, without the sensor's files.
void BM_ChildProcessModelShellAndWait( benchmark::State& state ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    ChildProcessModel& model = SharedChildProcessModel();
    StopEvent stop;
    ChildProcessOptions options(
        std::vector<std::string>{ "/bin/sh", "-c", "echo hi >/dev/null" } );
    options.UseProcessGroup( true ).KillOnClose( true );
    for ( auto _ : state ) {
        auto process = model.Spawn( options );
        process->WaitFor( 60, stop );
    }
}

}  // namespace

BENCHMARK( BM_ChildProcessModelShellAndWait )->Unit( benchmark::kMicrosecond )->UseRealTime();
BENCHMARK( BM_ShellSensorEndToEnd )->Unit( benchmark::kMicrosecond )->UseRealTime();
BENCHMARK( BM_PosixSpawnShellAndWait )->Unit( benchmark::kMicrosecond )->UseRealTime();
