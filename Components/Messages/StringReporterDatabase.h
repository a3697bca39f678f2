// StringReporterDatabase.h - the SQLite store of the (what hash, string hash) pairs an agent has
// reported, with their last activity.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteSchema.h"
#include "Config/SQLiteStatement.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

// Namespace "reported_strings", latest version 0.
class StringReporterDatabaseSchema : public SQLiteSchema {
public:
    std::string GetSchemaNamespace() const override { return "reported_strings"; }

    std::uint32_t GetLatestSchemaVersion() const override { return 0; }

    std::string GetMigrationSQL( std::uint32_t version ) const override;
};

class StringReporterDatabase : public SQLiteDatabase {
public:
    // Ordered by what hash, then string hash.
    struct Key {
        std::uint32_t whatHash = 0;
        std::uint32_t stringHash = 0;

        friend auto operator<=>( Key const&, Key const& ) = default;
    };

    struct Row {
        Key key;
        AbsoluteTime lastActivity;
    };

    // Opens the file, migrates its schema and prepares the statements. When any of that throws,
    // the file is logged, deleted and opened once more; a second failure passes out.
    static std::unique_ptr<StringReporterDatabase> New( std::string const& path );

    // One lookup per key, in order; keys without a row are left out.
    std::vector<Row> LookupAll( std::vector<Key> const& keys );
    // Every entry in one transaction; nothing for an empty map. A failure rolls back and throws.
    virtual void Update( std::map<Key, AbsoluteTime> const& entries );
    // Removes rows last active after now or before now minus maxAge.
    void Clean( AbsoluteTime now, TimeDifference maxAge );
    // Removes every row.
    void EpochReset();

    virtual ~StringReporterDatabase() = default;

protected:
    explicit StringReporterDatabase( std::string const& path );

private:
    SQLiteStatement m_lookup;
    SQLiteStatement m_update;
    SQLiteStatement m_clean;
};
