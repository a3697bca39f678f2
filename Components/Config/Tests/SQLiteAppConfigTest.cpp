// SQLiteAppConfigTest.cpp - the settings database: storage forms, soft deletion, prefixes, backup,
// restore, salvage, and that no failure other than proven corruption touches the file.

#include "Config/SQLiteAppConfig.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteStatement.h"
#include "Config/Tests/ProtectedValues.h"
#include "Config/Tests/SQLiteTestHelpers.h"
#include "Foundation/FileUtilities.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;
using namespace SettingsTest;
using namespace SQLiteTest;

namespace {

std::string ReadFile( std::string const& path ) {
    std::ifstream in( path, std::ios::binary );
    return std::string( std::istreambuf_iterator<char>( in ), {} );
}

void WriteFile( std::string const& path, std::string const& content ) {
    std::ofstream out( path, std::ios::binary | std::ios::trunc );
    out << content;
}

std::vector<std::string> AsideFiles( std::string const& folder ) {
    std::vector<std::string> found;
    for ( fs::directory_entry const& entry : fs::directory_iterator( folder ) ) {
        std::string name = entry.path().filename().string();
        if ( name.find( ".corrupt-" ) != std::string::npos ) {
            found.push_back( name );
        }
    }
    std::sort( found.begin(), found.end() );
    return found;
}

unsigned ModeOf( std::string const& path ) {
    struct stat status {};

    EXPECT_EQ( 0, ::lstat( path.c_str(), &status ) ) << path;
    return status.st_mode & 07777;
}

class ScopedUmask {
public:
    explicit ScopedUmask( mode_t mask ) : m_previous( ::umask( mask ) ) {}

    ~ScopedUmask() { ::umask( m_previous ); }

private:
    mode_t m_previous;
};

class SQLiteAppConfigTest : public TempFolderTest {
protected:
    std::string DbPath() const { return PathOf( "cfg/client.db" ); }

    std::string BackupPath() const { return PathOf( "cfg/Backup/client-backup.db" ); }

    std::unique_ptr<SQLiteAppConfig> Open( double timeout = 5 ) {
        return std::make_unique<SQLiteAppConfig>( DbPath(), timeout, stop, threads );
    }

    std::unique_ptr<SQLiteAppConfig> OpenWithBackup( double timeout = 5 ) {
        return std::make_unique<SQLiteAppConfig>( DbPath(), BackupPath(), timeout, stop, threads );
    }

    ScopedDataProtection protection;
    StopEvent stop;
    Posix::ThreadModel threads;
};

}  // namespace

TEST_F( SQLiteAppConfigTest, CreatesFolderFileAndTableWithExactSchema ) {
    auto config = Open();
    SQLiteDatabase db( DbPath() );
    EXPECT_EQ(
        "CREATE TABLE app_config_config (  id INTEGER NOT NULL,  key NVARCHAR(1024) NOT NULL,  "
        "value_string TEXT NULL,  value_int INTEGER NULL,  deleted_flag TINYINT NOT NULL DEFAULT "
        "0,  "
        "protected_flag TINYINT NOT NULL DEFAULT 0,  UNIQUE( key ),  PRIMARY KEY( id ))",
        QueryText( db, "SELECT sql FROM sqlite_master WHERE name = 'app_config_config'" ) );
    EXPECT_EQ(
        "CREATE TABLE app_config_config (  id INTEGER NOT NULL,  key NVARCHAR(1024) NOT NULL,  "
        "value_string TEXT NULL,  value_int INTEGER NULL,  deleted_flag TINYINT NOT NULL DEFAULT "
        "0,  "
        "protected_flag TINYINT NOT NULL DEFAULT 0,  UNIQUE( key ),  PRIMARY KEY( id ));\n",
        SQLiteAppConfigSchema().GetMigrationSQL( 0 ) );
    EXPECT_EQ( "", SQLiteAppConfigSchema().GetMigrationSQL( 1 ) );
    EXPECT_EQ( 0,
               QueryNumber( db, "SELECT version FROM _version WHERE namespace = 'app_config'" ) );
}

