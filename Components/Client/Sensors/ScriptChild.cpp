// ScriptChild.cpp - the script-child frames and the parent's management of the child process.

#include "Client/Sensors/ScriptChild.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Client/Sensors/SensorEnvironment.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Protobuf/ScriptChild.pb.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Clock.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "Runtime/ThreadModel.h"

using ScriptChildProto::Request;
using ScriptChildProto::Response;

namespace {

// The frame buffers are kept between frames, which saves faulting in fresh pages for every large
// answer, but not beyond a few MiB.
void TrimBuffer( std::vector<unsigned char>& buffer ) {
    if ( buffer.capacity() > 4u * 1024u * 1024u ) {
        std::vector<unsigned char>().swap( buffer );
    }
}

TimeDifference Left( MonotonicTime deadline, Clock const& clock ) {
    return deadline - clock.NowMonotonic();
}

}  // namespace

ScriptChildChannel::ScriptChildChannel( ChildProcessSource& source,
                                        ChildProcessSink& sink,
                                        Clock const& clock,
                                        StopEvent const& stop )
    : m_source( source ), m_sink( sink ), m_clock( clock ), m_stop( stop ) {}

ScriptChildChannel::Result ScriptChildChannel::ReadBytes( Range<unsigned char*> range,
                                                          MonotonicTime deadline ) {
    unsigned char* next = range.begin();
    while ( next != range.end() ) {
        MonotonicTime now = m_clock.NowMonotonic();
        if ( !( now < deadline ) ) {
            return Result::TimedOut;
        }
        if ( m_source.endOfData ) {
            return Result::PipeBroken;
        }
        if ( m_stop.IsStopped() ) {
            throw StopException();
        }
        next +=
            m_source.ReadSome( Range<unsigned char*>( next, range.end() ), deadline - now, m_stop );
    }
    return Result::Success;
}

ScriptChildChannel::Result ScriptChildChannel::Write( google::protobuf::MessageLite const& message,
                                                      MonotonicTime deadline ) {
    std::size_t size = message.ByteSizeLong();
    if ( size > SCRIPT_CHILD_MAX_FRAME_BYTES ) {
        return Result::FrameTooLarge;
    }
    std::uint32_t length = Narrow<std::uint32_t>( size );
    std::vector<unsigned char>& buffer = m_writeBuffer;
    buffer.resize( 4 + size );
    buffer[0] = static_cast<unsigned char>( length >> 24 );
    buffer[1] = static_cast<unsigned char>( length >> 16 );
    buffer[2] = static_cast<unsigned char>( length >> 8 );
    buffer[3] = static_cast<unsigned char>( length );
    if ( !message.SerializeToArray( buffer.data() + 4, static_cast<int>( size ) ) ) {
        throw DetailedException( "Failed to serialize sensor protobuf" );
    }
    try {
        bool written = m_sink.Write(
            Range<unsigned char const*>( buffer.data(), buffer.data() + buffer.size() ),
            Left( deadline, m_clock ), m_stop );
        if ( written ) {
            return Result::Success;
        }
    } catch ( BrokenPipe const& ) {
        TrimBuffer( buffer );
        return Result::PipeBroken;
    }
    if ( m_stop.IsStopped() ) {
        throw StopException();
    }
    return Result::TimedOut;
}

ScriptChildChannel::Result ScriptChildChannel::Read( google::protobuf::MessageLite& message,
                                                     MonotonicTime deadline ) {
    unsigned char header[4];
    Result result = ReadBytes( Range<unsigned char*>( header, header + 4 ), deadline );
    if ( result != Result::Success ) {
        return result;
    }
    std::uint32_t length = ( std::uint32_t( header[0] ) << 24 ) |
                           ( std::uint32_t( header[1] ) << 16 ) |
                           ( std::uint32_t( header[2] ) << 8 ) | std::uint32_t( header[3] );
    // Refused before anything is allocated: the other end may be a misbehaving sensor.
    if ( length > SCRIPT_CHILD_MAX_FRAME_BYTES ) {
        return Result::FrameTooLarge;
    }
    std::vector<unsigned char>& body = m_readBuffer;
    body.resize( length );
    result = ReadBytes( Range<unsigned char*>( body.data(), body.data() + body.size() ), deadline );
    if ( result == Result::Success &&
         !message.ParseFromArray( body.data(), static_cast<int>( body.size() ) ) ) {
        result = Result::ParseFailed;
    }
    TrimBuffer( body );
    return result;
}

