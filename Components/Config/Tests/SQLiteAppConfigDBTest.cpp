// SQLiteAppConfigDBTest.cpp - settings database and backup paths per application, upkeep and home
// folder.

#include "Config/SQLiteAppConfigDB.h"

#include <cstdlib>
#include <fstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/ExecutableInfo.h"
#include "Foundation/Tests/TempFolderFixture.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

namespace fs = boost::filesystem;
using App = SQLiteAppConfigDB::AppName;

TEST( SQLiteAppConfigDB, EachApplicationHasItsFileAndBackupBesideTheExecutable ) {
    std::string folder = ExecutableInfo::GetExecutableFolderPath();

    struct Case {
        App app;
        char const* db;
        char const* backup;
    };

    for ( Case const& c :
          { Case{ App::Server, "server.db", "Backup/server-backup.db" },
            Case{ App::Client, "client.db", "Backup/client-backup.db" },
            Case{ App::ModuleServer, "moduleserver.db", "Backup/moduleserver-backup.db" },
            Case{ App::ZoneServer, "zoneserver.db", "Backup/zoneserver-backup.db" },
            Case{ App::ZoneServerHub, "zoneserverhub.db", "Backup/zoneserverhub-backup.db" } } ) {
        EXPECT_EQ( folder + "/" + c.db, SQLiteAppConfigDB::GetDatabasePath( c.app ).string() );
        EXPECT_EQ( folder + "/" + c.backup, SQLiteAppConfigDB::GetBackupPath( c.app ).string() );
    }
    EXPECT_ANY_THROW( SQLiteAppConfigDB::GetAppNameString( static_cast<App>( 5 ) ) );
}

TEST( SQLiteAppConfigDB, BacksUpOnceWhenNoBackupExists ) {
    // The zone-server hub's files are used here; no other test touches them.
    fs::path db = SQLiteAppConfigDB::GetDatabasePath( App::ZoneServerHub );
    fs::path backup = SQLiteAppConfigDB::GetBackupPath( App::ZoneServerHub );
    fs::remove( db );
    fs::remove( backup );
    StopEvent stop;
    Posix::ThreadModel threads;
    {
        SQLiteAppConfigDB files( App::ZoneServerHub, stop, threads,
                                 SQLiteAppConfigDB::ActionWhenCorrupt::RestoreFromBackup );
        files.GetAppConfig().SetString( "a", "first" );
        files.TryBackupIfNoBackupExists();
        ASSERT_TRUE( fs::exists( backup ) );
        files.GetAppConfig().SetString( "a", "second" );
        files.TryBackupIfNoBackupExists();
        EXPECT_FALSE( files.IsCorrupt() );
        files.TryRestore();
        EXPECT_EQ( "first", files.GetAppConfig().GetStringOr( "a", "" ) );
    }
    // Ignore does not seed an empty database from the backup.
    fs::remove( db );
    { std::ofstream( db.string() ); }
    {
        SQLiteAppConfigDB files( App::ZoneServerHub, stop, threads,
                                 SQLiteAppConfigDB::ActionWhenCorrupt::Ignore );
        EXPECT_FALSE( files.GetAppConfig().GetValue( "a" ).Exists() );
    }
    for ( fs::directory_entry const& entry : fs::directory_iterator( db.parent_path() ) ) {
        if ( entry.path().filename().string().rfind( "zoneserverhub.db", 0 ) == 0 ) {
            fs::remove( entry.path() );
        }
    }
    fs::remove( backup );
}

TEST( GetHomeDir, PrefersHomeEvenWhenEmpty ) {
    char const* saved = std::getenv( "HOME" );
    std::string old = saved ? saved : "";
    setenv( "HOME", "", 1 );
    EXPECT_EQ( "", GetHomeDir() );
    unsetenv( "HOME" );
    EXPECT_FALSE( GetHomeDir().empty() );
    if ( saved ) {
        setenv( "HOME", old.c_str(), 1 );
    }
}
