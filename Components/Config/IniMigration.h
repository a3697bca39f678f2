// IniMigration.h - copies the agent's old INI settings files into its settings store, once.

#pragma once

#include <string>

class AppConfig;

// Stores every "key = value" line of the INI file under prefix.key in the store, then renames
// the file to iniPath + ".migrated" so it is read only once. A setting the store already holds
// is never overwritten. A relative iniPath names a file in the executable's folder, never in the
// working folder: an agent command run as root elsewhere must not pick up another user's file.
// A missing file does nothing; a failing status query of the path (other than not found)
// throws. Every later failure is logged at level 0 and not raised.
void MigrateIniToAppConfig( std::string iniPath, AppConfig& store, std::string const& prefix );

namespace IniMigration {

// When text is longer than one character, begins with quote and holds a second quote, replaces
// it by the text between the first two quotes (dropping the rest) and returns true.
bool StripQuotes( std::string& text, char quote );

// StripQuotes with the double quote, else with the single quote.
bool StripIniQuotes( std::string& text );

}  // namespace IniMigration