TEST_F( SQLiteAppConfigTest, NumbersStringsAndProtectedValuesAreStoredInTheirColumns ) {
    auto config = Open();
    config->SetNumeric( "big", 4294967295u );
    config->SetString( "text", "hello" );
    config->SetProtectedString( "secret", Protect( "topsecret" ) );
    SQLiteDatabase db( DbPath() );
    EXPECT_EQ( -1, QueryNumber( db, "SELECT value_int FROM app_config_config WHERE key = 'big'" ) );
    EXPECT_EQ( 4294967295u, config->GetNumeric( "big" ).Get() );
    EXPECT_EQ(
        1,
        QueryNumber( db, "SELECT value_string IS NULL FROM app_config_config WHERE key = 'big'" ) );
    EXPECT_EQ( "hello",
               QueryText( db, "SELECT value_string FROM app_config_config WHERE key = 'text'" ) );
    EXPECT_EQ( 1, QueryNumber(
                      db, "SELECT value_int IS NULL FROM app_config_config WHERE key = 'text'" ) );
    std::string blob =
        QueryText( db, "SELECT value_string FROM app_config_config WHERE key = 'secret'" );
    EXPECT_EQ( std::string::npos, blob.find( "topsecret" ) );
    EXPECT_EQ(
        1, QueryNumber( db, "SELECT protected_flag FROM app_config_config WHERE key = 'secret'" ) );
    EXPECT_EQ( "topsecret", config->GetStringOr( "secret", "" ) );
    EXPECT_TRUE( config->GetValue( "secret" ).Get().IsProtectedString() );

    std::int64_t id = QueryNumber( db, "SELECT id FROM app_config_config WHERE key = 'big'" );
    config->SetString( "big", "now text" );
    EXPECT_EQ(
        1, QueryNumber( db, "SELECT value_int IS NULL FROM app_config_config WHERE key = 'big'" ) );
    EXPECT_NE( id, QueryNumber( db, "SELECT id FROM app_config_config WHERE key = 'big'" ) );
}

TEST_F( SQLiteAppConfigTest, UnchangedValuesCauseNoWrite ) {
    auto config = Open();
    config->SetString( "Version", "1.0" );
    config->SetNumeric( "n", 3 );
    config->SetProtectedString( "p", Protect( "x" ) );
    SQLiteDatabase db( DbPath() );
    int before = sqlite3_total_changes( db.GetHandle() );
    std::int64_t maxId = QueryNumber( db, "SELECT MAX(id) FROM app_config_config" );
    config->SetString( "Version", "1.0" );
    config->SetNumeric( "n", 3 );
    config->SetProtectedString( "p", config->GetProtectedString( "p" ).Get() );
    EXPECT_EQ( maxId, QueryNumber( db, "SELECT MAX(id) FROM app_config_config" ) );
    EXPECT_EQ( before, sqlite3_total_changes( db.GetHandle() ) );
}

TEST_F( SQLiteAppConfigTest, RemoveSoftDeletesSubtreeAndSettingRevives ) {
    auto config = Open();
    config->SetString( "A", "a" );
    config->SetNumeric( "A.B", 1 );
    config->SetString( "AB", "keep" );
    config->Remove( "A" );
    EXPECT_FALSE( config->GetValue( "A" ).Exists() );
    EXPECT_FALSE( config->GetValue( "A.B" ).Exists() );
    EXPECT_EQ( "keep", config->GetStringOr( "AB", "" ) );
    SQLiteDatabase db( DbPath() );
    EXPECT_EQ( 2,
               QueryNumber( db, "SELECT COUNT(*) FROM app_config_config WHERE deleted_flag = 1" ) );
    EXPECT_EQ( 3, QueryNumber( db, "SELECT COUNT(*) FROM app_config_config" ) );
    EXPECT_EQ( ( std::set<std::string>{ "AB" } ), config->GetRootKeys() );

    config->SetString( "A", "a" );
    EXPECT_EQ( "a", config->GetStringOr( "A", "" ) );
    EXPECT_EQ( 0, QueryNumber( db, "SELECT deleted_flag FROM app_config_config WHERE key = 'A'" ) );
    EXPECT_FALSE( config->GetValue( "A.B" ).Exists() );
    config->Remove( "missing" );
}

