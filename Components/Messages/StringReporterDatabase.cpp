// StringReporterDatabase.cpp - the reported-string store.

#include "Messages/StringReporterDatabase.h"

#include <cstdio>

#include "Config/SQLiteTransaction.h"
#include "Foundation/LogStream.h"

namespace {

StringReporterDatabaseSchema const kSchema;

char const* const kLookup =
    "select last_activity_timestamp from reported_strings where what_hash = :what_hash and "
    "string_hash = "
    ":string_hash";
char const* const kUpdate =
    "replace into reported_strings (what_hash, string_hash, last_activity_timestamp) values "
    "(:what_hash, "
    ":string_hash, :last_activity_timestamp)";

char const* const kClean =
    "delete from reported_strings where last_activity_timestamp > :now or "
    "last_activity_timestamp < :cutoff";

// Opens the connection and migrates before the statements are prepared.
std::string const& Opened( SQLiteDatabase& database ) {
    database.busyTimeout = TimeDifference( 5 );
    kSchema.Migrate( database );
    return database.GetPath();
}

}  // namespace

std::string StringReporterDatabaseSchema::GetMigrationSQL( std::uint32_t version ) const {
    if ( version != 0 ) {
        throw SQLiteSchemaMigrationFailed();
    }
    return "create table reported_strings(    what_hash int not null,    string_hash int not null, "
           "   "
           "last_activity_timestamp int not null,    primary key (what_hash, string_hash));create "
           "index "
           "idx_last_activity_timestamp on reported_strings (last_activity_timestamp);";
}

StringReporterDatabase::StringReporterDatabase( std::string const& path )
    : SQLiteDatabase( path ),
      m_lookup( ( Opened( *this ), *this ), kLookup ),
      m_update( *this, kUpdate ),
      m_clean( *this, kClean ) {}

std::unique_ptr<StringReporterDatabase> StringReporterDatabase::New( std::string const& path ) {
    try {
        return std::unique_ptr<StringReporterDatabase>( new StringReporterDatabase( path ) );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to open string reporter database: "
                           << path << ": " << WhatOfCaughtException() << std::endl );
        KORVEL_LOG( 0, "Deleting string reporter database file: " << path << std::endl );
        std::remove( path.c_str() );
    }
    return std::unique_ptr<StringReporterDatabase>( new StringReporterDatabase( path ) );
}

std::vector<StringReporterDatabase::Row> StringReporterDatabase::LookupAll(
    std::vector<Key> const& keys ) {
    std::vector<Row> rows;
    for ( Key const& key : keys ) {
        m_lookup.Reset();
        m_lookup.BindInt64Parameter( ":what_hash", std::int64_t( key.whatHash ) );
        m_lookup.BindInt64Parameter( ":string_hash", std::int64_t( key.stringHash ) );
        if ( m_lookup.FetchNext() ) {
            rows.push_back( Row{ key, int64_t_to_AbsoluteTime( m_lookup.GetColumnAsInt64( 0 ) ) } );
        }
    }
    m_lookup.Reset();
    return rows;
}

void StringReporterDatabase::Update( std::map<Key, AbsoluteTime> const& entries ) {
    if ( entries.empty() ) {
        return;
    }
    SQLiteTransaction transaction( *this, SQLiteTransaction::Immediate );
    for ( auto const& [key, time] : entries ) {
        m_update.Reset();
        m_update.BindInt64Parameter( ":what_hash", std::int64_t( key.whatHash ) );
        m_update.BindInt64Parameter( ":string_hash", std::int64_t( key.stringHash ) );
        m_update.BindInt64Parameter( ":last_activity_timestamp", AbsoluteTime_to_int64_t( time ) );
        m_update.Execute();
    }
    m_update.Reset();
    transaction.Commit();
}

void StringReporterDatabase::Clean( AbsoluteTime now, TimeDifference maxAge ) {
    m_clean.Reset();
    m_clean.BindInt64Parameter( ":now", AbsoluteTime_to_int64_t( now ) );
    m_clean.BindInt64Parameter( ":cutoff", AbsoluteTime_to_int64_t( now - maxAge ) );
    m_clean.Execute();
    m_clean.Reset();
}

void StringReporterDatabase::EpochReset() {
    ExecuteStatement( "delete from reported_strings" );
}
