// ClientCommandLine.h - the agent's command line: child roles, help, version and the
// administrator's commands.

#pragma once

#include <cstdint>
#include <iosfwd>

namespace boost::program_options {
class options_description;
}  // namespace boost::program_options

class SenderService;

// Parses the whole argument list (undeclared options are errors) and runs the child role a switch
// names or the command ("config", "quarantine", "runscript"); returns the exit code. Usage goes
// to out, errors to err. Exceptions of the roles and commands pass through to the caller.
std::int32_t ProcessClientCommandLine(
    int argc, char** argv, SenderService& service, std::ostream& out, std::ostream& err );

void PrintClientUsage( boost::program_options::options_description const& generalOptions,
                       std::ostream& out );
void PrintQuarantineUsage( std::ostream& out );
void PrintRunScriptUsage( std::ostream& out );
