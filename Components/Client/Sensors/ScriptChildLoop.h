// ScriptChildLoop.h - the script child's side: answering evaluation requests from the parent
// one at a time until the pipe fails, the child idles for an hour or a sensor changes the
// process environment.

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Exceptions.h"

class ChildProcessSink;
class ChildProcessSource;
class Clock;
class SensorEvaluationInterface;
class StopEvent;

// What the loop hands to the embedded engine for one Python request.
struct ScriptChildPythonRequest {
    std::string script;
    bool transcodeFlag = false;
    std::uint32_t timeoutMilliseconds = 0;
    std::uint32_t sensorSuperHash = 0;
};

// Thrown by the engine when this process cannot serve another request (a sensor left threads
// behind): the request fails with the text and the child ends once it has answered.
class ScriptChildMustEnd : public DetailedException {
public:
    using DetailedException::DetailedException;
};

// Runs one Python script and gives its result lines; throws with the text to report.
using ScriptChildPythonEvaluator = std::function<std::vector<std::string>(
    SensorEvaluationInterface& evaluator, ScriptChildPythonRequest const& request )>;

// The loop; returns when the child should end. StopException passes out.
void RunScriptChild( ChildProcessSource& source,
                     ChildProcessSink& sink,
                     SensorEvaluationInterface& evaluator,
                     Clock& clock,
                     StopEvent const& stop,
                     ScriptChildPythonEvaluator const& evaluatePython );

// User and system CPU microseconds of this process and its waited-for children.
std::pair<std::uint64_t, std::uint64_t> GetProcessCpuTimes();

// The process environment, one "name=value" per entry, in the block's order.
std::vector<std::string> GetEnvironmentStrings();

// The first difference between two environments as the loop logs it, or empty when equal.
std::string DescribeEnvironmentChange( std::vector<std::string> const& before,
                                       std::vector<std::string> const& after );
