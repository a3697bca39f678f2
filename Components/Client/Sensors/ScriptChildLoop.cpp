// ScriptChildLoop.cpp - the script child's request loop.

#include "Client/Sensors/ScriptChildLoop.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Client/Sensors/ScriptChild.h"
#include "Client/Sensors/SensorEvaluationInterface.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Protobuf/ScriptChild.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"

extern char** environ;

namespace {

std::uint64_t Microseconds( timeval const& t ) {
    return std::uint64_t( t.tv_sec ) * 1000000u + std::uint64_t( t.tv_usec );
}

std::string CurrentDirectory() {
    char buffer[1024];
    if ( ::getcwd( buffer, sizeof buffer ) == nullptr ) {
        throw ErrnoException( "Failed to get current directory", errno );
    }
    return buffer;
}

std::string JoinLines( std::vector<std::string> const& lines ) {
    std::string text;
    for ( std::size_t i = 0; i < lines.size(); ++i ) {
        if ( i != 0 ) {
            text += '\n';
        }
        text += lines[i];
    }
    return text;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> GetProcessCpuTimes() {
    rusage self{};
    if ( ::getrusage( RUSAGE_SELF, &self ) != 0 ) {
        throw ErrnoException( "Failed to get RUSAGE_SELF", errno );
    }
    rusage children{};
    if ( ::getrusage( RUSAGE_CHILDREN, &children ) != 0 ) {
        throw ErrnoException( "Failed to get RUSAGE_CHILDREN", errno );
    }
    return { Microseconds( self.ru_utime ) + Microseconds( children.ru_utime ),
             Microseconds( self.ru_stime ) + Microseconds( children.ru_stime ) };
}

std::vector<std::string> GetEnvironmentStrings() {
    std::vector<std::string> entries;
    for ( char** entry = environ; entry != nullptr && *entry != nullptr; ++entry ) {
        entries.emplace_back( *entry );
    }
    return entries;
}

std::string DescribeEnvironmentChange( std::vector<std::string> const& before,
                                       std::vector<std::string> const& after ) {
    std::size_t const count = std::max( before.size(), after.size() );
    for ( std::size_t i = 0; i < count; ++i ) {
        if ( i < before.size() && i < after.size() ) {
            if ( before[i] != after[i] ) {
                return before[i] + " != " + after[i];
            }
        } else if ( i < after.size() ) {
            return after[i] + " was added";
        } else {
            return before[i] + " was removed";
        }
    }
    return std::string();
}

void RunScriptChild( ChildProcessSource& source,
                     ChildProcessSink& sink,
                     SensorEvaluationInterface& evaluator,
                     Clock& clock,
                     StopEvent const& stop,
                     ScriptChildPythonEvaluator const& evaluatePython ) {
    ScriptChildChannel channel( source, sink, clock, stop );
    evaluator.SetSyncCompletedFlag( true );
    std::string const workingDirectory = CurrentDirectory();
    std::vector<std::string> const startEnvironment = GetEnvironmentStrings();

    while ( !stop.IsStopped() ) {
        ScriptChildProto::Request request;
        ScriptChildChannel::Result result =
            channel.ReceiveRequest( request, TimeDifference( 3600 ) );
        if ( result != ScriptChildChannel::Result::Success ) {
            KORVEL_LOG( 10, "Sensor child process failed to receive from parent: "
                                << ScriptChildChannel::GetErrorMessage( result ) );
            return;
        }
        auto const before = GetProcessCpuTimes();
        evaluator.ResetCachedSuperHashes();

        bool mustEnd = false;
        ScriptChildProto::Response response;
        response.set_sequence( request.sequence() );
        try {
            if ( request.engine() == "Python" ) {
                ScriptChildPythonRequest python;
                python.script = request.script();
                python.transcodeFlag = request.transcode_flag();
                python.timeoutMilliseconds = request.timeout_ms();
                python.sensorSuperHash = request.sensor_super_hash();
                std::vector<std::string> lines = evaluatePython( evaluator, python );
                response.set_type( ScriptChildProto::Response::DONE_SUCCESS );
                response.set_text( JoinLines( lines ) );
            } else {
                response.set_type( ScriptChildProto::Response::DONE_FAILURE );
                response.set_text( "Unknown sensor type: " + request.engine() );
            }
        } catch ( StopException const& ) {
            throw;
        } catch ( ScriptChildMustEnd const& e ) {
            mustEnd = true;
            response.set_type( ScriptChildProto::Response::DONE_FAILURE );
            response.set_text( e.what() );
        } catch ( ... ) {
            response.set_type( ScriptChildProto::Response::DONE_FAILURE );
            response.set_text( WhatOfCaughtException() );
        }
        auto const after = GetProcessCpuTimes();
        response.set_user_time_microseconds( after.first - before.first );
        response.set_kernel_time_microseconds( after.second - before.second );

        result = channel.SendResponse( response, TimeDifference( 60 ) );
        if ( result != ScriptChildChannel::Result::Success ) {
            KORVEL_LOG( 0, "Sensor child process failed to send to parent: "
                               << ScriptChildChannel::GetErrorMessage( result ) );
            return;
        }
        if ( mustEnd ) {
            KORVEL_LOG( 0, "Exiting sensor child process: " << response.text() );
            return;
        }
        if ( ::chdir( workingDirectory.c_str() ) != 0 ) {
            throw ErrnoException( "Failed to set current directory", errno );
        }
        std::string const change =
            DescribeEnvironmentChange( startEnvironment, GetEnvironmentStrings() );
        if ( !change.empty() ) {
            KORVEL_LOG( 0, "Exiting sensor child process because environment changed: " << change );
            return;
        }
    }
}
