// SQLiteSchema.cpp - schema versions per namespace and their step-by-step migration.

#include "Config/SQLiteSchema.h"

#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteStatement.h"
#include "Config/SQLiteTransaction.h"

namespace {

// Raises a connection's busy time-out for a migration and puts the old one back however it ends.
class RaisedBusyTimeout {
public:
    RaisedBusyTimeout( SQLiteDatabase& database, TimeDifference least )
        : m_database( database ), m_old( database.busyTimeout ) {
        if ( m_database.busyTimeout < least ) {
            m_database.busyTimeout = least;
        }
    }

    ~RaisedBusyTimeout() { m_database.busyTimeout = m_old; }

    RaisedBusyTimeout( RaisedBusyTimeout const& ) = delete;
    RaisedBusyTimeout& operator=( RaisedBusyTimeout const& ) = delete;

private:
    SQLiteDatabase& m_database;
    TimeDifference m_old;
};

}  // namespace

std::string const& SQLiteSchema::GetVersionTableSQL() {
    static std::string const sql =
        "CREATE TABLE IF NOT EXISTS _version (\n"
        "  version INTEGER NOT NULL,\n"
        "  namespace VARCHAR(100) NOT NULL,\n"
        "  PRIMARY KEY(namespace)\n"
        ");";
    return sql;
}

bool SQLiteSchema::VersionTableExists( SQLiteDatabase const& database ) {
    SQLiteStatement statement(
        database,
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '_version';" );
    if ( !statement.FetchNext() ) {
        return false;
    }
    return statement.GetColumnAsInt64( 0u ) > 0;
}

void SQLiteSchema::MaybeCreateVersionTable( SQLiteDatabase const& database ) {
    if ( !VersionTableExists( database ) ) {
        database.ExecuteStatement( GetVersionTableSQL() );
    }
}

Potential<std::uint32_t> SQLiteSchema::GetCurrentSchemaVersion(
    SQLiteDatabase const& database ) const {
    if ( !VersionTableExists( database ) ) {
        return Potential<std::uint32_t>();
    }
    SQLiteStatement statement( database,
                               "SELECT version FROM _version WHERE namespace = :namespace;" );
    statement.BindStringParameter( ":namespace", GetSchemaNamespace() );
    if ( !statement.FetchNext() ) {
        return Potential<std::uint32_t>();
    }
    return Potential<std::uint32_t>(
        static_cast<std::uint32_t>( statement.GetColumnAsInt32( 0u ) ) );
}

std::uint32_t SQLiteSchema::MigrateToNext( SQLiteDatabase& database, std::uint32_t target ) const {
    SQLiteTransaction transaction( database, SQLiteTransaction::Immediate );

    Potential<std::uint32_t> current = GetCurrentSchemaVersion( database );
    if ( current.Exists() && current.Get() >= target ) {
        return current.Get();
    }
    std::uint32_t next = current.Exists() ? current.Get() + 1 : 0;

    std::string script = GetMigrationSQL( next );
    if ( script.empty() ) {
        throw SQLiteSchemaException( "Migration SQL is empty for version " +
                                     std::to_string( next ) );
    }
    if ( next == 0 ) {
        try {
            MaybeCreateVersionTable( database );
        } catch ( ... ) {
            throw SQLiteSchemaMigrationFailed( "Error creating version table: " +
                                               WhatOfCaughtException() );
        }
    }
    try {
        database.ExecuteAllStatements( script );
    } catch ( ... ) {
        throw SQLiteSchemaMigrationFailed( script + ": " + WhatOfCaughtException() );
    }

    {
        SQLiteStatement record(
            database,
            next == 0 ? "INSERT INTO _version (version, namespace) VALUES (:version, :namespace)"
                      : "UPDATE _version SET version = :version WHERE namespace = :namespace" );
        record.BindInt32Parameter( ":version", static_cast<std::int32_t>( next ) );
        record.BindStringParameter( ":namespace", GetSchemaNamespace() );
        record.Execute();
    }

    transaction.Commit();
    return next;
}

void SQLiteSchema::Migrate( SQLiteDatabase& database ) const {
    RaisedBusyTimeout raised( database, MIGRATION_BUSY_TIMEOUT_SECONDS );
    std::uint32_t latest = GetLatestSchemaVersion();
    while ( MigrateToNext( database, latest ) < latest ) {
    }
}