TEST_F( SQLiteAppConfigTest, PrefixesMatchByteForByteWithoutWildcards ) {
    auto config = Open();

    // Each parent with keys that a LIKE or case-folding match would wrongly take.
    struct Case {
        std::string parent;
        std::vector<std::string> below;
        std::vector<std::string> outside;
    };

    std::vector<Case> cases = {
        { "Log_Dir",
          { "Log_Dir.a", "Log_Dir.b.c" },
          { "LogXDir.a", "log_dir.a", "LOG_DIR.b", "Log_Dir", "Log_DirX.a" } },
        { "100%", { "100%.x" }, { "100X.x", "100%x.y", "1000.x" } },
        { "it's \"q\"", { "it's \"q\".k" }, { "it''s \"q\".k", "its \"q\".k" } },
        { "a\\b", { "a\\b.c" }, { "a\\\\b.c", "ab.c" } },
        { "Bäume", { "Bäume.eins" }, { "BÄUME.eins", "Bäume/x" } },
    };
    for ( Case const& c : cases ) {
        for ( std::string const& key : c.below ) {
            config->SetString( key, "v" );
        }
        for ( std::string const& key : c.outside ) {
            config->SetString( key, "v" );
        }
    }
    EXPECT_EQ( ( std::set<std::string>{ "Log_Dir.a", "Log_Dir.b" } ),
               config->GetChildKeys( "Log_Dir" ) );
    EXPECT_TRUE( config->GetChildKeys( "" ).empty() );
    for ( Case const& c : cases ) {
        config->Remove( c.parent );
        for ( std::string const& key : c.below ) {
            EXPECT_FALSE( config->GetValue( key ).Exists() ) << key;
        }
        for ( std::string const& key : c.outside ) {
            if ( key != c.parent ) {
                EXPECT_TRUE( config->GetValue( key ).Exists() )
                    << "removing " << c.parent << " took " << key;
            }
        }
    }
}

TEST_F( SQLiteAppConfigTest, ChildKeysListLiveDirectChildren ) {
    auto config = Open();
    config->SetString( "parent.a.x", "1" );
    config->SetString( "parent.a.y", "2" );
    config->SetNumeric( "parent.b", 3 );
    config->SetNumeric( "parent.c", 3 );
    config->Remove( "parent.c" );
    EXPECT_EQ( ( std::set<std::string>{ "parent.a", "parent.b" } ),
               config->GetChildKeys( "parent" ) );
    EXPECT_EQ( ( std::set<std::string>{ "parent" } ), config->GetRootKeys() );
}

TEST_F( SQLiteAppConfigTest, BackupRestoreAndSeedFromBackup ) {
    {
        auto config = Open();
        config->SetString( "kept", "yes" );
        config->TryToBackupTo( BackupPath() );
        EXPECT_FALSE( fs::exists( BackupPath() + "-tmp" ) );
        config->SetString( "kept", "later" );
        config->TryToBackupTo( BackupPath() );
        config->SetString( "kept", "latest" );
    }
    EXPECT_FALSE( fs::exists( BackupPath() + "-tmp" ) );
    {
        SQLiteDatabase backup( BackupPath() );
        EXPECT_EQ(
            "later",
            QueryText( backup, "SELECT value_string FROM app_config_config WHERE key = 'kept'" ) );
    }
    // An empty database file is seeded from the backup.
    fs::remove( DbPath() );
    WriteFile( DbPath(), "" );
    EXPECT_EQ( "later", OpenWithBackup()->GetStringOr( "kept", "" ) );

    // Without the backup policy an empty file stays empty.
    fs::remove( DbPath() );
    WriteFile( DbPath(), "" );
    EXPECT_FALSE( Open()->GetValue( "kept" ).Exists() );
}

