// StringReporterMigrationTest.cpp - the migration of old reported-string files into the database.

#include "Messages/StringReporterMigration.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "TestSupport/CapturedLog.h"

namespace fs = std::filesystem;

namespace {

using Key = StringReporterDatabase::Key;

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/korvel-strings-XXXXXX";
        m_path = mkdtemp( pattern );
    }

    ~TempFolder() { fs::remove_all( m_path ); }

    std::string Path( std::string const& name ) const { return m_path + "/" + name; }

    void Write( std::string const& name, std::string const& content ) const {
        std::ofstream( Path( name ), std::ios::binary ) << content;
    }

    bool Exists( std::string const& name ) const {
        return fs::exists( fs::symlink_status( Path( name ) ) );
    }

private:
    std::string m_path;
};

// A string state file: the record count line, then (hash little-endian, flag) records.
std::string StateFile( std::string const& countLine,
                       std::vector<std::pair<std::uint32_t, std::uint8_t>> const& records ) {
    std::string content = countLine + "\n";
    for ( auto const& [hash, flag] : records ) {
        for ( unsigned i = 0; i < 4; ++i ) {
            content += char( hash >> ( 8 * i ) );
        }
        content += char( flag );
    }
    return content;
}

// Records what it is asked to write, or fails like a database that cannot commit.
class RecordingDatabase : public StringReporterDatabase {
public:
    explicit RecordingDatabase( std::string const& path, bool fail = false )
        : StringReporterDatabase( path ), m_fail( fail ) {}

    void Update( std::map<Key, AbsoluteTime> const& entries ) override {
        if ( m_fail ) {
            throw SQLiteDatabaseException( "disk I/O error" );
        }
        written = entries;
        StringReporterDatabase::Update( entries );
    }

    std::map<Key, AbsoluteTime> written;

private:
    bool m_fail;
};

AbsoluteTime const kNow = StartOfGregorianYear( 2026 );

}  // namespace

TEST( StringReporterMigrationTest, MigratesAndRemovesExactlyItsFiles ) {
    CapturedLog log;
    TempFolder folder;
    fs::create_directory( folder.Path( "Strings" ) );
    std::string const strings = folder.Path( "Strings" );
    folder.Write( "StringState9.txt", "7\n11 1\n12 0\n" );
    folder.Write( "StringState9.txt.bak", "old" );
    folder.Write( "Strings/4096", StateFile( "2", { { 5, 1 }, { 6, 0 } } ) );
    folder.Write( "Strings/4096.bak", "old" );
    folder.Write( "Strings/99999999999", StateFile( "1", { { 8, 1 } } ) );
    folder.Write( "Strings/123",
                  StateFile( "3", { { 9, 1 }, { 10, 1 } } ) );  // announces 3, holds 2
    folder.Write( "Strings/123.tmp", "not ours" );
    folder.Write( "Strings/12a", StateFile( "1", { { 7, 1 } } ) );
    fs::create_symlink( folder.Path( "StringState9.txt.bak" ), folder.Path( "Strings/555" ) );

    RecordingDatabase database( folder.Path( "Strings/reported_strings.db" ) );
    MigrateToStringReporterDatabase( strings, folder.Path( "StringState9.txt" ), kNow, database );

    std::map<Key, AbsoluteTime> const expected = {
        { Key{ 0, 8 }, kNow },   // the name does not fit in 32 bits
        { Key{ 11, 7 }, kNow },  // old file: what hash 11, string hash 7
        { Key{ 4096, 5 }, kNow },
    };
    EXPECT_EQ( database.written, expected );
    EXPECT_EQ( database.LookupAll( { Key{ 4096, 5 }, Key{ 4096, 6 } } ).size(), 1u );
    EXPECT_TRUE( log.Contains( "Migrating 3 hashes to string reporter database" ) );
    EXPECT_TRUE( log.Contains( "Failed to migrate strings from file: 123: " ) );

    for ( char const* gone : { "StringState9.txt", "StringState9.txt.bak", "Strings/4096",
                               "Strings/4096.bak", "Strings/99999999999", "Strings/123" } ) {
        EXPECT_FALSE( folder.Exists( gone ) ) << gone;
    }
    for ( char const* kept :
          { "Strings/123.tmp", "Strings/12a", "Strings/555", "Strings/reported_strings.db" } ) {
        EXPECT_TRUE( folder.Exists( kept ) ) << kept;
    }
}

