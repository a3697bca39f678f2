// AppConfigCLI.cpp - the config command: its options, usage text, actions and printed output.

#include "Config/AppConfigCLI.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include "Config/AppConfigUtil.h"
#include "Cryptosystem/ProtectedString.h"
#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/StandardIn.h"
#include "Foundation/StringUtilities.h"

namespace po = boost::program_options;

namespace AppConfigCLI {

namespace {

// The parser's message for a refused word. The library's own what() replaces each placeholder
// until none is left, so a word that itself holds one ("--%original_token%") never ends; here the
// template is expanded in one pass and the words stand in the text as they were given.
class ParserMessage : public po::error_with_option_name {
public:
    static std::string Of( po::error_with_option_name const& e ) {
        auto const substitutionsOf = &ParserMessage::m_substitutions;
        auto const defaultsOf = &ParserMessage::m_substitution_defaults;
        auto const canonicalName = &ParserMessage::get_canonical_option_name;
        auto const canonicalPrefix = &ParserMessage::get_canonical_option_prefix;

        std::map<std::string, std::string> substitutions = e.*substitutionsOf;
        substitutions["canonical_option"] = ( e.*canonicalName )();
        substitutions["prefix"] = ( e.*canonicalPrefix )();

        // The defaults rewrite parts of the template itself, before any word is placed in it.
        std::string text = e.m_error_template;
        for ( auto const& [name, fromTo] : e.*defaultsOf ) {
            auto found = substitutions.find( name );
            if ( found != substitutions.end() && !found->second.empty() ) {
                continue;
            }
            for ( std::size_t at = text.find( fromTo.first );
                  !fromTo.first.empty() && at != std::string::npos;
                  at = text.find( fromTo.first, at + fromTo.second.size() ) ) {
                text.replace( at, fromTo.first.size(), fromTo.second );
            }
        }

        std::string message;
        std::size_t at = 0;
        while ( at < text.size() ) {
            std::size_t open = text.find( '%', at );
            std::size_t close = open == std::string::npos ? open : text.find( '%', open + 1 );
            if ( close == std::string::npos ) {
                message.append( text, at, std::string::npos );
                break;
            }
            auto found = substitutions.find( text.substr( open + 1, close - open - 1 ) );
            if ( found == substitutions.end() ) {
                // Not a placeholder: keep the first '%' and look again from the second.
                message.append( text, at, close - at );
                at = close;
                continue;
            }
            message.append( text, at, open - at );
            message += found->second;
            at = close + 1;
        }
        return message;
    }
};

std::string OptionText( po::variables_map const& options, char const* name ) {
    if ( options.count( name ) == 0 ) {
        return "";
    }
    return options[name].as<std::string>();
}

bool IsSetAction( Action action ) {
    return action == Set || action == SetString || action == SetProtected || action == SetNumber;
}

std::string ReadValueFromStandardIn() {
    std::string entered = StandardIn::ReadData( "Enter config value" );
    std::string value = TrimWhiteSpace( entered );
    // The raw input may be a secret for set-protected; only the trimmed copy lives on.
    SafeZeroMemory( entered );
    return value;
}

}  // namespace

Action ParseAction( std::string const& word ) {
    static struct {
        char const* word;
        Action action;
    } const actions[] = {
        { "set", Set },
        { "set-string", SetString },
        { "set-protected", SetProtected },
        { "set-number", SetNumber },
        { "get", Get },
        { "get-protected", GetProtected },
        { "list", List },
        { "list-protected", ListProtected },
        { "remove", Remove },
    };

    for ( auto const& entry : actions ) {
        if ( word == entry.word ) {
            return entry.action;
        }
    }
    return Invalid;
}

void SetupOptions( po::options_description& description,
                   po::positional_options_description& positional ) {
    po::options_description group;
    group.add_options()( "action", po::value<std::string>()->default_value( "" ) )(
        "key", po::value<std::string>()->default_value( "" ) )(
        "value", po::value<std::string>()->default_value( "" ) );
    description.add( group );
    positional.add( "action", 1 ).add( "key", 1 ).add( "value", 1 );
}

void PrintUsage( std::string const& programName, std::ostream& out ) {
    out << "Usage: " << programName << " config <action> [<key>] [<value>]\n"
        << "\n"
        << "Actions:\n"
        << "  config list                         List all keys and non-protected values\n"
        << "  config list-protected               List all keys and values\n"
        << "  config get <key>                    Print non-protected config value\n"
        << "  config get-protected <key>          Print config value\n"
        << "  config set <key> <value>            Set config value and try to guess type\n"
        << "  config set-string <key> <value>     Set string value\n"
        << "  config set-protected <key> <value>  Set protected string value\n"
        << "  config set-number <key> <value>     Set numeric value (in decimal or hex "
           "notation)\n"
        << "  config remove <key>                 Remove config value\n";
}

int ProcessOptions( AppConfig& config,
                    po::variables_map& options,
                    std::ostream& out,
                    std::ostream& err ) {
    std::string actionWord = OptionText( options, "action" );
    std::string key = OptionText( options, "key" );
    std::string value = OptionText( options, "value" );

    if ( actionWord.empty() ) {
        err << "Must specify configuration action. Run with '--help' to see options." << std::endl;
        return 1;
    }
    Action action = ParseAction( actionWord );
    if ( action == Invalid ) {
        err << "Invalid configuration action: '" << actionWord
            << "'. Run with '--help' to see options." << std::endl;
        return 1;
    }
    try {
        Process( config, action, key, std::move( value ), out, err );
    } catch ( ... ) {
        err << "Error applying configuration: " << WhatOfCaughtException() << std::endl;
        return 1;
    }
    return 0;
}

void Process( AppConfig& config,
              Action action,
              std::string const& key,
              std::string value,
              std::ostream& out,
              std::ostream& err ) {
    if ( action != List && action != ListProtected && key.empty() ) {
        throw MissingConfigKey( "The specified action requires a configuration key" );
    }
    if ( IsSetAction( action ) && value.empty() ) {
        value = ReadValueFromStandardIn();
    }

    switch ( action ) {
    case Set: {
        Potential<unsigned int> number = ParseNumericInput( value );
        if ( number.Exists() ) {
            config.SetNumeric( key, number.Get() );
        } else {
            config.SetString( key, value );
        }
        break;
    }
    case SetString:
        config.SetString( key, value );
        break;
    case SetProtected: {
        // The constructor overwrites this copy of the clear text with zeros.
        ProtectedString secret( value, DataProtection::GetDefaultProtectorType() );
        config.SetProtectedString( key, secret );
        break;
    }
    case SetNumber: {
        Potential<unsigned int> number = ParseNumericInput( value );
        if ( !number.Exists() ) {
            throw InvalidNumericValue( "Failed to parse number from input: '" + value + "'" );
        }
        config.SetNumeric( key, number.Get() );
        break;
    }
    case Get:
    case GetProtected: {
        Potential<AppConfigValue> stored = config.GetValue( key );
        if ( stored.Exists() ) {
            PrintConfigValue( stored.Get(), out, action == GetProtected );
        } else {
            err << "(not set)" << std::endl;
        }
        break;
    }
    case List:
    case ListProtected: {
        bool showProtected = action == ListProtected;
        out << "Keys:" << std::endl;
        bool printedValue = key.empty() ? PrintConfigChildren( config, key, 0, out, showProtected )
                                        : PrintConfigEntry( config, key, 0, out, showProtected );
        if ( !printedValue ) {
            err << "(no values found)" << std::endl;
        }
        break;
    }
    case Remove:
        config.Remove( key );
        break;
    case Invalid:
    default:
        throw InvalidAction();
    }
}

Potential<unsigned int> ParseNumericInput( std::string const& text ) {
    if ( text.compare( 0, 2, "0x" ) == 0 ) {
        // Stream extraction takes the prefix, stops at the first non-hex character and fails
        // when no digit follows or the value does not fit.
        std::istringstream stream( text );
        std::uint32_t number = 0;
        stream >> std::hex >> number;
        if ( stream.fail() ) {
            return {};
        }
        return number;
    }

    Potential<unsigned int> const number = AppConfigUtil::ParseDecimalNumber( text );
    // All bits set is refused in decimal (so "-1" stays text); only hexadecimal reaches it.
    if ( number.Exists() && number.Get() == 4294967295u ) {
        return {};
    }
    return number;
}

void PrintConfigValue( AppConfigValue const& value, std::ostream& stream, bool showProtected ) {
    if ( value.IsString() ) {
        stream << value.GetString() << std::endl;
    } else if ( value.IsNumeric() ) {
        stream << value.GetNumeric() << std::endl;
    } else if ( value.IsProtectedString() ) {
        if ( showProtected ) {
            ProtectedString secret = value.GetProtectedString();
            stream << secret.GetUnsafeString().c_str() << std::endl;
        } else {
            stream << "(protected)" << std::endl;
        }
    }
}

bool PrintConfigEntry( AppConfig const& config,
                       std::string const& key,
                       unsigned int level,
                       std::ostream& stream,
                       bool showProtected ) {
    stream << std::string( 2 * level + 2, ' ' ) << "- " << key << ":";
    Potential<AppConfigValue> value = config.GetValue( key );
    if ( value.Exists() ) {
        stream << " ";
        PrintConfigValue( value.Get(), stream, showProtected );
    } else {
        stream << std::endl;
    }
    bool childPrintedValue = PrintConfigChildren( config, key, level + 1, stream, showProtected );
    return value.Exists() || childPrintedValue;
}

bool PrintConfigChildren( AppConfig const& config,
                          std::string const& key,
                          unsigned int level,
                          std::ostream& stream,
                          bool showProtected ) {
    std::set<std::string> children =
        key.empty() ? config.GetRootKeys() : config.GetChildKeys( key );
    bool printedValue = false;
    for ( std::string const& child : children ) {
        if ( PrintConfigEntry( config, child, level, stream, showProtected ) ) {
            printedValue = true;
        }
    }
    return printedValue;
}

std::string ParserErrorText( po::error const& error ) {
    auto const* withName = dynamic_cast<po::error_with_option_name const*>( &error );
    return withName ? ParserMessage::Of( *withName ) : std::string( error.what() );
}

int RunConfigCommand( AppConfig& config,
                      std::vector<std::string> const& words,
                      std::ostream& out,
                      std::ostream& err,
                      bool lineEndAfterOptions ) {
    po::options_description description;
    po::positional_options_description positional;
    SetupOptions( description, positional );

    po::variables_map options;
    try {
        // The command has no short options, so a word such as -5 is a value, not an option.
        po::store(
            po::command_line_parser( words )
                .options( description )
                .positional( positional )
                .style( po::command_line_style::unix_style ^ po::command_line_style::allow_short )
                .run(),
            options );
        po::notify( options );
    } catch ( po::error const& e ) {
        err << "Invalid command line arguments: " << ParserErrorText( e ) << std::endl << std::endl;
        out << description;
        if ( lineEndAfterOptions ) {
            out << std::endl;
        }
        return 1;
    }
    return ProcessOptions( config, options, out, err );
}

}  // namespace AppConfigCLI
