// ProcessCommonCommandLine.h - the dispatcher of command lines made of options, one command from
// the caller's table (or the built-in config command) and the command's arguments.

#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>

namespace boost::program_options {
class variables_map;
}  // namespace boost::program_options

class AppConfig;
class StopEvent;
class ThreadModel;

// One command of a caller's table.
struct ProcessCLICommand {
    using Handler =
        std::function<std::int32_t( boost::program_options::variables_map const& general,
                                    boost::program_options::variables_map const& command,
                                    AppConfig& config,
                                    ThreadModel& threadModel,
                                    StopEvent& stopEvent,
                                    std::ostream& out,
                                    std::ostream& err )>;

    std::string summary;
    // Ends the command's usage line, e.g. "<certs file>".
    std::string argumentsText;
    boost::program_options::options_description options;
    boost::program_options::positional_options_description positionalOptions;
    Handler handler;
};

// Command names compare exactly; the usage text lists them in key order.
using ProcessCLICommandTable = std::map<std::string, ProcessCLICommand>;

// Parses the general options (help, version, verbose) anywhere on the line, then runs "config" or
// the table's command with the rest; returns the exit code. Usage goes to out, errors to err.
// Unless "verbose" is given, log output is switched off for good before a command runs.
std::int32_t ProcessCommonCommandLine( int argc,
                                       char** argv,
                                       AppConfig& config,
                                       ThreadModel& threadModel,
                                       StopEvent& stopEvent,
                                       std::ostream& out,
                                       std::ostream& err,
                                       ProcessCLICommandTable const& commands );

void PrintCommonUsage( std::string const& exeName,
                       boost::program_options::options_description const& generalOptions,
                       std::ostream& out,
                       ProcessCLICommandTable const& commands );

// The running executable's file name without ".exe".
std::string CommandLineExecutableName();
