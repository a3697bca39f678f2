// SQLiteAppConfig.cpp - the settings database: values, soft deletion, backup, restore and salvage.

#include "Config/SQLiteAppConfig.h"

#include <sqlite3.h>

#include <boost/filesystem/operations.hpp>

#include "Config/AppConfigUtil.h"
#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteStatement.h"
#include "Config/SQLiteTransaction.h"
#include "Cryptosystem/DataProtectionSerialization.h"
#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Posix/PosixTime.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"

namespace fs = boost::filesystem;

namespace {

std::string const TABLE_SQL =
    "CREATE TABLE app_config_config (  id INTEGER NOT NULL,  key NVARCHAR(1024) NOT NULL,  "
    "value_string TEXT NULL,  value_int INTEGER NULL,  deleted_flag TINYINT NOT NULL DEFAULT 0,  "
    "protected_flag TINYINT NOT NULL DEFAULT 0,  UNIQUE( key ),  PRIMARY KEY( id ));\n";

std::string const WRITE_STRING_SQL =
    "REPLACE INTO app_config_config (key, value_string, value_int, deleted_flag, protected_flag) "
    "VALUES (:key, :value, NULL, 0, :protected_flag );";

void RequireConnection( Owned<SQLiteDatabase*> const& db, char const* failure ) {
    if ( !db.Get() ) {
        Assertions::FailAssertion( failure );
    }
}

// The bounds of the keys below parent: parent + "." up to, not including, parent + "/" ("/" is
// the byte after "."). Text compares byte for byte, so no character acts as a wildcard.
void BindDescendantRange( SQLiteStatement& statement, std::string const& parent ) {
    statement.BindStringParameter( ":prefix", parent + "." );
    statement.BindStringParameter( ":prefixEnd", parent + "/" );
}

bool IsCorruptionCode( int code ) {
    int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

std::string SQLiteAppConfigSchema::GetMigrationSQL( std::uint32_t version ) const {
    return version == 0 ? TABLE_SQL : "";
}

SQLiteAppConfig::SQLiteAppConfig( fs::path const& path,
                                  TimeDifference busyTimeout,
                                  StopInterface& stop,
                                  ThreadModel const& threadModel )
    : m_path( fs::absolute( path ) ),
      m_busyTimeout( busyTimeout ),
      m_stop( stop ),
      m_lock( threadModel.NewReadWriteLock().Release() ) {
    Owned<SQLiteDatabase*> database = OpenDatabase();
    WriteLock lock = LockForWriting( *m_lock );
    m_database = std::move( database );
}

SQLiteAppConfig::SQLiteAppConfig( fs::path const& path,
                                  fs::path const& backupPath,
                                  TimeDifference busyTimeout,
                                  StopInterface& stop,
                                  ThreadModel const& threadModel )
    : m_path( fs::absolute( path ) ),
      m_busyTimeout( busyTimeout ),
      m_stop( stop ),
      m_lock( threadModel.NewReadWriteLock().Release() ) {
    SeedFromBackup( backupPath );
    try {
        Owned<SQLiteDatabase*> database = OpenDatabase();
        WriteLock lock = LockForWriting( *m_lock );
        m_database = std::move( database );
    } catch ( ... ) {
        std::string error = WhatOfCaughtException();
        KORVEL_LOG( 0, "Failed to open config database file: " << error << std::endl );
        // Only a database shown to be corrupt may be replaced; busy, stopped, permission, full
        // disk and I/O errors leave the file alone and are reported to the caller.
        std::string detail;
        if ( m_stop.IsStopped() || ProbeFile( m_path, detail ) != Health::Corrupt ) {
            throw;
        }
        KORVEL_LOG( 0, "Config database is corrupt: " << detail << std::endl );
    }
    WriteLock lock = LockForWriting( *m_lock );
    if ( !m_database.Get() ) {
        Restore( backupPath, lock );
        return;
    }
    std::string detail;
    Health health = Examine( *m_database, detail );
    if ( health == Health::Corrupt ) {
        KORVEL_LOG( 0, "Config database is corrupt: " << detail << std::endl );
        Restore( backupPath, lock );
    } else if ( health == Health::Unknown ) {
        throw SQLiteDatabaseException( "Failed to check config database for corruption: " +
                                       detail );
    }
}

SQLiteAppConfig::~SQLiteAppConfig() {
    m_lock.Reset();
    m_database.Reset();
}

void SQLiteAppConfig::SeedFromBackup( fs::path const& backupPath ) {
    bool missingOrEmpty = false;
    try {
        // An empty file beside a journal or WAL may hold committed data: it is not seeded over.
        missingOrEmpty = !fs::exists( m_path ) ||
                         ( fs::is_regular_file( m_path ) && fs::file_size( m_path ) == 0 &&
                           !fs::exists( m_path.string() + "-journal" ) &&
                           !fs::exists( m_path.string() + "-wal" ) );
    } catch ( ... ) {
        return;
    }
    if ( missingOrEmpty && fs::exists( backupPath ) ) {
        if ( fs::exists( m_path ) ) {
            fs::remove( m_path );
        }
        fs::create_directories( m_path.parent_path() );
        fs::copy_file( backupPath, m_path, fs::copy_option::fail_if_exists );
    }
}

Owned<SQLiteDatabase*> SQLiteAppConfig::OpenDatabase() const {
    Owned<SQLiteDatabase*> database( new SQLiteDatabase( m_path.string() ) );
    database->busyTimeout = m_busyTimeout;
    database->SetStopInterface( m_stop );
    SQLiteAppConfigSchema().Migrate( *database );
    return database;
}

SQLiteAppConfig::Health SQLiteAppConfig::Examine( SQLiteDatabase& database, std::string& detail ) {
    sqlite3* handle = database.GetHandle();
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2( handle, "pragma integrity_check(1)", -1, &statement, nullptr );
    if ( result == SQLITE_OK ) {
        result = sqlite3_step( statement );
        if ( result == SQLITE_ROW ) {
            unsigned char const* text = sqlite3_column_text( statement, 0 );
            detail = text ? reinterpret_cast<char const*>( text ) : "";
            sqlite3_finalize( statement );
            return detail == "ok" ? Health::Sound : Health::Corrupt;
        }
    }
    int code = sqlite3_extended_errcode( handle );
    detail = sqlite3_errmsg( handle );
    sqlite3_finalize( statement );
    return IsCorruptionCode( result ) || IsCorruptionCode( code ) ? Health::Corrupt
                                                                  : Health::Unknown;
}

SQLiteAppConfig::Health SQLiteAppConfig::ProbeFile( fs::path const& path,
                                                    std::string& detail ) const {
    try {
        SQLiteDatabase database( path.string(), SQLITE_OPEN_READWRITE );
        database.busyTimeout = m_busyTimeout;
        database.SetStopInterface( m_stop );
        return Examine( database, detail );
    } catch ( ... ) {
        detail = WhatOfCaughtException();
        return Health::Unknown;
    }
}

Potential<AppConfigValue> SQLiteAppConfig::GetValue( std::string const& key ) const {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 133: error: assertion 'db->Get()' failed" );
    SQLiteStatement statement(
        *m_database,
        "SELECT value_int, value_string, protected_flag FROM app_config_config "
        "WHERE key = :key AND deleted_flag = 0;" );
    statement.BindStringParameter( ":key", key );
    if ( !statement.FetchNext() ) {
        return {};
    }
    bool isInt = !statement.IsColumnNull( "value_int" );
    bool isString = !statement.IsColumnNull( "value_string" );
    if ( !( isInt || isString ) ) {
        Assertions::FailAssertion( "Line 148: error: assertion 'isInt || isString' failed" );
    }
    if ( !( !isInt || !isString ) ) {
        Assertions::FailAssertion( "Line 150: error: assertion '!isInt || !isString' failed" );
    }
    if ( isInt ) {
        return AppConfigValue(
            static_cast<unsigned int>( statement.GetColumnAsInt32( "value_int" ) ) );
    }
    std::string text = statement.GetColumnAsString( "value_string" );
    if ( statement.GetColumnAsInt32( "protected_flag" ) == 1 ) {
        AppConfigValue value( DataProtectionSerialization::LoadSerializedBlobAsString( text ) );
        SafeZeroMemory( text );
        return value;
    }
    return AppConfigValue( text );
}

void SQLiteAppConfig::InternalSetString( std::string const& key, std::string const& value ) {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 173: error: assertion 'db->Get()' failed" );
    SQLiteStatement statement( *m_database, WRITE_STRING_SQL );
    statement.BindStringParameter( ":key", key );
    statement.BindStringParameter( ":value", value );
    statement.BindInt32Parameter( ":protected_flag", 0 );
    statement.Execute();
}

void SQLiteAppConfig::InternalSetProtectedString( std::string const& key,
                                                  ProtectedString const& value ) {
    // The blob is made before the lock: a failing protector never reaches the database.
    std::string blob = DataProtectionSerialization::MakeSerializedBlob( value );
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 185: error: assertion 'db->Get()' failed" );
    SQLiteStatement statement( *m_database, WRITE_STRING_SQL );
    statement.BindStringParameter( ":key", key );
    statement.BindStringParameter( ":value", blob );
    statement.BindInt32Parameter( ":protected_flag", 1 );
    statement.Execute();
}

void SQLiteAppConfig::InternalSetNumeric( std::string const& key, unsigned int value ) {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 197: error: assertion 'db->Get()' failed" );
    SQLiteStatement statement( *m_database,
                               "REPLACE INTO app_config_config (key, value_string, value_int, "
                               "deleted_flag, protected_flag) "
                               "VALUES (:key, NULL, :value, 0, 0);" );
    statement.BindStringParameter( ":key", key );
    statement.BindInt32Parameter( ":value", static_cast<std::int32_t>( value ) );
    statement.Execute();
}

void SQLiteAppConfig::Remove( std::string const& key ) {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 208: error: assertion 'db->Get()' failed" );
    SQLiteStatement statement(
        *m_database,
        "UPDATE app_config_config SET deleted_flag = 1 WHERE deleted_flag <> 1 "
        "AND ( key = :key OR ( key >= :prefix AND key < :prefixEnd ) );" );
    statement.BindStringParameter( ":key", key );
    BindDescendantRange( statement, key );
    statement.Execute();
}

std::set<std::string> SQLiteAppConfig::GetChildKeys( std::string const& parent ) const {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 223: error: assertion 'db->Get()' failed" );
    SQLiteStatement statement( *m_database,
                               "SELECT key FROM app_config_config WHERE deleted_flag = 0 "
                               "AND key >= :prefix AND key < :prefixEnd;" );
    BindDescendantRange( statement, parent );
    std::set<std::string> children;
    while ( statement.FetchNext() ) {
        std::string key = statement.GetColumnAsString( 0u );
        if ( AppConfigUtil::IsDescendantKey( key, parent ) ) {
            children.insert( AppConfigUtil::GetFirstChildKey( key, parent ) );
        }
    }
    return children;
}

std::set<std::string> SQLiteAppConfig::GetRootKeys() const {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 243: error: assertion 'db->Get()' failed" );
    SQLiteStatement statement( *m_database,
                               "SELECT key FROM app_config_config WHERE deleted_flag = 0;" );
    std::set<std::string> roots;
    while ( statement.FetchNext() ) {
        roots.insert( AppConfigUtil::GetRootKey( statement.GetColumnAsString( 0u ) ) );
    }
    return roots;
}

bool SQLiteAppConfig::IsCorrupt() const {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 258: error: assertion 'db->Get()' failed" );
    std::string detail;
    Health health = Examine( *m_database, detail );
    if ( health == Health::Unknown ) {
        throw SQLiteDatabaseException( "Failed to check config database for corruption: " +
                                       detail );
    }
    return health == Health::Corrupt;
}

void SQLiteAppConfig::TryToBackupTo( fs::path const& backupPath ) {
    WriteLock lock = LockForWriting( *m_lock );
    RequireConnection( m_database, "Line 266: error: assertion 'db->Get()' failed" );
    std::string detail;
    Health health = Examine( *m_database, detail );
    if ( health == Health::Corrupt ) {
        KORVEL_LOG( 0, "Skipping config database backup because it is corrupt" << std::endl );
        return;
    }
    if ( health == Health::Unknown ) {
        throw SQLiteDatabaseException( "Failed to check config database for corruption: " +
                                       detail );
    }
    fs::create_directories( backupPath.parent_path() );
    fs::path tmp = backupPath.string() + "-tmp";
    fs::remove( tmp );
    m_database->BackupTo( tmp.string() );
    fs::rename( tmp, backupPath );
    KORVEL_LOG( 40, "Backed up config to: " << backupPath.string() << std::endl );
}

bool SQLiteAppConfig::ExistsAndIsNotCorrupt( fs::path const& path ) const {
    if ( !fs::exists( path ) ) {
        return false;
    }
    std::string detail;
    Health health = ProbeFile( path, detail );
    if ( health == Health::Unknown ) {
        KORVEL_LOG( 0,
                    "Failed to check config backup file for corruption: " << detail << std::endl );
    }
    return health == Health::Sound;
}

void SQLiteAppConfig::TryToRestoreFrom( fs::path const& backupPath ) {
    WriteLock lock = LockForWriting( *m_lock );
    RequireConnection( m_database, "Line 288: error: assertion 'db->Get()' failed" );
    Restore( backupPath, lock );
}

void SQLiteAppConfig::Restore( fs::path const& backupPath, WriteLock const& ) {
    if ( ExistsAndIsNotCorrupt( backupPath ) ) {
        KORVEL_LOG( 0, "Config db corrupt. Restoring from backup file." << std::endl );
        KORVEL_LOG_TO( 0, LogName::CorruptConfig, 0,
                       "Config db corrupt. Restoring from backup file." << std::endl );
        m_database.Reset();
        MoveDatabaseFilesAside();
        fs::copy_file( backupPath, m_path, fs::copy_option::fail_if_exists );
        m_database = OpenDatabase();
        return;
    }
    KORVEL_LOG(
        0,
        "Config db corrupt. Backup file does not exist or is also corrupt. Trying to recover "
        "any readable data."
            << std::endl );
    KORVEL_LOG_TO( 0, LogName::CorruptConfig, 0,
                   "Config db corrupt. Backup file does not exist or is also corrupt. Trying to "
                   "recover any readable data."
                       << std::endl );
    std::vector<Row> rows;
    if ( m_database.Get() ) {
        rows = ReadAllRowsPossible( *m_database );
        m_database.Reset();
        MoveDatabaseFilesAside();
    } else {
        fs::path aside = MoveDatabaseFilesAside();
        try {
            SQLiteDatabase damaged( aside.string(), SQLITE_OPEN_READONLY );
            rows = ReadAllRowsPossible( damaged );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to read the corrupt config database: " << WhatOfCaughtException()
                                                                          << std::endl );
        }
    }
    m_database = OpenDatabase();
    RestoreRows( *m_database, rows );
}

fs::path SQLiteAppConfig::MoveDatabaseFilesAside() {
    std::string base = m_path.string() + ".corrupt-" + std::to_string( Posix::NowUnixTimeMillis() );
    std::string aside = base;
    for ( int attempt = 1;
          fs::exists( aside ) || fs::exists( aside + "-journal" ) || fs::exists( aside + "-wal" );
          ++attempt ) {
        aside = base + "-" + std::to_string( attempt );
    }
    if ( fs::exists( m_path ) ) {
        fs::rename( m_path, aside );
    }
    for ( char const* suffix : { "-journal", "-wal", "-shm" } ) {
        fs::path companion = m_path.string() + suffix;
        if ( fs::exists( companion ) ) {
            fs::rename( companion, aside + suffix );
        }
    }
    KORVEL_LOG( 0, "Moved the corrupt config database aside to: " << aside << std::endl );
    return aside;
}

std::vector<SQLiteAppConfig::Row> SQLiteAppConfig::ReadAllRowsPossible( SQLiteDatabase& database ) {
    std::vector<Row> rows;
    try {
        SQLiteStatement statement( database,
                                   "select key, value_string, value_int, deleted_flag, "
                                   "protected_flag from app_config_config" );
        while ( statement.FetchNext() ) {
            Row row;
            row.key = statement.GetColumnAsString( "key" );
            if ( !statement.IsColumnNull( "value_string" ) ) {
                row.valueString = statement.GetColumnAsString( "value_string" );
            }
            if ( !statement.IsColumnNull( "value_int" ) ) {
                row.valueInt = statement.GetColumnAsInt32( "value_int" );
            }
            row.deletedFlag = statement.GetColumnAsInt32( "deleted_flag" );
            row.protectedFlag = statement.GetColumnAsInt32( "protected_flag" );
            rows.push_back( std::move( row ) );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Read " << rows.size() << " rows from config before getting error: "
                               << WhatOfCaughtException() << std::endl );
    }
    return rows;
}

void SQLiteAppConfig::RestoreRows( SQLiteDatabase& database, std::vector<Row> const& rows ) {
    SQLiteTransaction transaction( database, SQLiteTransaction::Deferred );
    SQLiteStatement statement(
        database,
        "replace into app_config_config (key, value_string, value_int, deleted_flag, "
        "protected_flag) values (:key, :value_string, :value_int, :deleted_flag, "
        ":protected_flag)" );
    for ( Row const& row : rows ) {
        statement.Reset();
        statement.BindStringParameter( ":key", row.key );
        if ( row.valueString ) {
            statement.BindStringParameter( ":value_string", *row.valueString );
        } else {
            statement.BindNullParameter( ":value_string" );
        }
        if ( row.valueInt ) {
            statement.BindInt32Parameter( ":value_int", *row.valueInt );
        } else {
            statement.BindNullParameter( ":value_int" );
        }
        statement.BindInt32Parameter( ":deleted_flag", row.deletedFlag );
        statement.BindInt32Parameter( ":protected_flag", row.protectedFlag );
        statement.Execute();
    }
    transaction.Commit();
}
