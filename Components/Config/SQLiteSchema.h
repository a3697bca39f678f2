// SQLiteSchema.h - schema versions per namespace in the table _version, and step-by-step migration.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Potential.h"

class SQLiteDatabase;

class SQLiteSchemaException : public DetailedException {
public:
    explicit SQLiteSchemaException( std::string const& detail )
        : DetailedException( "SQLiteSchemaException:  " + detail ) {}
};

class SQLiteSchemaMigrationFailed : public DetailedException {
public:
    SQLiteSchemaMigrationFailed()
        : DetailedException( "SQLiteSchemaMigrationFailed: Failed to apply SQL migration" ) {}

    explicit SQLiteSchemaMigrationFailed( std::string const& detail )
        : DetailedException( "SQLiteSchemaMigrationFailed: Failed to apply SQL migration " +
                             detail ) {}
};

// One schema of a database: its namespace, its latest version and, per version, the script that
// brings the previous version to it (version 0 creates the tables). Several schemas share one
// file, each with its own row in _version. Migrate applies the missing steps one at a time, each
// in its own IMMEDIATE transaction together with its version row, so a step is applied and
// recorded, or neither; a database recorded above the latest version is left alone. Subclasses
// hold no state, so one schema object may serve any number of databases and threads.
class SQLiteSchema {
public:
    virtual ~SQLiteSchema() = default;

    virtual std::string GetSchemaNamespace() const = 0;

    virtual std::uint32_t GetLatestSchemaVersion() const = 0;

    // The script (statements separated by semicolons) that brings the database to version; "" or
    // SQLiteSchemaMigrationFailed for a version the schema does not know.
    virtual std::string GetMigrationSQL( std::uint32_t version ) const = 0;

    // Brings the database to the latest version. The database's busy time-out is at least 60 s
    // while it runs, so a migration by another connection is waited out.
    void Migrate( SQLiteDatabase& database ) const;

    // Applies at most one step towards target; returns the version recorded afterwards.
    std::uint32_t MigrateToNext( SQLiteDatabase& database, std::uint32_t target ) const;

    // The recorded version of this namespace, or none.
    Potential<std::uint32_t> GetCurrentSchemaVersion( SQLiteDatabase const& database ) const;

    static bool VersionTableExists( SQLiteDatabase const& database );

    static void MaybeCreateVersionTable( SQLiteDatabase const& database );

    // The statement that creates _version.
    static std::string const& GetVersionTableSQL();

    // The least busy time-out during a migration.
    static constexpr double MIGRATION_BUSY_TIMEOUT_SECONDS = 60;
};

// A schema in the namespace "".
class SQLiteSchemaInDefaultNamespace : public SQLiteSchema {
public:
    std::string GetSchemaNamespace() const override { return ""; }
};
