// AppConfigCLI.h - the config command: its options, usage text, actions and printed output.

#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "Config/AppConfig.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Potential.h"

namespace boost::program_options {
class error;
class options_description;
class positional_options_description;
class variables_map;
}  // namespace boost::program_options

// Lists, prints, sets and removes the settings of a store the caller opened. Holds no state;
// every failure of an action is reported on the error stream with exit status 1.
namespace AppConfigCLI {

class MissingConfigKey : public DetailedException {
public:
    explicit MissingConfigKey( std::string const& detail )
        : DetailedException( "MissingConfigKey:  " + detail ) {}
};

class InvalidNumericValue : public DetailedException {
public:
    explicit InvalidNumericValue( std::string const& detail )
        : DetailedException( "InvalidNumericValue:  " + detail ) {}
};

class InvalidAction : public BasicException {};

enum Action {
    Set = 0,
    SetString = 1,
    SetProtected = 2,
    SetNumber = 3,
    Get = 4,
    GetProtected = 5,
    List = 6,
    ListProtected = 7,
    Remove = 8,
    Invalid = 9,
};

// Exact, case-sensitive match of the action word; anything else is Invalid.
Action ParseAction( std::string const& word );

// Adds the options "action", "key" and "value" (strings, empty by default), also positional in
// that order with one word each.
void SetupOptions( boost::program_options::options_description& description,
                   boost::program_options::positional_options_description& positional );

void PrintUsage( std::string const& programName, std::ostream& out );

// Runs the action the parsed options name; the exit status, 0 on success and 1 on any error.
int ProcessOptions( AppConfig& config,
                    boost::program_options::variables_map& options,
                    std::ostream& out,
                    std::ostream& err );

// Carries out one action; throws on failure. An empty value of a set action is read from
// standard input.
void Process( AppConfig& config,
              Action action,
              std::string const& key,
              std::string value,
              std::ostream& out,
              std::ostream& err );

// Lower-case "0x" then hexadecimal, or an optionally signed decimal where "-n" reads as 2^32 - n;
// the decimal result 4294967295 is refused.
Potential<unsigned int> ParseNumericInput( std::string const& text );

// One line for the value; nothing at all for an empty value.
void PrintConfigValue( AppConfigValue const& value, std::ostream& stream, bool showProtected );

// The key's line and its subtree; true when anything printed carried a value.
bool PrintConfigEntry( AppConfig const& config,
                       std::string const& key,
                       unsigned int level,
                       std::ostream& stream,
                       bool showProtected );

// The entries of the key's children (the root keys for an empty key); true when anything printed
// carried a value.
bool PrintConfigChildren( AppConfig const& config,
                          std::string const& key,
                          unsigned int level,
                          std::ostream& stream,
                          bool showProtected );

// The whole command for the words after "config": parses them with the command's options and
// runs ProcessOptions. Words the parser refuses give "Invalid command line arguments: ..." on err,
// the options description on out (followed by a line end when lineEndAfterOptions) and exit
// status 1. The help option is the caller's.
int RunConfigCommand( AppConfig& config,
                      std::vector<std::string> const& words,
                      std::ostream& out,
                      std::ostream& err,
                      bool lineEndAfterOptions = false );

// The parser's message for words it refused, with the words as given. Callers that parse a
// command line themselves print this rather than what(), which never returns for a word that
// spells one of the library's placeholders, such as "--%original_token%".
std::string ParserErrorText( boost::program_options::error const& error );

}  // namespace AppConfigCLI
