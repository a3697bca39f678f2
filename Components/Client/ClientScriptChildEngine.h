// ClientScriptChildEngine.h - the script child's engine: the embedded Python runtime, the sensor
// database and the request loop over the inherited pipes.

#pragma once

#include <memory>

#include "Client/ScriptChildRole.h"

class AppConfig;
class Clock;
class SensorDatabase;
class SensorEnvironment;
class StopEvent;
class ThreadModel;

class ClientScriptChildEngine : public ScriptChildEngine {
public:
    ClientScriptChildEngine( ChildProcessModel& processModel,
                             ThreadModel& threadModel,
                             Clock& clock,
                             StopEvent const& stop,
                             SensorEnvironment const& environment,
                             AppConfig* settings = nullptr );
    ~ClientScriptChildEngine() override;

    // The system's runtime; the folders are those of a bundled installation and are not used.
    void InitializePython( std::string const& executableFolder,
                           std::string const& pythonFolder ) override;
    void TerminatePython() override;
    void OpenSensorDatabase( std::string const& path ) override;
    void Serve( ChildProcessSource& requests,
                ChildProcessSink& responses,
                ScriptChildSettings const& settings ) override;

private:
    ChildProcessModel& m_processModel;
    ThreadModel& m_threadModel;
    Clock& m_clock;
    StopEvent const& m_stop;
    SensorEnvironment const& m_environment;
    // What sensors read and write through the _korvel module.
    AppConfig* m_settings;
    std::unique_ptr<SensorDatabase> m_database;
};
