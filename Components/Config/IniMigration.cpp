// IniMigration.cpp - copies the agent's old INI settings files into its settings store, once.

#include "Config/IniMigration.h"

#include <filesystem>
#include <vector>

#include "Config/AppConfig.h"
#include "Config/AppConfigUtil.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"

namespace IniMigration {

bool StripQuotes( std::string& text, char quote ) {
    if ( text.size() <= 1 || text[0] != quote ) {
        return false;
    }
    std::string::size_type closing = text.find( quote, 1 );
    if ( closing == std::string::npos ) {
        return false;
    }
    text = text.substr( 1, closing - 1 );
    return true;
}

bool StripIniQuotes( std::string& text ) {
    return StripQuotes( text, '"' ) || StripQuotes( text, '\'' );
}

}  // namespace IniMigration

namespace {

void MigrateLine( std::string const& rawLine, AppConfig& store, std::string const& prefix ) {
    std::string line = TrimWhiteSpace( rawLine );
    if ( line.empty() || line[0] == ';' || line[0] == '#' ) {
        return;
    }
    std::string::size_type equals = line.find( '=' );
    if ( equals == std::string::npos ) {
        KORVEL_LOG( 0, "Error parsing ini file line, no '='. Line: '" << line << "'" << std::endl );
        return;
    }
    std::string key = TrimWhiteSpace( line.substr( 0, equals ) );
    std::string value = TrimWhiteSpace( line.substr( equals + 1 ) );
    IniMigration::StripIniQuotes( key );
    if ( !IniMigration::StripIniQuotes( value ) ) {
        // Only an unquoted value can carry an inline comment; quotes protect ";" and "#".
        std::string::size_type comment = value.find_first_of( ";#" );
        if ( comment != std::string::npos ) {
            value = TrimWhiteSpace( value.substr( 0, comment ) );
        }
    }
    if ( key.empty() ) {
        KORVEL_LOG( 0, "Error parsing ini line, no key. Line: '" << line << "'" << std::endl );
        return;
    }
    std::string fullKey = AppConfigUtil::Join( prefix, key );
    if ( store.GetValue( fullKey ).Exists() ) {
        KORVEL_LOG( 0, "Skipping configuration key that already exists: " << fullKey << std::endl );
        return;
    }
    // The proxy port has always been read as text, whatever it looks like.
    Potential<unsigned int> const number =
        key == "ProxyPort" ? Potential<unsigned int>() : AppConfigUtil::ParseDecimalNumber( value );
    if ( number.Exists() ) {
        store.SetNumeric( fullKey, number.Get() );
    } else {
        store.SetString( fullKey, value );
    }
}

// The file the path names: an absolute path as given, a relative one in the executable's
// folder. The working folder is never searched.
std::filesystem::path LocateIniFile( std::string const& iniPath ) {
    std::filesystem::path path( iniPath );
    if ( path.is_absolute() ) {
        return path;
    }
    return std::filesystem::path( ExecutableInfo::GetExecutableFolderPath() ) / path;
}

}  // namespace

void MigrateIniToAppConfig( std::string iniPath, AppConfig& store, std::string const& prefix ) {
    std::filesystem::path path = LocateIniFile( iniPath );
    // Throws for failures other than a missing path, such as a folder that may not be searched.
    if ( !std::filesystem::exists( std::filesystem::status( path ) ) ) {
        return;
    }
    iniPath = path.string();
    KORVEL_LOG( 0, "Migrating " << iniPath << " to sqlite." << std::endl );
    try {
        std::vector<std::string> lines = MySplit( FileToString( iniPath ), "\n" );
        for ( std::string const& line : lines ) {
            MigrateLine( line, store, prefix );
        }
    } catch ( ... ) {
        // The file keeps its name, so the next start tries again; lines already stored are
        // then skipped.
        KORVEL_LOG( 0, "Failed to migrate ini file: " << WhatOfCaughtException() << std::endl );
        return;
    }
    try {
        std::filesystem::rename( path, iniPath + ".migrated" );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to rename ini file: " << WhatOfCaughtException() << std::endl );
    }
}
