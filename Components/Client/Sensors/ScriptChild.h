// ScriptChild.h - the framed request/response channel to the script child and the parent's
// side that keeps, reuses and replaces that child.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Client/Sensors/SensorEvaluationResult.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Runtime/ChildProcess.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/TimeDifference.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace ScriptChildProto {
class Request;
class Response;
}  // namespace ScriptChildProto

class Clock;
class SensorEnvironment;
class StopEvent;
class ThreadModel;

// The largest frame either side accepts: any sensor can write to these pipes, so a length
// field is never trusted beyond what a sensor answer may hold.
constexpr std::uint32_t SCRIPT_CHILD_MAX_FRAME_BYTES = 64u * 1024u * 1024u;

// One frame on a pipe: a 4-byte big-endian length, then the serialised message. Owns no pipe;
// keeps only its frame buffers. Used by one thread at a time.
class ScriptChildChannel {
public:
    enum class Result {
        Success = 0,
        TimedOut = 1,
        PipeBroken = 2,
        ParseFailed = 3,
        BadAcknowledgement = 4,
        FrameTooLarge = 5,
    };

    ScriptChildChannel( ChildProcessSource& source,
                        ChildProcessSink& sink,
                        Clock const& clock,
                        StopEvent const& stop );

    Result ReadBytes( Range<unsigned char*> range, MonotonicTime deadline );
    Result Write( google::protobuf::MessageLite const& message, MonotonicTime deadline );
    Result Read( google::protobuf::MessageLite& message, MonotonicTime deadline );

    // The parent's side: the request, then its acknowledgement within the same time.
    Result SendRequest( ScriptChildProto::Request const& request, TimeDifference timeout );
    Result ReceiveResponse( ScriptChildProto::Response& response, TimeDifference timeout );
    // The child's side: the request, then its acknowledgement written within the same time.
    Result ReceiveRequest( ScriptChildProto::Request& request, TimeDifference timeout );
    Result SendResponse( ScriptChildProto::Response const& response, TimeDifference timeout );

    static std::string GetErrorMessage( Result result );

private:
    ChildProcessSource& m_source;
    ChildProcessSink& m_sink;
    Clock const& m_clock;
    StopEvent const& m_stop;
    std::vector<unsigned char> m_writeBuffer;
    std::vector<unsigned char> m_readBuffer;
};

// The parent's side: one long-lived child serving Python sensors, reused for a bounded number
// of runs and replaced when the sensor environment changes or the child misbehaves. Run calls
// must not overlap; the setters may be called from any thread.
class ScriptChild {
public:
    struct Settings {
        std::uint32_t maxRunsBeforeRespawn = 100;
        TimeDifference sendTimeout = TimeDifference( 1.0 );
        std::uint32_t sendAttempts = 2;
        TimeDifference descendantWaitTimeout = TimeDifference( 5.0 );
    };

    ScriptChild( Clock& clock,
                 StopEvent const& stop,
                 ThreadModel& threadModel,
                 ChildProcessModel& processModel,
                 SensorEnvironment const& environment,
                 std::string const& command );
    ~ScriptChild();
    ScriptChild( ScriptChild const& ) = delete;
    ScriptChild& operator=( ScriptChild const& ) = delete;

    SensorEvaluationResult Run( TimeDifference timeout,
                                std::string const& script,
                                std::string const& engine,
                                bool transcodeFlag,
                                std::uint32_t sensorSuperHash );

    void SetMaxRunsBeforeRespawn( std::uint32_t runs );
    void SetSendTimeout( std::uint32_t milliseconds );
    void SetSendAttempts( std::uint32_t attempts );
    void SetDescendantWaitTimeout( std::uint32_t milliseconds );

    static char const* ExtraPipeInName();
    static char const* ExtraPipeOutName();

private:
    using Process = Owned<ChildProcess*, DisposeByDeleting>;

    Process AllocProcess( Settings const& settings );
    SensorEvaluationResult ReadResponse( Settings const& settings,
                                         Process process,
                                         ScriptChildChannel& channel,
                                         MonotonicTime start,
                                         Potential<ChildProcessTimes> const& startTimes,
                                         TimeDifference timeout );
    void RetainProcess( Process process );
    Potential<ChildProcessTimes> TryKillProcess( Process process );
    bool WaitForDescendantsToExit( ChildProcess& process, TimeDifference timeout );

    Clock& m_clock;
    StopEvent const& m_stop;
    ChildProcessModel& m_processModel;
    SensorEnvironment const& m_environment;
    std::string m_command;
    Process m_retainedProcess;
    std::uint64_t m_nextSequence = 0;
    std::uint32_t m_environmentVersion = 0;
    std::uint32_t m_runCount = 0;
    Settings m_settings;
    Owned<ReadWriteLock*, DisposeByDeleting> m_settingsLock;
};

// The timeout in whole milliseconds, saturated to 0..4294967295; NaN throws.
std::uint32_t ScriptChildTimeoutMilliseconds( TimeDifference timeout );

SensorEvaluationResult::Times MakeSensorTimes( MonotonicTime start,
                                               MonotonicTime end,
                                               Potential<ChildProcessTimes> const& startTimes,
                                               Potential<ChildProcessTimes> const& endTimes );
SensorEvaluationResult MakeSensorResult( ScriptChildProto::Response const& response,
                                         MonotonicTime start,
                                         MonotonicTime end,
                                         Potential<ChildProcessTimes> const& startTimes,
                                         Potential<ChildProcessTimes> const& endTimes );