ScriptChildChannel::Result ScriptChildChannel::SendRequest( Request const& request,
                                                            TimeDifference timeout ) {
    MonotonicTime deadline = m_clock.NowMonotonic() + timeout;
    Result result = Write( request, deadline );
    if ( result != Result::Success ) {
        return result;
    }
    Response acknowledgement;
    result = Read( acknowledgement, deadline );
    if ( result != Result::Success ) {
        return result;
    }
    if ( acknowledgement.sequence() != request.sequence() ||
         acknowledgement.type() != Response::STARTING ) {
        return Result::BadAcknowledgement;
    }
    return Result::Success;
}

ScriptChildChannel::Result ScriptChildChannel::ReceiveResponse( Response& response,
                                                                TimeDifference timeout ) {
    return Read( response, m_clock.NowMonotonic() + timeout );
}

ScriptChildChannel::Result ScriptChildChannel::ReceiveRequest( Request& request,
                                                               TimeDifference timeout ) {
    MonotonicTime deadline = m_clock.NowMonotonic() + timeout;
    Result result = Read( request, deadline );
    if ( result != Result::Success ) {
        return result;
    }
    Response acknowledgement;
    acknowledgement.set_sequence( request.sequence() );
    acknowledgement.set_type( Response::STARTING );
    return Write( acknowledgement, deadline );
}

ScriptChildChannel::Result ScriptChildChannel::SendResponse( Response const& response,
                                                             TimeDifference timeout ) {
    return Write( response, m_clock.NowMonotonic() + timeout );
}

std::string ScriptChildChannel::GetErrorMessage( Result result ) {
    switch ( result ) {
    case Result::Success:
        return "no error";
    case Result::TimedOut:
        return "timed out";
    case Result::PipeBroken:
        return "broken pipe";
    case Result::ParseFailed:
        return "failed to parse protobof";
    case Result::BadAcknowledgement:
        return "bad acknowledgement";
    case Result::FrameTooLarge:
        return "frame too large";
    }
    return "unknown error";
}

std::uint32_t ScriptChildTimeoutMilliseconds( TimeDifference timeout ) {
    return Nearby<std::uint32_t>( timeout.Seconds() / 0.001 );
}

SensorEvaluationResult::Times MakeSensorTimes( MonotonicTime start,
                                               MonotonicTime end,
                                               Potential<ChildProcessTimes> const& startTimes,
                                               Potential<ChildProcessTimes> const& endTimes ) {
    SensorEvaluationResult::Times times;
    times.elapsedTime = end - start;
    if ( startTimes.Exists() && endTimes.Exists() ) {
        times.userTime = endTimes.Get().userTime - startTimes.Get().userTime;
        times.sysTime = endTimes.Get().sysTime - startTimes.Get().sysTime;
    }
    return times;
}

SensorEvaluationResult MakeSensorResult( Response const& response,
                                         MonotonicTime start,
                                         MonotonicTime end,
                                         Potential<ChildProcessTimes> const& startTimes,
                                         Potential<ChildProcessTimes> const& endTimes ) {
    SensorEvaluationResult::Times times;
    times.elapsedTime = end - start;
    if ( startTimes.Exists() && endTimes.Exists() ) {
        ChildProcessTimes const& a = startTimes.Get();
        ChildProcessTimes const& b = endTimes.Get();
        times.userTime = b.userTime - a.userTime;
        times.sysTime = b.sysTime - a.sysTime;
        times.readBytes = b.readBytes - a.readBytes;
        times.writeBytes = b.writeBytes - a.writeBytes;
        times.otherBytes = b.otherBytes - a.otherBytes;
    } else {
        times.userTime = TimeDifference( double( response.user_time_microseconds() ) * 1e-6 );
        times.sysTime = TimeDifference( double( response.kernel_time_microseconds() ) * 1e-6 );
    }
    switch ( response.type() ) {
    case Response::DONE_SUCCESS:
        return SensorEvaluationResult::Ok( ParseSensorResult( response.text() ), times );
    case Response::DONE_TIMEOUT:
        return SensorEvaluationResult::Timeout( times );
    case Response::DONE_NO_INTERNAL_ENGINE:
        return SensorEvaluationResult::NoEngine( response.text() );
    default:
        return SensorEvaluationResult::Failure( response.text(), times );
    }
}

