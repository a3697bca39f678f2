// ClientCommands.h - the quarantine and runscript commands around the sensor work they run.

#pragma once

#include <functional>
#include <iosfwd>
#include <string>

class AppConfig;
class ChildProcessModel;
class Clock;
class SenderService;
class StopEvent;
class ThreadModel;

// A script run once as a Linux sensor: the platform block, the engine's EXEC_COMMAND line when an
// engine is named, then the file's text.
std::string WrapScriptForSensorRun( std::string const& engine, std::string const& script );

// Evaluates a wrapped script once as a sensor; the evaluation's error message, empty when none.
using ScriptEvaluation = std::function<std::string( std::string const& wrappedScript )>;

// The runscript command once its caller checked who started it: the file must lie within the
// executable's folder. An evaluation that reports an error is "Error: " on out and still exit 0;
// any exception is "Error: " on err and exit 2.
int RunScriptCommand( std::string const& executableFolder,
                      std::string const& engine,
                      std::string const& file,
                      ScriptEvaluation const& evaluate,
                      std::ostream& out,
                      std::ostream& err );

// The quarantine command on the sensors folder's database (setting SensorPath, by default the
// configuration folder's "Sensors"), prepared as at start-up; failures are thrown.
int RunSensorQuarantine( SenderService& service,
                         std::string const& command,
                         unsigned int sensorId,
                         std::ostream& out,
                         std::ostream& err );
// Evaluates a wrapped script once as a sensor named "debug" in the interactive mode: a shell
// script's process inherits this process's standard output and error, so its output goes where
// the command was started. Over a sensor database held in memory (nothing is recorded, no
// quarantine applies), script files in the current folder, Python in this process (a failed start
// is logged and the evaluation goes on), call depth at most 5, no execution log. Returns the
// evaluation's error message, empty when none.
std::string EvaluateScriptInteractively( ChildProcessModel& processModel,
                                         ThreadModel& threadModel,
                                         Clock& clock,
                                         StopEvent const& stop,
                                         AppConfig* settings,
                                         std::string const& wrappedScript );
// The same over the service object's process model, threads, clock, stop event and settings.
std::string EvaluateScriptAsSensor( SenderService& service, std::string const& wrappedScript );