TEST( StringReporterMigrationTest, NothingIsRemovedWhenTheUpdateThrows ) {
    TempFolder folder;
    fs::create_directory( folder.Path( "Strings" ) );
    folder.Write( "StringState9.txt", "7\n11 1\n" );
    folder.Write( "Strings/4096", StateFile( "1", { { 5, 1 } } ) );
    RecordingDatabase database( folder.Path( "Strings/reported_strings.db" ), true );
    EXPECT_THROW( MigrateToStringReporterDatabase(
                      folder.Path( "Strings" ), folder.Path( "StringState9.txt" ), kNow, database ),
                  SQLiteDatabaseException );
    EXPECT_TRUE( folder.Exists( "StringState9.txt" ) );
    EXPECT_TRUE( folder.Exists( "Strings/4096" ) );
}

TEST( StringReporterMigrationTest, EmptyAndLargeFiles ) {
    TempFolder folder;
    fs::create_directory( folder.Path( "Strings" ) );
    // An old file whose first line is empty yields nothing and goes, with its backup.
    folder.Write( "StringState9.txt", "\n11 1\n" );
    folder.Write( "StringState9.txt.bak", "" );
    RecordingDatabase database( folder.Path( "Strings/reported_strings.db" ) );
    CapturedLog log;
    MigrateToStringReporterDatabase( folder.Path( "Strings" ), folder.Path( "StringState9.txt" ),
                                     kNow, database );
    EXPECT_TRUE( database.written.empty() );
    EXPECT_FALSE( log.Contains( "Migrating" ) );
    EXPECT_FALSE( folder.Exists( "StringState9.txt" ) );
    EXPECT_FALSE( folder.Exists( "StringState9.txt.bak" ) );

    // 25,000 records are read in blocks; every other one flagged.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> records;
    for ( std::uint32_t i = 0; i < 25000; ++i ) {
        records.emplace_back( i, std::uint8_t( i % 2 ) );
    }
    folder.Write( "large", StateFile( "25000", records ) );
    std::map<Key, AbsoluteTime> entries;
    MigrateStringStateFile( folder.Path( "large" ), 3, kNow, entries );
    EXPECT_EQ( entries.size(), 12500u );
    EXPECT_EQ( entries.begin()->first.stringHash, 1u );
    EXPECT_EQ( entries.rbegin()->first.stringHash, 24999u );
    EXPECT_THROW( MigrateStringStateFile( folder.Path( "missing" ), 3, kNow, entries ),
                  std::exception );
}

TEST( StringReporterDatabaseTest, RecreatesAnUnreadableFile ) {
    TempFolder folder;
    CapturedLog log;
    folder.Write( "reported_strings.db", std::string( 4096, 'x' ) );
    std::unique_ptr<StringReporterDatabase> database =
        StringReporterDatabase::New( folder.Path( "reported_strings.db" ) );
    EXPECT_TRUE( log.Contains( "Failed to open string reporter database: " ) );
    EXPECT_TRUE( log.Contains( "Deleting string reporter database file: " ) );
    database->Update( { { Key{ 1, 2 }, kNow } } );
    std::vector<StringReporterDatabase::Row> const rows = database->LookupAll( { Key{ 1, 2 } } );
    ASSERT_EQ( rows.size(), 1u );
    EXPECT_EQ( rows[0].lastActivity, kNow );
    EXPECT_THROW( StringReporterDatabaseSchema().GetMigrationSQL( 1 ),
                  SQLiteSchemaMigrationFailed );
}
