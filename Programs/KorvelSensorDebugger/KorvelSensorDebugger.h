// KorvelSensorDebugger.h - the sensor debugger: one sensor script evaluated once with its values
// and resource use, or many times with statistics, through a script child or in this process.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Runtime/AdjustableClock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

class AppConfig;
class ScriptChild;
class SensorEvaluationInterface;

// Abstract: the platform supplies the engines and the evaluation interface. The tool is one
// thread's work; the script child it starts is its own executable run with -a.
class KorvelSensorDebugger {
public:
    KorvelSensorDebugger();
    virtual ~KorvelSensorDebugger();
    KorvelSensorDebugger( KorvelSensorDebugger const& ) = delete;
    KorvelSensorDebugger& operator=( KorvelSensorDebugger const& ) = delete;

    virtual std::string GetDefaultEngine() const = 0;
    virtual std::vector<std::string> GetEngineNames() const = 0;
    virtual std::string MakeSensorScript( std::string const& engine,
                                          std::string const& source ) const = 0;
    virtual std::unique_ptr<SensorEvaluationInterface> CreateEvaluationInterface() = 0;

    // The tool's main function: 0 success, 1 time-out, 2 child process leaked, 3 any other
    // failure of the sensor, 99 a bad argument or a failed set-up.
    int Run( int argc, char const** argv );

    int RunParentProcess( boost::program_options::variables_map const& options,
                          std::string const& engine,
                          std::string const& file,
                          int count );
    void RunChildProcess();
    void EnableScriptChild();
    void CreateAppConfig( std::string const& path );
    void TryInitializePython();

    ScriptChild* GetScriptChildRef() const { return m_scriptChild.get(); }

protected:
    StopEvent m_stop;
    Posix::ThreadModel m_threadModel;
    AdjustableClock m_clock;
    Unix::ChildProcessModel m_processModel;
    SensorDatabase m_database;
    SensorEnvironment m_environment;
    std::unique_ptr<AppConfig> m_settings;
    std::unique_ptr<ScriptChild> m_scriptChild;
    std::string m_settingsPath;
};
