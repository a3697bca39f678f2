// ScriptChildRole.h - the script child ("-a"): its command line, its settings and the role that
// serves the main child's sensor scripts over two inherited pipes.

#pragma once

#include <functional>
#include <string>

#include "Foundation/Exceptions.h"

class AppConfig;
class ChildProcessModel;
class ChildProcessSink;
class ChildProcessSource;

// The variables that carry the numbers of the inherited pipe descriptors.
extern char const* const SCRIPT_CHILD_PIPE_IN_VARIABLE;   // requests from the main child
extern char const* const SCRIPT_CHILD_PIPE_OUT_VARIABLE;  // responses to it

// The executable's path between double quotes, a blank and -a.
std::string GetScriptChildCommand( std::string const& executablePath );

// What the script child reads from its local settings (it has no network configuration).
struct ScriptChildSettings {
    std::string configFolder;
    bool loggingDisabled = false;
    std::string sensorsFolder;
    std::string qnaFolder;
    std::string vbFolder;
    unsigned maxSensorCallDepth = 5;
    bool enablePython = true;
};

ScriptChildSettings ReadScriptChildSettings( AppConfig const& settings,
                                             std::string const& executableFolder );

// The embedded Python engine and sensor evaluation the script child runs on; the sensors library
// supplies them.
class ScriptChildEngine {
public:
    // Python could not start; sensor evaluation goes on without it.
    class PythonUnavailable : public DetailedException {
    public:
        using DetailedException::DetailedException;
    };

    virtual ~ScriptChildEngine() = default;
    virtual void InitializePython( std::string const& executableFolder,
                                   std::string const& pythonFolder ) = 0;
    virtual void TerminatePython() = 0;
    virtual void OpenSensorDatabase( std::string const& path ) = 0;
    // Reads requests and writes responses until either pipe fails or the sensor environment
    // changes; releases its sensor evaluation and database before returning.
    virtual void Serve( ChildProcessSource& requests,
                        ChildProcessSink& responses,
                        ScriptChildSettings const& settings ) = 0;
};

// Starts the embedded Python engine from the "python27" folder beside the executable; a failure
// to start is logged and the caller goes on without Python.
void InitializeClientPython( ScriptChildEngine& engine, std::string const& executableFolder );

// The role: configuration folder (made the working folder), logging through startLogging with
// the logs folder, then Python, the sensor database and the pipes, served until the main child
// closes them. Every failure is logged; the exit code is always 0.
int RunScriptChildRole(
    AppConfig const& settings,
    std::string const& executableFolder,
    ChildProcessModel& childProcessModel,
    ScriptChildEngine& engine,
    std::function<void( std::string const& logsFolder, bool disabled )> const& startLogging );
