// PythonEngine.h - the embedded Python engine: the system's Python runtime loaded at run time,
// each evaluation in a fresh sub-interpreter, and the sensor runners built on it.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/ScriptChildLoop.h"
#include "Foundation/Exceptions.h"
#include "Runtime/TimeDifference.h"

class AppConfig;
class Clock;
class ScriptChild;
class SensorEvaluationInterface;

class PythonInitializationException : public DetailedException {
public:
    using DetailedException::DetailedException;
};

class PythonEvaluationException : public DetailedException {
public:
    using DetailedException::DetailedException;
};

// The system's runtime library and its site module.
extern char const* const SYSTEM_PYTHON_LIBRARY;
extern char const* const SYSTEM_PYTHON_SITE_MODULE;

// Finds, loads (once per process) and starts the runtime; throws PythonInitializationException.
// The settings store is the one the _korvel module reads and writes (none when null).
void InitializePython( std::string const& libraryPath = SYSTEM_PYTHON_LIBRARY,
                       std::string const& siteModulePath = SYSTEM_PYTHON_SITE_MODULE,
                       AppConfig* settings = nullptr );
// Takes the settings store from the module; the runtime stays started.
void TerminatePython();
bool IsPythonAvailable();

// What happens when a sensor leaves Python threads running past the wait: in the script child
// the process is given up (ScriptChildMustEnd), elsewhere the evaluation fails and its
// sub-interpreter is left alive, since ending it would block or abort the process.
void SetPythonLeftoverThreadsEndProcess( bool endProcess );
void SetPythonLeftoverThreadWait( TimeDifference wait );

// Runs the script after the prelude in a new sub-interpreter and replaces results with the lines
// of korvel.result. The transcode flag and time-out are accepted and not used.
void EvaluatePythonQuery( SensorEvaluationInterface* evaluator,
                          std::string const& query,
                          std::vector<std::string>& results,
                          bool transcodeFlag,
                          std::uint32_t timeoutMilliseconds,
                          std::uint32_t expectedSuperHash,
                          Clock& clock,
                          std::uint32_t callDepth,
                          bool requireStringResult );

// The script child's evaluation of one request in this process's engine (top level, call depth 0).
ScriptChildPythonEvaluator MakeScriptChildPythonEvaluator( Clock& clock );

// The program the engine runs: leading __future__ imports, the prelude, the rest of the script.
std::string AssemblePythonProgram( std::string const& script );

// Python sensors in the script child when one is given and the process-wide flag allows,
// otherwise in this process.
class EmbeddedPythonSensorRunner : public PythonSensorRunner {
public:
    EmbeddedPythonSensorRunner( SensorEvaluationInterface* evaluator,
                                Clock& clock,
                                ScriptChild* scriptChild );

    void SetEvaluator( SensorEvaluationInterface* evaluator ) { m_evaluator = evaluator; }

    SensorEvaluationResult Run( std::string const& body,
                                bool transcodeFlag,
                                TimeDifference timeout,
                                std::uint32_t superHash,
                                std::uint32_t callDepth,
                                SensorEvaluationMode mode ) override;

private:
    SensorEvaluationInterface* m_evaluator;
    Clock& m_clock;
    ScriptChild* m_scriptChild;
};
