// UnixSensorEvaluation.h - sensor scripts written to files and run by the shell in child
// processes, and the Linux evaluation interface built on them.

#pragma once

#include <cstdint>
#include <string>

#include "Client/Sensors/SensorEvaluationInterface.h"
#include "Foundation/Exceptions.h"
#include "Foundation/OptionalRef.h"
#include "Runtime/TimeDifference.h"

class ChildProcessModel;
class ChildProcessOptions;
class SensorEnvironment;
class StopEvent;

// A command run by UnixRunCommand did not end in time.
class ProcessTimedOut : public BasicException {};

// Runs "<InternalPython>" scripts: the script child or the embedded engine, which come later.
class PythonSensorRunner {
public:
    virtual ~PythonSensorRunner() = default;
    virtual SensorEvaluationResult Run( std::string const& body,
                                        bool transcodeFlag,
                                        TimeDifference timeout,
                                        std::uint32_t superHash,
                                        std::uint32_t callDepth,
                                        SensorEvaluationMode mode ) = 0;
};

// Whether Python sensors go to the script child when one exists; process-wide.
void SetUsePythonScriptProcessFlag( bool flag );
bool GetUsePythonScriptProcessFlag();

struct RunSensorCommandResult {
    bool completed = false;
    SensorEvaluationResult::Times times;
};

// folder + "/" + "TempUnix_" + the thread's id + "_" + name + "_" (no "/" after an empty folder
// or one ending in "/", no name part for an empty name).
std::string MakeSensorFilePrefix( std::string const& folder, std::string const& name );

RunSensorCommandResult RunSensorCommand( ChildProcessModel& model,
                                         ChildProcessOptions const& options,
                                         TimeDifference timeout,
                                         Clock const& clock,
                                         StopEvent const& stop,
                                         SensorEnvironment const& environment,
                                         SensorEvaluationMode mode );

// Runs the command line with its standard output in the file; ProcessTimedOut when it does not
// end in time, StopException on a stop request.
void UnixRunCommand( ChildProcessModel& model,
                     std::string const& command,
                     TimeDifference timeout,
                     StopEvent const& stop,
                     std::string const& outputPath );

// Splits the query for this platform, writes its files under the prefix, runs it and removes
// the files. The folder of the prefix must belong to root or this user and be writable by no
// one else. Output is taken whole; with the transcode flag it is converted here from the
// locale's character map to UTF-8, invalid bytes becoming U+FFFD.
SensorEvaluationResult UnixRunScript( SensorEvaluationInterface* evaluator,
                                      OptionalRef<PythonSensorRunner> python,
                                      std::string const& query,
                                      TimeDifference timeout,
                                      StopEvent const& stop,
                                      std::string const& workingFolder,
                                      std::string const& filePrefix,
                                      ChildProcessModel& model,
                                      Clock& clock,
                                      bool pythonEnabled,
                                      SensorEnvironment const& environment,
                                      std::uint32_t callDepth,
                                      SensorEvaluationMode mode );

// UnixRunScript under the sensor's own prefix; failures other than a stop become Failure results
// with the prefix masked.
SensorEvaluationResult EvaluateUnixQuery( SensorEvaluationInterface* evaluator,
                                          OptionalRef<PythonSensorRunner> python,
                                          std::string const& folder,
                                          SensorEvaluationData const& sensor,
                                          ChildProcessModel& model,
                                          Clock& clock,
                                          StopEvent const& stop,
                                          TimeDifference timeout,
                                          bool pythonEnabled,
                                          SensorEnvironment const& environment,
                                          std::uint32_t callDepth,
                                          SensorEvaluationMode mode );

// The bytes converted from the named character map to UTF-8; each byte that does not convert
// becomes U+FFFD and the conversion goes on. DetailedException when the map is unknown.
std::string TranscodeToUTF8( std::string const& bytes, std::string const& charmap );

// The character map of the locale the environment names, as `locale charmap` prints it.
std::string EnvironmentLocaleCharmap();

// Removes the files a crashed evaluation left in the folder: entries named "TempUnix_..." that are
// not directories (a link is removed, not followed). For the process that owns the folder, at its
// start only, since running evaluations keep such files.
void RemoveLeftoverSensorFiles( std::string const& folder );

// The Linux evaluation interface: types 6 and 7 run as scripts, anything else fails.
class UnixSensorEvaluationInterface : public SensorEvaluationInterface {
public:
    UnixSensorEvaluationInterface( ChildProcessModel& model,
                                   ThreadModel& threadModel,
                                   Clock& clock,
                                   OptionalRef<PythonSensorRunner> python,
                                   SensorDatabase& database,
                                   std::string const& qnaFolder,
                                   std::string const& vbFolder,
                                   StopEvent const& stop,
                                   bool pythonEnabled,
                                   std::uint32_t maxCallDepth,
                                   bool logSensorExecutions,
                                   SensorEnvironment const& environment );

    SensorEvaluationResult DoEvaluateSensor( SensorEvaluationData const& sensor,
                                             unsigned callDepth,
                                             SensorEvaluationMode mode ) override;

private:
    ChildProcessModel& m_processModel;
    Clock& m_clock;
    OptionalRef<PythonSensorRunner> m_python;
    StopEvent const& m_stop;
    SensorEnvironment const& m_environment;
    std::string m_qnaFolder;
    std::string m_vbFolder;
    bool m_pythonEnabled;
};
