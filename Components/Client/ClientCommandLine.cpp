// ClientCommandLine.cpp - the agent's command line: child roles, help, version and the
// administrator's commands.

#include "Client/ClientCommandLine.h"

#include <ostream>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include "Client/SenderService.h"
#include "Config/AppConfigCLI.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"

namespace po = boost::program_options;

namespace {

constexpr unsigned LINE_LENGTH = 80;
constexpr unsigned MIN_DESCRIPTION_LENGTH = 40;

std::int32_t RunScriptCommand( SenderService& service,
                               std::vector<std::string> const& arguments,
                               bool help,
                               std::ostream& out,
                               std::ostream& err ) {
    if ( !service.IsLaunchedFromSameSenderProcess() ) {
        err << "runscript not available except when launched from KorvelClient" << std::endl;
        return 2;
    }
    if ( arguments.size() == 2 ) {
        return service.RunScript( arguments[0], arguments[1] );
    }
    if ( !help ) {
        err << "Missing runscript engine and file name" << std::endl;
        return 1;
    }
    PrintRunScriptUsage( out );
    return 0;
}

std::int32_t QuarantineCommand( SenderService& service,
                                std::vector<std::string> const& arguments,
                                bool help,
                                std::ostream& out,
                                std::ostream& err ) {
    if ( arguments.empty() ) {
        if ( help ) {
            PrintQuarantineUsage( out );
            return 0;
        }
        err << "Missing quarantine command" << std::endl;
        PrintQuarantineUsage( out );
        return 1;
    }
    std::string const& command = arguments[0];
    if ( command == "list" || command == "clear" ) {
        if ( arguments.size() != 1 ) {
            err << "Too many arguments" << std::endl;
            return 1;
        }
        return service.RunQuarantine( command, 0 );
    }
    if ( command == "add" || command == "remove" ) {
        if ( arguments.size() == 1 ) {
            err << "Missing sensor id argument" << std::endl;
            return 1;
        }
        if ( arguments.size() > 2 ) {
            err << "Too many arguments" << std::endl;
            return 1;
        }
        unsigned int sensorId = 0;
        if ( !GetObjectFromString<unsigned int>( arguments[1], sensorId ) ) {
            err << "Invalid sensor id '" << arguments[1] << "'" << std::endl;
            return 1;
        }
        return service.RunQuarantine( command, sensorId );
    }
    err << "Unknown quarantine command '" << command << "'" << std::endl;
    PrintQuarantineUsage( out );
    return 1;
}

// Short options are off here, as in the settings store's own command, though a word that looks
// like one never gets this far: the first parse has already refused it.
std::int32_t ConfigCommand( SenderService& service,
                            std::vector<std::string> const& arguments,
                            bool help,
                            std::ostream& out,
                            std::ostream& err ) {
    if ( help ) {
        AppConfigCLI::PrintUsage( "KorvelClient", out );
        return 0;
    }
    return AppConfigCLI::RunConfigCommand( service.GetAppConfig(), arguments, out, err, true );
}

}  // namespace

void PrintClientUsage( po::options_description const& generalOptions, std::ostream& out ) {
    out << "Usage: KorvelClient [options] <command> [<args>]" << std::endl;
    out << std::endl;
    out << generalOptions << std::endl;
    out << "Internal Korvel Options - DO NOT USE:" << std::endl;
    out << "  -a                    Run as sensor evaluator process" << std::endl;
    out << "  -d                    Run without daemonizing" << std::endl;
    out << std::endl;
    out << "Commands:" << std::endl;
    out << "  config          Manage client configuration" << std::endl;
    out << "  quarantine      Manage sensor quarantine" << std::endl;
    out << std::endl;
    out << "For help on a specific command run `KorvelClient COMMAND -h`" << std::endl;
}

void PrintQuarantineUsage( std::ostream& out ) {
    out << "Usage: KorvelClient quarantine <command> [arg]" << std::endl;
    out << std::endl;
    out << "Commands:" << std::endl;
    out << "  KorvelClient quarantine list         List quarantined sensors" << std::endl;
    out << "  KorvelClient quarantine clear        Remove all sensors from quarantine" << std::endl;
    out << "  KorvelClient quarantine remove <id>  Remove sensor from quarantine" << std::endl;
    out << "  KorvelClient quarantine add <id>     Add sensor to quarantine" << std::endl;
}

void PrintRunScriptUsage( std::ostream& out ) {
    out << "Usage: KorvelClient runscript engine filename" << std::endl;
    out << std::endl;
    out << "Engines:" << std::endl;
    out << "  InternalActiveScriptHost:VBScript " << std::endl;
    out << "  ExternalVBScript " << std::endl;
    out << "  InternalPython " << std::endl;
    out << "  Powershell " << std::endl;
    out << "  Multi " << std::endl;
}

std::int32_t ProcessClientCommandLine(
    int argc, char** argv, SenderService& service, std::ostream& out, std::ostream& err ) {
    po::options_description general( "General Options", LINE_LENGTH, MIN_DESCRIPTION_LENGTH );
    general.add_options()( "help,h", "Print this help message" )( "version,v",
                                                                  "Print the client version" )(
        "verbose", po::bool_switch()->default_value( false ), "Verbose output" );
    po::options_description roles( LINE_LENGTH, MIN_DESCRIPTION_LENGTH );
    roles.add_options()( "run-child,c", "child" )( "run-script-child,a", "script child" )(
        "run-monitor,m", "monitor" )( "subargs", po::value<std::vector<std::string>>() );
    po::options_description all( "all options", LINE_LENGTH, MIN_DESCRIPTION_LENGTH );
    all.add( general ).add( roles );
    po::positional_options_description positional;
    positional.add( "subargs", -1 );

    po::variables_map options;
    try {
        po::store(
            po::command_line_parser( argc, argv ).options( all ).positional( positional ).run(),
            options );
        po::notify( options );
    } catch ( po::error const& e ) {
        err << "Error parsing command line arguments: " << AppConfigCLI::ParserErrorText( e )
            << std::endl;
        PrintClientUsage( general, out );
        return 1;
    }

    std::vector<std::string> arguments;
    if ( options.count( "subargs" ) ) {
        arguments = options["subargs"].as<std::vector<std::string>>();
    }
    bool const help = options.count( "help" ) > 0;
    if ( arguments.empty() ) {
        if ( help ) {
            PrintClientUsage( general, out );
            return 0;
        }
        if ( options.count( "version" ) ) {
            out << ExecutableInfo::GetExeVersion() << std::endl;
            return 0;
        }
        if ( options.count( "run-child" ) ) {
            return service.RunChild();
        }
        if ( options.count( "run-script-child" ) ) {
            return service.RunScriptChild();
        }
        if ( options.count( "run-monitor" ) ) {
            return service.RunMonitor();
        }
        err << "No command or options specified" << std::endl;
        PrintClientUsage( general, out );
        return 1;
    }

    std::string const command = arguments.front();
    arguments.erase( arguments.begin() );
    if ( !options["verbose"].as<bool>() ) {
        DisableLogOutput();
    }
    if ( command == "runscript" ) {
        return RunScriptCommand( service, arguments, help, out, err );
    }
    if ( command == "quarantine" ) {
        return QuarantineCommand( service, arguments, help, out, err );
    }
    if ( command == "config" ) {
        return ConfigCommand( service, arguments, help, out, err );
    }
    err << "Unknown command '" << command << "'" << std::endl;
    PrintClientUsage( general, out );
    return 1;
}
