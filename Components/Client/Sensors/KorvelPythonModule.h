// KorvelPythonModule.h - the _korvel module through which Python sensors reach the agent: its
// log, the sensor quarantine, statistics and history, the settings store and the evaluation of
// other sensors; and the prelude that wraps it as the script's korvel object.

#pragma once

#include <cstdint>
#include <string>

#include "Client/Sensors/PythonApi.h"

class AppConfig;
class SensorEvaluationInterface;

// Receives every accepted log call of a script; nothing in the agent installs one.
class PythonLogReceiver {
public:
    virtual ~PythonLogReceiver() = default;
    virtual void ReceivePythonLog( int level, std::string const& message ) = 0;
};

// Placed after a script's leading __future__ imports; begins with a line feed.
extern char const* const KORVEL_PYTHON_PRELUDE;

// The settings a sensor may write or remove: those of the sensor machinery. The agent's other
// settings (servers, keys, ports) stay out of reach of a script.
bool IsSensorWritableSetting( std::string const& key );

// One instance per process. Its functions run only inside an evaluation, on the evaluating
// thread, with the engine's evaluation mutex and the interpreter lock held; its fields are
// guarded by nothing else. Every failure reaches the script as RuntimeError with a fixed text.
class KorvelPythonModule {
public:
    static KorvelPythonModule m_theInstance;

    // Creates _korvel in the current sub-interpreter, emptying a module still held.
    void Reset();
    void Finalize();

    // Each returns the value it replaced.
    SensorEvaluationInterface* SetSensorEvaluator( SensorEvaluationInterface* evaluator );
    std::uint32_t SetCallDepth( std::uint32_t depth );
    std::uint32_t SetExpectedSuperHash( std::uint32_t hash );
    void SetAppConfig( AppConfig* settings ) { m_settings = settings; }

    static void SetPythonLogReceiver( PythonLogReceiver* receiver );

    // The module's functions: a new reference on success; failures are thrown with the text the
    // script receives.
    PyObject* Log( PyObject* args );
    PyObject* Read( PyObject* args );
    PyObject* Write( PyObject* args );
    PyObject* EvaluateSensorResultByHash( PyObject* args );
    PyObject* EvaluateSensorResultByName( PyObject* args );
    PyObject* GetQuarantinedSensors( PyObject* );
    PyObject* UnquarantineSensorByName( PyObject* name );
    PyObject* ClearSensorQuarantine( PyObject* );
    PyObject* GetSensorStatisticsByHash( PyObject* hash );
    PyObject* GetSensorStatisticsByName( PyObject* name );
    PyObject* GetSensorHistory( PyObject* count );
    PyObject* GetConfig( PyObject* args );
    PyObject* SetConfig( PyObject* args );
    PyObject* SetConfigProtected( PyObject* args );
    PyObject* RemoveConfig( PyObject* args );
    PyObject* GetConfigKeys( PyObject* args );

private:
    SensorEvaluationInterface& Evaluator( char const* unavailable ) const;
    void EvaluatorOfThisSensorSet() const;
    AppConfig& Settings() const;
    PyObject* EvaluateFound( PyObject* args, std::uint32_t hash );
    PyObject* GetSensorStats( std::uint32_t hash );
    std::string WritableKey( PyObject* args, char const* invalidArgs );

    SensorEvaluationInterface* m_evaluator = nullptr;
    AppConfig* m_settings = nullptr;
    PyObject* m_module = nullptr;
    std::uint32_t m_callDepth = 0;
    std::uint32_t m_expectedSuperHash = 0;
};