TEST_F( SQLiteAppConfigTest, NotADatabaseIsMovedAsideAndRestoredFromBackup ) {
    {
        auto config = Open();
        config->SetString( "kept", "backed up" );
        config->TryToBackupTo( BackupPath() );
    }
    std::string garbage( 4096, 'x' );
    WriteFile( DbPath(), garbage );
    CapturedLog log;
    auto config = OpenWithBackup();
    EXPECT_EQ( "backed up", config->GetStringOr( "kept", "" ) );
    EXPECT_TRUE( log.Contains( "Failed to open config database file: " ) );
    EXPECT_TRUE( log.Contains( "Config db corrupt. Restoring from backup file." ) );
    std::vector<std::string> aside = AsideFiles( PathOf( "cfg" ) );
    ASSERT_EQ( 1u, aside.size() );  // SQLite itself drops a WAL it cannot use on closing
    EXPECT_EQ( garbage, ReadFile( PathOf( "cfg/" + aside[0] ) ) );
}

TEST_F( SQLiteAppConfigTest, ALinkAtTheDatabaseGivesWayToTheBackup ) {
    {
        auto config = Open();
        config->SetString( "kept", "backed up" );
        config->TryToBackupTo( BackupPath() );
    }
    fs::remove( DbPath() );
    fs::create_symlink( PathOf( "nowhere" ), DbPath() );
    CapturedLog log;
    auto config = OpenWithBackup();
    EXPECT_EQ( "backed up", config->GetStringOr( "kept", "" ) );
    EXPECT_TRUE( log.Contains( "is a link; moved it aside" ) );
    EXPECT_FALSE( fs::exists( PathOf( "nowhere" ) ) );
    EXPECT_EQ( 0600u, ModeOf( DbPath() ) );
    EXPECT_EQ( 1u, AsideFiles( PathOf( "cfg" ) ).size() );

    // Nor is a backup read through a link.
    config.reset();
    fs::rename( BackupPath(), PathOf( "elsewhere.db" ) );
    fs::create_symlink( PathOf( "elsewhere.db" ), BackupPath() );
    fs::remove( DbPath() );
    EXPECT_FALSE( OpenWithBackup()->GetValue( "kept" ).Exists() );
    EXPECT_FALSE( fs::is_symlink( BackupPath() ) );
}

TEST_F( SQLiteAppConfigTest, FilesMovedAsideKeepTheirJournalsBesideThem ) {
    auto config = Open();
    WriteFile( DbPath() + "-journal", "hot journal" );
    std::string database = ReadFile( DbPath() );
    std::string aside = config->MoveDatabaseFilesAside().string();
    EXPECT_FALSE( fs::exists( DbPath() ) );
    EXPECT_FALSE( fs::exists( DbPath() + "-journal" ) );
    EXPECT_EQ( database, ReadFile( aside ) );
    EXPECT_EQ( "hot journal", ReadFile( aside + "-journal" ) );
}

