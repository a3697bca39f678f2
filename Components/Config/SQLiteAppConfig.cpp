// SQLiteAppConfig.cpp - the settings database: values, soft deletion, backup, restore and salvage.

#include "Config/SQLiteAppConfig.h"

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Config/AppConfigUtil.h"
#include "Config/Posix/OwnerOnlyFile.h"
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

std::string const LOOKUP_SQL =
    "SELECT value_int, value_string, protected_flag FROM app_config_config "
    "WHERE key = :key AND deleted_flag = 0;";

// Idle reader connections kept beyond this number are closed.
constexpr std::size_t MAX_IDLE_READ_CONNECTIONS = 32;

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

// A reader's own connection, with the lookup statement prepared on first use and kept.
struct ReadConnection {
    ReadConnection( std::string const& path, TimeDifference busyTimeout, StopInterface& stop )
        // Never creates the file; used by one thread at a time, so SQLite's per-connection mutex
        // is not needed.
        : database( path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX ) {
        database.busyTimeout = busyTimeout;
        database.SetStopInterface( stop );
    }

    SQLiteDatabase database;
    std::optional<SQLiteStatement> lookup;
};

}  // namespace

// The idle reader connections, and the gate that keeps readers of this process out while a value
// is written: two connections of one process lock the file against each other, and a writer
// that met a reader's lock would wait out whole busy-handler sleeps. A waiting writer holds off
// new readers, so a stream of reads cannot starve it.
class SQLiteAppConfig::ReadConnections {
public:
    std::unique_ptr<ReadConnection> Take() {
        std::lock_guard<std::mutex> guard( m_idleMutex );
        if ( m_idle.empty() ) {
            return nullptr;
        }
        std::unique_ptr<ReadConnection> connection = std::move( m_idle.back() );
        m_idle.pop_back();
        return connection;
    }

    void Give( std::unique_ptr<ReadConnection> connection ) {
        std::lock_guard<std::mutex> guard( m_idleMutex );
        if ( m_idle.size() < MAX_IDLE_READ_CONNECTIONS ) {
            m_idle.push_back( std::move( connection ) );
        }
        // Otherwise the connection closes as it goes out of scope here.
    }

    // Only while no reader runs: under the store's write lock.
    void CloseAll() {
        std::vector<std::unique_ptr<ReadConnection>> closing;
        std::lock_guard<std::mutex> guard( m_idleMutex );
        closing.swap( m_idle );
    }

    std::size_t IdleCount() {
        std::lock_guard<std::mutex> guard( m_idleMutex );
        return m_idle.size();
    }

    void BeginRead() {
        if ( m_writersWaiting.load() != 0 ) {
            std::lock_guard<std::mutex> wait( m_writerGate );
        }
        m_access.lock_shared();
    }

    void EndRead() { m_access.unlock_shared(); }

    void BeginWrite() {
        ++m_writersWaiting;
        m_writerGate.lock();
        m_access.lock();
    }

    void EndWrite() {
        m_access.unlock();
        m_writerGate.unlock();
        --m_writersWaiting;
    }

    // One write, alone in this process.
    class Writing {
    public:
        explicit Writing( ReadConnections& readers ) : m_readers( readers ) {
            m_readers.BeginWrite();
        }

        ~Writing() { m_readers.EndWrite(); }

        Writing( Writing const& ) = delete;
        Writing& operator=( Writing const& ) = delete;

    private:
        ReadConnections& m_readers;
    };

private:
    std::mutex m_idleMutex;
    std::vector<std::unique_ptr<ReadConnection>> m_idle;
    std::shared_mutex m_access;
    std::mutex m_writerGate;
    std::atomic<int> m_writersWaiting{ 0 };
};

// One read: the reader side of the gate, and a connection borrowed from the pool (or opened) for
// its length. It goes back to the pool only through Return(), after its statements are reset;
// after a failure it is closed, which also ends whatever it had begun.
class SQLiteAppConfig::ReadLease {
public:
    explicit ReadLease( SQLiteAppConfig const& store ) : m_readers( *store.m_readers ) {
        m_connection = m_readers.Take();
        if ( !m_connection ) {
            try {
                m_connection = std::make_unique<ReadConnection>(
                    store.m_path.string(), store.m_busyTimeout, store.m_stop );
            } catch ( ... ) {
                // Out of descriptors, say, or the file gone from under the open store: the main
                // connection still answers.
                m_fallback = store.m_database.Get();
            }
        }
        // Last, so that nothing after it can throw and leave the gate held.
        m_readers.BeginRead();
    }

