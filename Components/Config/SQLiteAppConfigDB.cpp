// SQLiteAppConfigDB.cpp - settings database files per application.

#include "Config/SQLiteAppConfigDB.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/ExecutableInfo.h"

namespace fs = boost::filesystem;

std::string SQLiteAppConfigDB::GetAppNameString( AppName app ) {
    switch ( app ) {
    case AppName::Server:
        return "server";
    case AppName::Client:
        return "client";
    case AppName::ModuleServer:
        return "moduleserver";
    case AppName::ZoneServer:
        return "zoneserver";
    case AppName::ZoneServerHub:
        return "zoneserverhub";
    }
    Assertions::FailAssertion( "Line 25: error: assertion 'false' failed" );
    return "";
}

fs::path SQLiteAppConfigDB::GetDatabasePath( AppName app ) {
    return fs::path( ExecutableInfo::GetExecutableFolderPath() ) /
           ( GetAppNameString( app ) + ".db" );
}

fs::path SQLiteAppConfigDB::GetBackupPath( AppName app ) {
    return fs::path( ExecutableInfo::GetExecutableFolderPath() ) / "Backup" /
           ( GetAppNameString( app ) + "-backup.db" );
}

SQLiteAppConfigDB::SQLiteAppConfigDB( AppName app,
                                      StopInterface& stop,
                                      ThreadModel const& threadModel,
                                      ActionWhenCorrupt action )
    : m_app( app ), m_path( GetDatabasePath( app ).string() ) {
    TimeDifference timeout( BUSY_TIMEOUT_SECONDS );
    if ( action == ActionWhenCorrupt::Ignore ) {
        m_config = std::make_unique<SQLiteAppConfig>( m_path, timeout, stop, threadModel );
    } else {
        m_config = std::make_unique<SQLiteAppConfig>( m_path, GetBackupPath( app ), timeout, stop,
                                                      threadModel );
    }
}

bool SQLiteAppConfigDB::IsCorrupt() const {
    return m_config->IsCorrupt();
}

void SQLiteAppConfigDB::TryRestore() {
    m_config->TryToRestoreFrom( GetBackupPath( m_app ) );
}

void SQLiteAppConfigDB::TryBackup() {
    m_config->TryToBackupTo( GetBackupPath( m_app ) );
}

void SQLiteAppConfigDB::TryBackupIfNoBackupExists() {
    fs::path backup = GetBackupPath( m_app );
    if ( !fs::exists( backup ) ) {
        m_config->TryToBackupTo( backup );
    }
}