TEST_F( SQLiteAppConfigTest, CorruptDatabaseWithoutBackupKeepsItsReadableRows ) {
    {
        auto config = Open();
        config->SetString( "first", "1" );
        config->SetProtectedString( "secret", Protect( "pw" ) );
        config->SetNumeric( "gone", 9 );
        config->Remove( "gone" );
        for ( int i = 0; i < 400; ++i ) {
            config->SetString( "filler." + std::to_string( 100000 + i ), std::string( 600, 'f' ) );
        }
    }
    std::string original = ReadFile( DbPath() );
    std::string damaged = original;
    // Wreck the last pages, leaving the early pages that hold the first rows intact.
    for ( std::size_t i = damaged.size() - 8 * 4096; i < damaged.size(); ++i ) {
        damaged[i] = static_cast<char>( 0xEE );
    }
    WriteFile( DbPath(), damaged );

    CapturedLog log;
    auto config = OpenWithBackup();
    EXPECT_TRUE( log.Contains( "Trying to recover any readable data." ) );
    EXPECT_EQ( "1", config->GetStringOr( "first", "" ) );
    EXPECT_EQ( "pw", config->GetStringOr( "secret", "" ) );
    EXPECT_FALSE( config->GetValue( "gone" ).Exists() );
    SQLiteDatabase db( DbPath() );
    EXPECT_EQ( 1,
               QueryNumber( db, "SELECT deleted_flag FROM app_config_config WHERE key = 'gone'" ) );
    EXPECT_FALSE( config->IsCorrupt() );
    std::vector<std::string> aside = AsideFiles( PathOf( "cfg" ) );
    ASSERT_EQ( 1u, aside.size() );
    EXPECT_EQ( damaged, ReadFile( PathOf( "cfg/" + aside[0] ) ) );
}

TEST_F( SQLiteAppConfigTest, TryToRestoreFromKeepsTheOriginalAside ) {
    auto config = Open();
    config->SetString( "a", "old" );
    config->TryToBackupTo( BackupPath() );
    config->SetString( "a", "new" );
    config->TryToRestoreFrom( BackupPath() );
    EXPECT_EQ( "old", config->GetStringOr( "a", "" ) );
    std::vector<std::string> aside = AsideFiles( PathOf( "cfg" ) );
    ASSERT_EQ( 1u, aside.size() );
    SQLiteDatabase kept( PathOf( "cfg/" + aside[0] ) );
    EXPECT_EQ( "new",
               QueryText( kept, "SELECT value_string FROM app_config_config WHERE key = 'a'" ) );
}

TEST_F( SQLiteAppConfigTest, LockedDatabaseIsReportedAndLeftAsItIs ) {
    Open()->SetString( "a", "precious" );
    std::string before = ReadFile( DbPath() );
    SQLiteDatabase holder( DbPath() );
    holder.ExecuteStatement( "BEGIN EXCLUSIVE" );
    holder.ExecuteStatement(
        "UPDATE app_config_config SET value_string = 'pending' WHERE key = 'a'" );

    stop.RequestStop();  // ends the busy wait at once
    EXPECT_ANY_THROW( OpenWithBackup() );
    EXPECT_TRUE( AsideFiles( PathOf( "cfg" ) ).empty() );
    EXPECT_TRUE( fs::exists( DbPath() + "-journal" ) );

    holder.ExecuteStatement( "ROLLBACK" );
    EXPECT_EQ( before, ReadFile( DbPath() ) );
    EXPECT_EQ( "precious", Open()->GetStringOr( "a", "" ) );
}

TEST_F( SQLiteAppConfigTest, BusyIntegrityCheckIsAnErrorNotCorruption ) {
    auto config = Open( 0.1 );
    config->SetString( "a", "precious" );
    SQLiteDatabase holder( DbPath() );
    holder.ExecuteStatement( "BEGIN EXCLUSIVE" );
    holder.ExecuteStatement(
        "UPDATE app_config_config SET value_string = 'pending' WHERE key = 'a'" );
    EXPECT_THROW( config->IsCorrupt(), SQLiteDatabaseException );
    EXPECT_THROW( config->TryToBackupTo( BackupPath() ), SQLiteDatabaseException );
    std::string detail;
    EXPECT_EQ( SQLiteAppConfig::Health::Unknown, config->ProbeFile( DbPath(), detail ) );
    holder.ExecuteStatement( "ROLLBACK" );
    EXPECT_TRUE( AsideFiles( PathOf( "cfg" ) ).empty() );
    EXPECT_FALSE( fs::exists( BackupPath() ) );
    EXPECT_EQ( "precious", config->GetStringOr( "a", "" ) );
}