    ~ReadLease() {
        m_connection.reset();
        m_readers.EndRead();
    }

    ReadLease( ReadLease const& ) = delete;
    ReadLease& operator=( ReadLease const& ) = delete;

    SQLiteDatabase& Database() { return m_connection ? m_connection->database : *m_fallback; }

    // The kept lookup statement, or a new one on the main connection.
    SQLiteStatement& Lookup( std::optional<SQLiteStatement>& fresh ) {
        std::optional<SQLiteStatement>& statement = m_connection ? m_connection->lookup : fresh;
        if ( !statement ) {
            statement.emplace( Database(), LOOKUP_SQL );
        }
        return *statement;
    }

    void Return() {
        if ( m_connection ) {
            if ( m_connection->lookup ) {
                // Ends the read transaction, whose lock would hold off writers.
                m_connection->lookup->Reset();
            }
            m_readers.Give( std::move( m_connection ) );
        }
    }

private:
    ReadConnections& m_readers;
    std::unique_ptr<ReadConnection> m_connection;
    SQLiteDatabase* m_fallback = nullptr;
};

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
      m_lock( threadModel.NewReadWriteLock().Release() ),
      m_readers( new ReadConnections ) {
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
      m_lock( threadModel.NewReadWriteLock().Release() ),
      m_readers( new ReadConnections ) {
    // Links planted at the database or its backup go aside first, so that the backup can take
    // the database's place and is never read through a link.
    ClearSQLiteLinks( m_path.string(), true );
    ClearSQLiteLinks( backupPath.string(), true );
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
    m_readers.Reset();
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
        Posix::CopyToOwnerOnlyFile( backupPath.string(), m_path.string() );
    }
}

Owned<SQLiteDatabase*> SQLiteAppConfig::OpenDatabase() const {
    // SQLite would create the file 0644 less the umask; made here first, it is the owner's alone,
    // and SQLite gives its journals the database file's mode.
    if ( !fs::exists( m_path.parent_path() ) ) {
        fs::create_directories( m_path.parent_path() );
    }
    Posix::CreateOwnerOnlyFile( m_path.string() );
    Owned<SQLiteDatabase*> database( new SQLiteDatabase( m_path.string() ) );
    database->busyTimeout = m_busyTimeout;
    database->SetStopInterface( m_stop );
    SQLiteAppConfigSchema().Migrate( *database );
    return database;
}