ScriptChild::ScriptChild( Clock& clock,
                          StopEvent const& stop,
                          ThreadModel& threadModel,
                          ChildProcessModel& processModel,
                          SensorEnvironment const& environment,
                          std::string const& command )
    : m_clock( clock ),
      m_stop( stop ),
      m_processModel( processModel ),
      m_environment( environment ),
      m_command( command ),
      m_settingsLock( threadModel.NewReadWriteLock() ) {}

ScriptChild::~ScriptChild() {
    if ( m_retainedProcess.Get() != nullptr ) {
        TryKillProcess( std::move( m_retainedProcess ) );
    }
}

char const* ScriptChild::ExtraPipeInName() {
    return "KORVEL_EXTRA_PIPE_IN";
}

char const* ScriptChild::ExtraPipeOutName() {
    return "KORVEL_EXTRA_PIPE_OUT";
}

void ScriptChild::SetMaxRunsBeforeRespawn( std::uint32_t runs ) {
    WriteLock lock = LockForWriting( *m_settingsLock );
    m_settings.maxRunsBeforeRespawn = runs;
}

void ScriptChild::SetSendTimeout( std::uint32_t milliseconds ) {
    WriteLock lock = LockForWriting( *m_settingsLock );
    m_settings.sendTimeout = TimeDifference( milliseconds * 0.001 );
}

void ScriptChild::SetSendAttempts( std::uint32_t attempts ) {
    WriteLock lock = LockForWriting( *m_settingsLock );
    m_settings.sendAttempts = attempts;
}

void ScriptChild::SetDescendantWaitTimeout( std::uint32_t milliseconds ) {
    WriteLock lock = LockForWriting( *m_settingsLock );
    m_settings.descendantWaitTimeout = TimeDifference( milliseconds * 0.001 );
}

SensorEvaluationResult ScriptChild::Run( TimeDifference timeout,
                                         std::string const& script,
                                         std::string const& engine,
                                         bool transcodeFlag,
                                         std::uint32_t sensorSuperHash ) {
    Request request;
    request.set_sequence( m_nextSequence++ );
    request.set_script( script );
    request.set_engine( engine );
    request.set_transcode_flag( transcodeFlag );
    request.set_sensor_super_hash( sensorSuperHash );
    request.set_timeout_ms( ScriptChildTimeoutMilliseconds( timeout ) );

    Settings settings;
    {
        ReadLock lock = LockForReading( *m_settingsLock );
        settings = m_settings;
    }

    ScriptChildChannel::Result last = ScriptChildChannel::Result::Success;
    for ( std::uint32_t attempt = 0; attempt < settings.sendAttempts; ++attempt ) {
        Process process = AllocProcess( settings );
        ScriptChildChannel channel( process->ExtraPipeOut(), process->ExtraPipeIn(), m_clock,
                                    m_stop );
        MonotonicTime start = m_clock.NowMonotonic();
        Potential<ChildProcessTimes> startTimes = process->Times();
        last = channel.SendRequest( request, settings.sendTimeout );
        if ( last == ScriptChildChannel::Result::Success ) {
            return ReadResponse( settings, std::move( process ), channel, start, startTimes,
                                 timeout );
        }
        TryKillProcess( std::move( process ) );
    }
    return SensorEvaluationResult::Failure(
        "Failed to send to sensor child process: " + ScriptChildChannel::GetErrorMessage( last ),
        SensorEvaluationResult::Times() );
}