TEST_F( SQLiteAppConfigTest, UnopenablePathIsReportedWithoutTouchingTheBackup ) {
    {
        auto config = Open();
        config->SetString( "a", "b" );
        config->TryToBackupTo( BackupPath() );
    }
    fs::remove( DbPath() );
    fs::create_directory(
        DbPath() );  // a folder where the file should be: an I/O error, not corruption
    EXPECT_ANY_THROW( OpenWithBackup() );
    EXPECT_TRUE( fs::is_directory( DbPath() ) );
    EXPECT_TRUE( AsideFiles( PathOf( "cfg" ) ).empty() );
}

TEST_F( SQLiteAppConfigTest, ProtectedWriteWithoutKeyFileStoresNothing ) {
    auto config = Open();
    ProtectedString secret = Protect( "pw" );
    fs::remove( CurrentUserKeyEncryptionKey::GetKeyFilePath() );
    CapturedLog log;
    EXPECT_THROW( config->SetProtectedString( "p", secret ),
                  CurrentUserKeyEncryptionKey::UninitializedKey );
    EXPECT_TRUE( log.Contains( "Unable to read encryption key from file '" +
                               CurrentUserKeyEncryptionKey::GetKeyFilePath() + "': " ) );
    SQLiteDatabase db( DbPath() );
    EXPECT_EQ( 0, QueryNumber( db, "SELECT COUNT(*) FROM app_config_config" ) );
}

TEST_F( SQLiteAppConfigTest, UnusableBackupFallsBackToSalvage ) {
    auto config = Open();
    config->SetString( "a", "b" );
    fs::create_directories( PathOf( "cfg/Backup" ) );
    WriteFile( BackupPath(), "not a database at all, not even close to one" );
    config->TryToRestoreFrom( BackupPath() );
    EXPECT_EQ( "b", config->GetStringOr( "a", "" ) );
    EXPECT_EQ( 1u, AsideFiles( PathOf( "cfg" ) ).size() );
}

TEST_F( SQLiteAppConfigTest, DatabaseBackupAndJournalAreTheOwnersAloneWhateverTheUmask ) {
    for ( mode_t mask : { 022, 0 } ) {
        SCOPED_TRACE( mask );
        fs::remove_all( PathOf( "cfg" ) );
        ScopedUmask scoped( mask );
        {
            auto config = OpenWithBackup();
            EXPECT_EQ( 0600u, ModeOf( DbPath() ) );
            config->SetString( "a", "b" );
            config->TryToBackupTo( BackupPath() );
            EXPECT_EQ( 0600u, ModeOf( BackupPath() ) );

            SQLiteDatabase holder( DbPath() );
            holder.ExecuteStatement( "BEGIN IMMEDIATE" );
            holder.ExecuteStatement( "UPDATE app_config_config SET value_string = 'c'" );
            EXPECT_EQ( 0600u, ModeOf( DbPath() + "-journal" ) );
            holder.ExecuteStatement( "ROLLBACK" );

            // A backup made before files were kept private still restores to a private file.
            fs::permissions( BackupPath(), fs::perms( 0644 ) );
            config->TryToRestoreFrom( BackupPath() );
            EXPECT_EQ( 0600u, ModeOf( DbPath() ) );
            EXPECT_EQ( "b", config->GetStringOr( "a", "" ) );
        }
        fs::remove( DbPath() );
        EXPECT_EQ( "b", OpenWithBackup()->GetStringOr( "a", "" ) );  // seeded from the backup
        EXPECT_EQ( 0600u, ModeOf( DbPath() ) );
    }
}

