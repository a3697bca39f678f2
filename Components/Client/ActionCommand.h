// ActionCommand.h - running one action's command in a child process with its time-out.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Exceptions.h"
#include "Runtime/TimeDifference.h"

class ChildProcessModel;
class Clock;
class SensorEnvironment;

// The command ran past its time-out; it has been killed with its process group.
class ActionCommandTimedOut : public BasicException {};

// "$KORVEL_CLIENT_EXECUTABLE " at the start becomes the quoted path of this executable and a
// space; any other command line is returned unchanged.
std::string ProcessActionCommandLineSubstitutions( std::string const& commandLine );

// "Action 42", or "Action 42 [name]" when the name is not empty.
std::string FormatActionName( unsigned int actionId, std::string const& actionName );

// Runs the command in workingFolder with its output appended to outputFile and the action's
// identity in its environment (over the sensor environment's variables, when one is given).
// Returns the exit code, or nothing when the child reported none. The child always gets a
// process group of its own, so that a time-out kills whatever it left behind as well; then
// ActionCommandTimedOut is thrown. Spawn failures and a missing working folder pass through.
std::optional<std::int32_t> RunActionCommand( unsigned int actionId,
                                              std::string const& actionName,
                                              ChildProcessModel& children,
                                              std::string const& commandLine,
                                              bool useProcessGroup,
                                              std::string const& workingFolder,
                                              std::string const& outputFile,
                                              std::string const& soapSessionToken,
                                              TimeDifference timeout,
                                              Clock const& clock,
                                              bool logActionExecution,
                                              SensorEnvironment const* environment );
