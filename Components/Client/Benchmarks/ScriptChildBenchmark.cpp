// ScriptChildBenchmark.cpp - Python evaluation in a fresh sub-interpreter against one persistent
// interpreter, a script-child round trip against in-process evaluation, and 1 MiB answers
// through the frame protocol against the same bytes over a raw pipe.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "Client/Sensors/PythonEngine.h"
#include "Client/Sensors/ScriptChild.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Tests/SharedChildProcessModel.h"
#include "Protobuf/ScriptChild.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

namespace {

char const* const SCRIPT = "korvel.result = 'value'";

void BM_PythonFreshSubInterpreter( benchmark::State& state ) {
    InitializePython();
    CStandardClock clock;
    std::vector<std::string> results;
    for ( auto _ : state ) {
        EvaluatePythonQuery( nullptr, SCRIPT, results, false, 60000, 0, clock, 0, true );
    }
}

// The same statement in the main interpreter, which lives on between runs.
void BM_PythonPersistentInterpreter( benchmark::State& state ) {
    InitializePython();
    // The runtime was loaded with global symbols, so the process finds them by name.
    auto ensure = reinterpret_cast<int ( * )()>( dlsym( RTLD_DEFAULT, "PyGILState_Ensure" ) );
    auto release =
        reinterpret_cast<void ( * )( int )>( dlsym( RTLD_DEFAULT, "PyGILState_Release" ) );
    auto run =
        reinterpret_cast<int ( * )( char const* )>( dlsym( RTLD_DEFAULT, "PyRun_SimpleString" ) );
    int const gil = ensure();
    run( "class _K(object):\n    result = None\nkorvel = _K()\n" );
    for ( auto _ : state ) {
        run( SCRIPT );
    }
    release( gil );
}

struct ChildFixture {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    ChildProcessModel& model = SharedChildProcessModel();
    StopEvent stop;
    SensorEnvironment environment{ threadModel };
};

// The protocol and process hops of a script-child run, with a stand-in child that answers at
// once; compare with the in-process evaluation above.
void BM_ScriptChildRoundTrip( benchmark::State& state ) {
    ChildFixture f;
    ScriptChild child( f.clock, f.stop, f.threadModel, f.model, f.environment,
                       std::string( "/usr/bin/python3 " ) + SCRIPT_CHILD_HELPER + " good" );
    child.SetMaxRunsBeforeRespawn( 1000 );
    child.Run( TimeDifference( 60 ), SCRIPT, "Python", false, 0 );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( child.Run( TimeDifference( 60 ), SCRIPT, "Python", false, 0 ) );
    }
}

std::size_t const MEBIBYTE = 1024 * 1024;

void BM_FramedMebibyteResponse( benchmark::State& state ) {
    ChildFixture f;
    auto pipe = Posix::CreatePipe();
    Unix::ChildProcessSource source( f.clock, pipe->TakeRead() );
    Unix::ChildProcessSink sink( f.clock, pipe->TakeWrite() );
    ScriptChildChannel channel( source, sink, f.clock, f.stop );
    ScriptChildProto::Response response;
    response.set_type( ScriptChildProto::Response::DONE_SUCCESS );
    response.set_text( std::string( MEBIBYTE, 'x' ) );
    for ( auto _ : state ) {
        std::thread writer( [&] { channel.SendResponse( response, TimeDifference( 60 ) ); } );
        ScriptChildProto::Response received;
        channel.ReceiveResponse( received, TimeDifference( 60 ) );
        writer.join();
        benchmark::DoNotOptimize( received.text().size() );
    }
    state.SetBytesProcessed( state.iterations() * MEBIBYTE );
}

// The same bytes through the process layer's pipe ends, without frames: what the channel
// builds on.
void BM_PipeEndsMebibyte( benchmark::State& state ) {
    ChildFixture f;
    auto pipe = Posix::CreatePipe();
    Unix::ChildProcessSource source( f.clock, pipe->TakeRead() );
    Unix::ChildProcessSink sink( f.clock, pipe->TakeWrite() );
    std::string const data( MEBIBYTE, 'x' );
    std::vector<unsigned char> buffer( MEBIBYTE );
    for ( auto _ : state ) {
        std::thread writer( [&] {
            sink.Write( Range<unsigned char const*>(
                            reinterpret_cast<unsigned char const*>( data.data() ),
                            reinterpret_cast<unsigned char const*>( data.data() ) + data.size() ),
                        TimeDifference( 60 ), f.stop );
        } );
        std::size_t got = 0;
        while ( got < buffer.size() ) {
            got += source.ReadSome(
                Range<unsigned char*>( buffer.data() + got, buffer.data() + buffer.size() ),
                TimeDifference( 60 ), f.stop );
        }
        writer.join();
        benchmark::DoNotOptimize( got );
    }
    state.SetBytesProcessed( state.iterations() * MEBIBYTE );
}

void BM_RawPipeMebibyte( benchmark::State& state ) {
    int fds[2];
    if ( ::pipe( fds ) != 0 ) {
        state.SkipWithError( "pipe" );
        return;
    }
    std::string const data( MEBIBYTE, 'x' );
    std::string buffer( MEBIBYTE, '\0' );
    for ( auto _ : state ) {
        std::thread writer( [&] {
            std::size_t done = 0;
            while ( done < data.size() ) {
                ssize_t n = ::write( fds[1], data.data() + done, data.size() - done );
                if ( n <= 0 ) {
                    return;
                }
                done += static_cast<std::size_t>( n );
            }
        } );
        std::size_t got = 0;
        while ( got < buffer.size() ) {
            ssize_t n = ::read( fds[0], buffer.data() + got, buffer.size() - got );
            if ( n <= 0 ) {
                break;
            }
            got += static_cast<std::size_t>( n );
        }
        writer.join();
        benchmark::DoNotOptimize( got );
    }
    state.SetBytesProcessed( state.iterations() * MEBIBYTE );
    ::close( fds[0] );
    ::close( fds[1] );
}

BENCHMARK( BM_PythonFreshSubInterpreter )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_PythonPersistentInterpreter )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_ScriptChildRoundTrip )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_FramedMebibyteResponse )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_PipeEndsMebibyte )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_RawPipeMebibyte )->Unit( benchmark::kMicrosecond );

}  // namespace