TEST_F( SQLiteAppConfigTest, ConcurrentReadersSeeEveryFinishedWriteWithoutLockingEachOtherOut ) {
    // Busy time-out 0: a lock conflict between the store's own connections fails at once.
    auto config = Open( 0 );
    config->SetNumeric( "counter", 0 );
    config->SetString( "Tree.a", "x" );

    std::atomic<unsigned> written{ 0 };
    std::atomic<bool> done{ false };
    std::mutex failureMutex;
    std::string failure;
    auto fail = [&]( std::string const& text ) {
        std::lock_guard<std::mutex> guard( failureMutex );
        if ( failure.empty() ) {
            failure = text;
        }
    };
    std::vector<std::thread> readers;
    for ( int r = 0; r < 6; ++r ) {
        readers.emplace_back( [&] {
            unsigned last = 0;
            while ( !done ) {
                try {
                    unsigned before = written;
                    Potential<AppConfigValue> value = config->GetValue( "counter" );
                    unsigned seen = value.Exists() ? value.Get().GetNumeric() : 99999;
                    if ( seen < before || seen < last || seen == 99999 ) {
                        fail( "read " + std::to_string( seen ) + " after " +
                              std::to_string( before ) + " was written" );
                    }
                    last = seen;
                    if ( config->GetChildKeys( "Tree" ) != std::set<std::string>{ "Tree.a" } ) {
                        fail( "wrong child keys" );
                    }
                } catch ( ... ) {
                    fail( WhatOfCaughtException() );
                }
            }
        } );
    }
    for ( unsigned i = 1; i <= 100; ++i ) {
        try {
            config->SetNumeric( "counter", i );
        } catch ( ... ) {
            fail( "write: " + WhatOfCaughtException() );
        }
        written = i;
    }
    done = true;
    for ( std::thread& reader : readers ) {
        reader.join();
    }
    EXPECT_EQ( "", failure );
    EXPECT_EQ( 100u, config->GetNumericOr( "counter", 0 ) );
    EXPECT_GE( 7u, config->IdleReadConnectionsForTesting() );  // the writer reads too

    // What the store wrote is in the file for any other connection.
    SQLiteDatabase other( DbPath() );
    EXPECT_EQ( 100, QueryNumber(
                        other, "SELECT value_int FROM app_config_config WHERE key = 'counter'" ) );
}

TEST_F( SQLiteAppConfigTest, ReadsSeeWhatOtherConnectionsWrite ) {
    auto config = Open();
    config->SetString( "a", "1" );
    config->SetString( "b.c", "1" );
    EXPECT_EQ( "1", config->GetStringOr( "a", "" ) );
    EXPECT_LE( 1u, config->IdleReadConnectionsForTesting() );

    SQLiteDatabase other( DbPath() );  // another process's config command, say
    other.ExecuteStatement( "UPDATE app_config_config SET value_string = '2' WHERE key = 'a'" );
    other.ExecuteStatement( "UPDATE app_config_config SET deleted_flag = 1 WHERE key = 'b.c'" );
    EXPECT_EQ( "2", config->GetStringOr( "a", "" ) );
    EXPECT_EQ( std::set<std::string>{ "a" }, config->GetRootKeys() );
}

TEST_F( SQLiteAppConfigTest, ReadersNeverCreateTheFileAndFallBackToTheStoresConnection ) {
    Open()->SetString( "a", "kept" );
    auto config = Open();
    ASSERT_EQ( 0u, config->IdleReadConnectionsForTesting() );
    fs::remove( DbPath() );  // the open store still holds the file
    EXPECT_EQ( "kept", config->GetStringOr( "a", "" ) );
    EXPECT_EQ( std::set<std::string>{ "a" }, config->GetRootKeys() );
    EXPECT_FALSE( fs::exists( DbPath() ) );
    EXPECT_EQ( 0u, config->IdleReadConnectionsForTesting() );
}
