// SQLiteAppConfig.h - the settings store kept in an SQLite database, with backup, restore and
// salvage.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Config/AppConfig.h"
#include "Config/SQLiteSchema.h"
#include "Foundation/Owned.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/TimeDifference.h"

class SQLiteDatabase;
class StopInterface;
class ThreadModel;

// The schema of the settings table, namespace "app_config".
class SQLiteAppConfigSchema : public SQLiteSchema {
public:
    std::string GetSchemaNamespace() const override { return "app_config"; }

    std::uint32_t GetLatestSchemaVersion() const override { return 0; }

    std::string GetMigrationSQL( std::uint32_t version ) const override;
};

// The settings of one application in one SQLite file. Any number of threads may use one store:
// reads run side by side, each on a connection of its own taken from a pool; a write runs alone
// on the store's main connection and is committed before it returns, so every later read sees it,
// as do other processes, whose changes the next read sees in turn. Backup and restore exclude
// every other operation.
class SQLiteAppConfig : public AppConfig {
public:
    struct Row {
        std::string key;
        std::optional<std::string> valueString;
        std::optional<std::int32_t> valueInt;
        std::int32_t deletedFlag = 0;
        std::int32_t protectedFlag = 0;
    };

    // What an integrity probe found; only Corrupt allows replacing the database.
    enum class Health { Sound, Corrupt, Unknown };

    // Opens (creating when missing) and migrates; no corruption handling.
    SQLiteAppConfig( boost::filesystem::path const& path,
                     TimeDifference busyTimeout,
                     StopInterface& stop,
                     ThreadModel const& threadModel );

    // Opens with corruption handling: a database shown to be corrupt is moved aside and replaced
    // from the backup or by its salvaged rows; any other failure is thrown, the file left as it is.
    SQLiteAppConfig( boost::filesystem::path const& path,
                     boost::filesystem::path const& backupPath,
                     TimeDifference busyTimeout,
                     StopInterface& stop,
                     ThreadModel const& threadModel );

    ~SQLiteAppConfig() override;

    Potential<AppConfigValue> GetValue( std::string const& key ) const override;
    void Remove( std::string const& key ) override;
    std::set<std::string> GetChildKeys( std::string const& parent ) const override;
    std::set<std::string> GetRootKeys() const override;
    void InternalSetString( std::string const& key, std::string const& value ) override;
    void InternalSetProtectedString( std::string const& key,
                                     ProtectedString const& value ) override;
    void InternalSetNumeric( std::string const& key, unsigned int value ) override;

    Owned<SQLiteDatabase*> OpenDatabase() const;

    // True only when the database is shown to be corrupt; throws when it cannot be checked.
    bool IsCorrupt() const;

    void TryToBackupTo( boost::filesystem::path const& backupPath );
    void TryToRestoreFrom( boost::filesystem::path const& backupPath );

    bool ExistsAndIsNotCorrupt( boost::filesystem::path const& path ) const;

    static std::vector<Row> ReadAllRowsPossible( SQLiteDatabase& database );
    static void RestoreRows( SQLiteDatabase& database, std::vector<Row> const& rows );

    // Renames the database file and its journal, WAL and shared-memory files together to a fresh
    // name beside them, so a hot journal stays with its database; returns the new database path.
    boost::filesystem::path MoveDatabaseFilesAside();

    // Runs the integrity check on an open connection and tells corruption from other failures.
    static Health Examine( SQLiteDatabase& database, std::string& detail );

    // Opens the file at path without creating it and examines it.
    Health ProbeFile( boost::filesystem::path const& path, std::string& detail ) const;

    boost::filesystem::path const& GetPath() const { return m_path; }

    // Connections of the readers, each used by one thread at a time; those idle now.
    std::size_t IdleReadConnectionsForTesting() const;

private:
    class ReadConnections;
    class ReadLease;

    void Restore( boost::filesystem::path const& backupPath, WriteLock const& );
    void SeedFromBackup( boost::filesystem::path const& backupPath );

    boost::filesystem::path m_path;
    TimeDifference m_busyTimeout;
    StopInterface& m_stop;
    Owned<ReadWriteLock*> m_lock;
    Owned<SQLiteDatabase*> m_database;
    // Reads run on connections of their own, so that threads read at once instead of queueing
    // on m_database; values are written on m_database while no reader runs in this process.
    Owned<ReadConnections*> m_readers;
};
