// ProcessCommonCommandLine.cpp - the dispatcher of command lines made of options, one command from
// the caller's table (or the built-in config command) and the command's arguments.

#include "CLI/ProcessCommonCommandLine.h"

#include <ostream>
#include <vector>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include "Config/AppConfigCLI.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/HTMLEscape.h"
#include "Foundation/LogStream.h"

namespace po = boost::program_options;

namespace {

constexpr unsigned LINE_LENGTH = 80;
constexpr unsigned MIN_DESCRIPTION_LENGTH = 40;

void PrintCommandUsage( std::string const& exeName,
                        std::string const& name,
                        ProcessCLICommand const& command,
                        std::ostream& out ) {
    out << "Usage: " << exeName << " " << name << " " << command.argumentsText << std::endl;
    out << std::endl;
    out << command.options << std::endl;
}

// The config command's words are parsed again with its own options. Short options are off, as in
// the settings store's own command, so that a value such as -5 stays a value.
std::int32_t RunConfig( std::string const& exeName,
                        po::variables_map const& general,
                        std::vector<std::string> const& words,
                        AppConfig& config,
                        std::ostream& out,
                        std::ostream& err ) {
    if ( general.count( "help" ) ) {
        AppConfigCLI::PrintUsage( exeName, out );
        return 0;
    }
    return AppConfigCLI::RunConfigCommand( config, words, out, err, true );
}

std::int32_t RunTableCommand( std::string const& exeName,
                              std::string const& name,
                              ProcessCLICommand const& command,
                              po::variables_map const& general,
                              std::vector<std::string> const& words,
                              AppConfig& config,
                              ThreadModel& threadModel,
                              StopEvent& stopEvent,
                              std::ostream& out,
                              std::ostream& err ) {
    if ( general.count( "help" ) ) {
        PrintCommandUsage( exeName, name, command, out );
        return 0;
    }
    po::variables_map options;
    try {
        po::store( po::command_line_parser( words )
                       .options( command.options )
                       .positional( command.positionalOptions )
                       .run(),
                   options );
        po::notify( options );
    } catch ( po::error const& e ) {
        err << "Invalid command line arguments: " << AppConfigCLI::ParserErrorText( e ) << std::endl
            << std::endl;
        PrintCommandUsage( exeName, name, command, out );
        return 1;
    }
    if ( !command.handler ) {
        throw DetailedException( "no handler for command " + name );
    }
    return command.handler( general, options, config, threadModel, stopEvent, out, err );
}

}  // namespace

std::string CommandLineExecutableName() {
    std::string name = ExecutableInfo::GetFileName();
    ReplaceEntity( name, ".exe", "" );
    return name;
}

void PrintCommonUsage( std::string const& exeName,
                       po::options_description const& generalOptions,
                       std::ostream& out,
                       ProcessCLICommandTable const& commands ) {
    out << "Usage: " << exeName << " [options] <command> [<args>]" << std::endl;
    out << std::endl;
    out << generalOptions << std::endl;
    out << "Internal Korvel Options - DO NOT USE:" << std::endl;
    out << "  -d                    Run without daemonizing" << std::endl;
    out << std::endl;
    out << "Commands:" << std::endl;
    out << "  config                Manage configuration" << std::endl;
    for ( auto const& [name, command] : commands ) {
        out << "  " << name << " ";
        if ( name.size() <= 20 ) {
            out << std::string( 21 - name.size(), ' ' );
        }
        out << command.summary << std::endl;
    }
    out << std::endl;
    out << "For help on a specific command run `" << exeName << " COMMAND -h`" << std::endl;
}

std::int32_t ProcessCommonCommandLine( int argc,
                                       char** argv,
                                       AppConfig& config,
                                       ThreadModel& threadModel,
                                       StopEvent& stopEvent,
                                       std::ostream& out,
                                       std::ostream& err,
                                       ProcessCLICommandTable const& commands ) {
    std::string const exeName = CommandLineExecutableName();

    po::options_description general( "General Options", LINE_LENGTH, MIN_DESCRIPTION_LENGTH );
    general.add_options()( "help,h", "Print this help message" )(
        "version,v", "Print the version" )( "verbose", po::bool_switch()->default_value( false ),
                                            "Verbose output" );
    po::options_description hidden( LINE_LENGTH, MIN_DESCRIPTION_LENGTH );
    hidden.add_options()( "subargs", po::value<std::vector<std::string>>() );
    po::options_description all( "all options", LINE_LENGTH, MIN_DESCRIPTION_LENGTH );
    all.add( general ).add( hidden );
    po::positional_options_description positional;
    positional.add( "subargs", -1 );

    po::variables_map generalMap;
    std::vector<std::string> rest;
    try {
        po::parsed_options parsed = po::command_line_parser( argc, argv )
                                        .options( all )
                                        .positional( positional )
                                        .allow_unregistered()
                                        .run();
        po::store( parsed, generalMap );
        po::notify( generalMap );
        rest = po::collect_unrecognized( parsed.options, po::include_positional );
    } catch ( po::error const& e ) {
        err << "Error parsing command line arguments: " << AppConfigCLI::ParserErrorText( e )
            << std::endl;
        PrintCommonUsage( exeName, general, out, commands );
        return 1;
    }

    if ( rest.empty() ) {
        if ( generalMap.count( "help" ) ) {
            PrintCommonUsage( exeName, general, out, commands );
            return 0;
        }
        if ( generalMap.count( "version" ) ) {
            out << ExecutableInfo::GetExeVersion() << std::endl;
            return 0;
        }
        err << "No command or options specified" << std::endl;
        PrintCommonUsage( exeName, general, out, commands );
        return 1;
    }

    std::string const name = rest.front();
    rest.erase( rest.begin() );
    if ( !generalMap["verbose"].as<bool>() ) {
        DisableLogOutput();
    }

    if ( name == "config" ) {
        return RunConfig( exeName, generalMap, rest, config, out, err );
    }
    auto const found = commands.find( name );
    if ( found == commands.end() ) {
        err << "Unknown command '" << name << "'" << std::endl;
        PrintCommonUsage( exeName, general, out, commands );
        return 1;
    }
    try {
        return RunTableCommand( exeName, name, found->second, generalMap, rest, config, threadModel,
                                stopEvent, out, err );
    } catch ( ... ) {
        err << "Error running command " << name << ": " << WhatOfCaughtException();
        return 1;
    }
}
