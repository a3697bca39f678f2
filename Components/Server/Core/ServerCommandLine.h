// ServerCommandLine.h - the server role's command line: the common dispatcher with the server's
// commands.

#pragma once

#include <cstdint>
#include <iosfwd>

#include "CLI/ProcessCommonCommandLine.h"

// The server's commands: "trust-module-certs" and "python-auth-plugin".
ProcessCLICommandTable ServerCommandTable();

// Runs the common dispatcher (help, version, verbose, config and the usage texts) over the
// server's commands and the caller's own, and returns its result as the exit code. A caller's
// command of the same name as a server command is not reached.
std::int32_t ProcessServerCommandLine( int argc,
                                       char** argv,
                                       AppConfig& config,
                                       ThreadModel& threadModel,
                                       StopEvent& stopEvent,
                                       std::ostream& out,
                                       std::ostream& err,
                                       ProcessCLICommandTable programCommands = {} );
