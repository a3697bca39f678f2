// ScriptMarkers.h - platform sections and exec command lines of sensor scripts.

#pragma once

#include <string>

// The markers of sensor scripts, each followed by a platform name or a command.
inline constexpr char SCRIPT_BEGIN_PLATFORM[] = "#KORVEL__BEGIN_PLATFORM ";
inline constexpr char SCRIPT_END_PLATFORM[] = "#KORVEL__END_PLATFORM ";
inline constexpr char SCRIPT_EXEC_COMMAND[] = "#KORVEL__EXEC_COMMAND ";

// The concatenated bodies of every section of the platform, "" when there is none. Text outside
// sections and unterminated sections are ignored.
std::string ExtractQuery( std::string const& script, std::string const& platform );

// The exec command line of a script type (ending in LF), "" for a type without one.
std::string GetExecCommandFromType( std::string const& type );

// The script type of an exec command, or defaultType.
std::string GetTypeFromCommand( std::string const& command, std::string const& defaultType );

// The type named by the last non-empty exec command line anywhere in the script, or defaultType.
std::string GetTypeFromScript( std::string const& script, std::string const& defaultType );

// The script without its leading exec command line.
std::string RemoveExecCommandFromScript( std::string const& script );