SQLiteAppConfig::Health SQLiteAppConfig::Examine( SQLiteDatabase& database, std::string& detail ) {
    try {
        return database.IsCorrupt( detail ) ? Health::Corrupt : Health::Sound;
    } catch ( ... ) {
        detail = WhatOfCaughtException();
        return Health::Unknown;
    }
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

namespace {

// The columns of the row a lookup reached.
struct FoundRow {
    bool isInt = false;
    bool isString = false;
    std::int32_t number = 0;
    std::string text;
    std::int32_t protectedFlag = 0;
};

std::optional<FoundRow> ReadRow( SQLiteStatement& statement ) {
    if ( !statement.FetchNext() ) {
        return std::nullopt;
    }
    FoundRow row;
    row.isInt = !statement.IsColumnNull( "value_int" );
    row.isString = !statement.IsColumnNull( "value_string" );
    if ( row.isInt ) {
        row.number = statement.GetColumnAsInt32( "value_int" );
    }
    if ( row.isString ) {
        row.text = statement.GetColumnAsString( "value_string" );
        row.protectedFlag = statement.GetColumnAsInt32( "protected_flag" );
    }
    return row;
}

}  // namespace

Potential<AppConfigValue> SQLiteAppConfig::GetValue( std::string const& key ) const {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 133: error: assertion 'db->Get()' failed" );
    std::optional<FoundRow> row;
    {
        ReadLease lease( *this );
        std::optional<SQLiteStatement> fresh;
        SQLiteStatement& statement = lease.Lookup( fresh );
        statement.BindStringParameter( ":key", key );
        row = ReadRow( statement );
        lease.Return();
    }
    // Checked and unprotected after the read has ended: a protector that reads settings itself
    // must not find this read still holding off writers.
    if ( !row ) {
        return {};
    }
    bool isInt = row->isInt;
    bool isString = row->isString;
    if ( !( isInt || isString ) ) {
        Assertions::FailAssertion( "Line 148: error: assertion 'isInt || isString' failed" );
    }
    if ( !( !isInt || !isString ) ) {
        Assertions::FailAssertion( "Line 150: error: assertion '!isInt || !isString' failed" );
    }
    if ( isInt ) {
        return AppConfigValue( static_cast<unsigned int>( row->number ) );
    }
    if ( row->protectedFlag == 1 ) {
        AppConfigValue value(
            DataProtectionSerialization::LoadSerializedBlobAsString( row->text ) );
        SafeZeroMemory( row->text );
        return value;
    }
    return AppConfigValue( row->text );
}

void SQLiteAppConfig::InternalSetString( std::string const& key, std::string const& value ) {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 173: error: assertion 'db->Get()' failed" );
    ReadConnections::Writing writing( *m_readers );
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
    ReadConnections::Writing writing( *m_readers );
    SQLiteStatement statement( *m_database, WRITE_STRING_SQL );
    statement.BindStringParameter( ":key", key );
    statement.BindStringParameter( ":value", blob );
    statement.BindInt32Parameter( ":protected_flag", 1 );
    statement.Execute();
}

void SQLiteAppConfig::InternalSetNumeric( std::string const& key, unsigned int value ) {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 197: error: assertion 'db->Get()' failed" );
    ReadConnections::Writing writing( *m_readers );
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
    ReadConnections::Writing writing( *m_readers );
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
    ReadLease lease( *this );
    std::set<std::string> children;
    {
        SQLiteStatement statement( lease.Database(),
                                   "SELECT key FROM app_config_config WHERE deleted_flag = 0 "
                                   "AND key >= :prefix AND key < :prefixEnd;" );
        BindDescendantRange( statement, parent );
        while ( statement.FetchNext() ) {
            std::string key = statement.GetColumnAsString( 0u );
            if ( AppConfigUtil::IsDescendantKey( key, parent ) ) {
                children.insert( AppConfigUtil::GetFirstChildKey( key, parent ) );
            }
        }
    }
    lease.Return();
    return children;
}

std::set<std::string> SQLiteAppConfig::GetRootKeys() const {
    ReadLock lock = LockForReading( *m_lock );
    RequireConnection( m_database, "Line 243: error: assertion 'db->Get()' failed" );
    ReadLease lease( *this );
    std::set<std::string> roots;
    {
        SQLiteStatement statement( lease.Database(),
                                   "SELECT key FROM app_config_config WHERE deleted_flag = 0;" );
        while ( statement.FetchNext() ) {
            roots.insert( AppConfigUtil::GetRootKey( statement.GetColumnAsString( 0u ) ) );
        }
    }
    lease.Return();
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
    Posix::CreateOwnerOnlyFile( tmp.string() );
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
    // The readers' connections hold the file open; they must not outlive it.
    m_readers->CloseAll();
    if ( ExistsAndIsNotCorrupt( backupPath ) ) {
        KORVEL_LOG( 0, "Config db corrupt. Restoring from backup file." << std::endl );
        KORVEL_LOG_TO( 0, LogName::CorruptConfig, 0,
                       "Config db corrupt. Restoring from backup file." << std::endl );
        m_database.Reset();
        MoveDatabaseFilesAside();
        Posix::CopyToOwnerOnlyFile( backupPath.string(), m_path.string() );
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

std::size_t SQLiteAppConfig::IdleReadConnectionsForTesting() const {
    return m_readers->IdleCount();
}

fs::path SQLiteAppConfig::MoveDatabaseFilesAside() {
    std::string const aside = MoveSQLiteFilesAside( m_path.string() );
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