ScriptChild::Process ScriptChild::AllocProcess( Settings const& settings ) {
    std::uint32_t version = m_environment.GetVersion();
    if ( m_retainedProcess.Get() != nullptr ) {
        if ( version == m_environmentVersion && m_runCount < settings.maxRunsBeforeRespawn ) {
            ++m_runCount;
            return std::move( m_retainedProcess );
        }
        TryKillProcess( std::move( m_retainedProcess ) );
    }
    ChildProcessOptions options( m_command );
    options.UseProcessGroup( true )
        .KillOnClose( true )
        .SetExtraPipeIn( ExtraPipeInName() )
        .SetExtraPipeOut( ExtraPipeOutName() );
    m_runCount = 1;
    m_environmentVersion = version;
    m_environment.AddEnvironmentVariables( options );
    return m_processModel.Spawn( options );
}

SensorEvaluationResult ScriptChild::ReadResponse( Settings const& settings,
                                                  Process process,
                                                  ScriptChildChannel& channel,
                                                  MonotonicTime start,
                                                  Potential<ChildProcessTimes> const& startTimes,
                                                  TimeDifference timeout ) {
    Response response;
    ScriptChildChannel::Result result = channel.ReceiveResponse( response, timeout );
    if ( result == ScriptChildChannel::Result::TimedOut ) {
        Potential<ChildProcessTimes> endTimes = TryKillProcess( std::move( process ) );
        return SensorEvaluationResult::Timeout(
            MakeSensorTimes( start, m_clock.NowMonotonic(), startTimes, endTimes ) );
    }
    if ( result != ScriptChildChannel::Result::Success ) {
        // Includes an oversized frame: a child that sent one is not trusted with another run.
        TryKillProcess( std::move( process ) );
        return SensorEvaluationResult::Failure( "Failed to receive from sensor child process: " +
                                                    ScriptChildChannel::GetErrorMessage( result ),
                                                SensorEvaluationResult::Times() );
    }
    if ( WaitForDescendantsToExit( *process, settings.descendantWaitTimeout ) ) {
        Potential<ChildProcessTimes> endTimes = process->Times();
        MonotonicTime end = m_clock.NowMonotonic();
        RetainProcess( std::move( process ) );
        return MakeSensorResult( response, start, end, startTimes, endTimes );
    }
    Potential<ChildProcessTimes> endTimes = TryKillProcess( std::move( process ) );
    return SensorEvaluationResult::ProcessLeaked(
        MakeSensorTimes( start, m_clock.NowMonotonic(), startTimes, endTimes ) );
}

void ScriptChild::RetainProcess( Process process ) {
    m_retainedProcess = std::move( process );
}

Potential<ChildProcessTimes> ScriptChild::TryKillProcess( Process process ) {
    try {
        process->Kill();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to kill script child process: " << WhatOfCaughtException() );
    }
    return process->Times();
}

bool ScriptChild::WaitForDescendantsToExit( ChildProcess& process, TimeDifference timeout ) {
    Potential<unsigned> count = process.TotalProcessesInGroup();
    if ( !count.Exists() || count.Get() <= 1 ) {
        return true;
    }
    MonotonicTime deadline = m_clock.NowMonotonic() + timeout;
    TimeDifference pause( 0.001 );
    while ( m_clock.NowMonotonic() < deadline ) {
        if ( m_stop.IsStopped() ) {
            throw StopException();
        }
        m_clock.SleepFor( pause );
        pause = TimeDifference( std::min( pause.Seconds() * 2, 0.1 ) );
        count = process.TotalProcessesInGroup();
        if ( !count.Exists() || count.Get() < 2 ) {
            return true;
        }
        KORVEL_LOG( 10, "ScriptChild: " << count.Get() << " descendant processes exist" );
    }
    KORVEL_LOG( 10, "ScriptChild: timed out waiting for descendant processes to exit" );
    return false;
}
