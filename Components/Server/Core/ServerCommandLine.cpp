// ServerCommandLine.cpp - the server role's command line: the common dispatcher with the server's
// commands.

#include "Server/Core/ServerCommandLine.h"

#include <ostream>
#include <string>
#include <utility>

#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include "Foundation/Exceptions.h"

namespace po = boost::program_options;

namespace {

constexpr unsigned LINE_LENGTH = 80;
constexpr unsigned MIN_DESCRIPTION_LENGTH = 40;

// The module servers' certificate store is not part of this server yet, so the command adds
// nothing and says so through the dispatcher's "Error running command" line (exit code 1).
std::int32_t HandleTrustModuleCertsCommand( po::variables_map const&,
                                            po::variables_map const& command,
                                            AppConfig&,
                                            ThreadModel&,
                                            StopEvent&,
                                            std::ostream&,
                                            std::ostream& ) {
    throw DetailedException(
        "trusting Module Server certificates is not available in this server yet; nothing was "
        "added from " +
        command["input"].as<std::string>() );
}

// The embedded Python engine is not part of this server yet. The API server that starts this
// command takes exit code 99, with this error text, as Python that could not be started.
std::int32_t HandlePythonAuthPluginCommand( po::variables_map const&,
                                            po::variables_map const&,
                                            AppConfig&,
                                            ThreadModel&,
                                            StopEvent&,
                                            std::ostream&,
                                            std::ostream& err ) {
    err << "Unable to initialize Python. Python authentication plug-ins are not available in this "
           "server yet.";
    return 99;
}

}  // namespace

ProcessCLICommandTable ServerCommandTable() {
    ProcessCLICommandTable commands;

    ProcessCLICommand trust{ "Add trusted Module Server certificates",
                             "<certs file>",
                             po::options_description( LINE_LENGTH, MIN_DESCRIPTION_LENGTH ),
                             {},
                             &HandleTrustModuleCertsCommand };
    trust.options.add_options()( "input,i", po::value<std::string>()->required(),
                                 "Source file containing trusted Module Server certificates" );
    trust.positionalOptions.add( "input", 1 );
    commands.emplace( "trust-module-certs", std::move( trust ) );

    commands.emplace( "python-auth-plugin",
                      ProcessCLICommand{ "Run a python authentication plugin - DO NOT USE",
                                         "",
                                         po::options_description( LINE_LENGTH,
                                                                  MIN_DESCRIPTION_LENGTH ),
                                         {},
                                         &HandlePythonAuthPluginCommand } );
    return commands;
}

std::int32_t ProcessServerCommandLine( int argc,
                                       char** argv,
                                       AppConfig& config,
                                       ThreadModel& threadModel,
                                       StopEvent& stopEvent,
                                       std::ostream& out,
                                       std::ostream& err,
                                       ProcessCLICommandTable programCommands ) {
    ProcessCLICommandTable commands = ServerCommandTable();
    commands.merge( programCommands );
    return ProcessCommonCommandLine( argc, argv, config, threadModel, stopEvent, out, err,
                                     commands );
}
