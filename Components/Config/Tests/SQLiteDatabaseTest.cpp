// SQLiteDatabaseTest.cpp - opening, pragmas, integrity check, backup and busy waiting of a
// connection, on database files in a temporary folder.

#include "Config/SQLiteDatabase.h"

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Config/SQLiteStatement.h"
#include "Config/Tests/SQLiteTestHelpers.h"
#include "TestSupport/CapturedLog.h"

using namespace SQLiteTest;

namespace {

class SQLiteDatabaseTest : public TempFolderTest {};

TEST_F( SQLiteDatabaseTest, OpensInMemoryOrInAFolderItCreates ) {
    {
        SQLiteDatabase memory( ":memory:" );
        memory.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
        EXPECT_TRUE( TableExists( memory, "t" ) );
        EXPECT_EQ( SQLiteDatabase::PATH_ONLY_OPEN_FLAGS, memory.GetOpenFlags() );
        EXPECT_EQ( 0, memory.busyTimeout.Seconds() );
    }
    EXPECT_FALSE( boost::filesystem::exists( ":memory:" ) );

    std::string path = PathOf( "a/b/settings.db" );
    SQLiteDatabase database( path );
    database.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
    EXPECT_TRUE( boost::filesystem::is_regular_file( path ) );
    EXPECT_EQ( path, database.GetPath() );

    // The flags form opens what the flags allow.
    SQLiteDatabase reader( path, SQLITE_OPEN_READONLY );
    EXPECT_TRUE( TableExists( reader, "t" ) );
    EXPECT_THROW( reader.ExecuteStatement( "INSERT INTO t VALUES (1)" ), SQLiteStatementException );
}

TEST_F( SQLiteDatabaseTest, OpenFailuresThrowWithSQLitesText ) {
    boost::filesystem::create_directories( PathOf( "folder" ) );

    struct {
        std::string path;
        std::uint32_t flags;
    } const cases[] = {
        { PathOf( "folder" ), SQLiteDatabase::PATH_ONLY_OPEN_FLAGS },  // a folder is no database
        { PathOf( "missing.db" ), SQLITE_OPEN_READONLY },              // read-only does not create
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.path );
        auto open = [&] {
            if ( c.flags == SQLiteDatabase::PATH_ONLY_OPEN_FLAGS ) {
                SQLiteDatabase database( c.path );
            } else {
                SQLiteDatabase database( c.path, c.flags );
            }
        };
        EXPECT_EQ( "SQLiteDatabaseException:  Init failed: unable to open database file",
                   ThrownText<SQLiteDatabaseException>( open ) );
    }
    EXPECT_FALSE( boost::filesystem::exists( PathOf( "missing.db" ) ) );
}

// The unsigned form used to format "%d": values from 2^31 turned negative.
TEST_F( SQLiteDatabaseTest, SetPragmaWritesUnsignedValuesUnchanged ) {
    SQLiteDatabase database( PathOf( "pragma.db" ) );
    for ( std::uint32_t value : { 0u, 2147483647u, 2147483648u, 3000000000u, 4294967295u } ) {
        SCOPED_TRACE( value );
        database.SetPragma( "journal_size_limit", value );
        EXPECT_EQ( std::to_string( value ), database.GetPragma( "journal_size_limit" ) );
    }
}

TEST_F( SQLiteDatabaseTest, PragmaNamesAndValuesStayLiterals ) {
    SQLiteDatabase database( PathOf( "pragma.db" ) );
    database.SetPragma( "journal_mode", "WAL" );
    EXPECT_EQ( "wal", database.GetPragma( "journal_mode" ) );
    database.SetPragma( "user_version", 7u );
    EXPECT_EQ( "7", database.GetPragma( "user_version" ) );

    database.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
    database.SetPragma( "user_version", "1'; DROP TABLE t; --" );
    database.SetPragma( "user_version = 5; DROP TABLE t; --", "1" );
    EXPECT_EQ( "", database.GetPragma( "user_version; DROP TABLE t" ) );
    EXPECT_TRUE( TableExists( database, "t" ) );
    // A pragma that answers no row.
    EXPECT_EQ( "", database.GetPragma( "no_such_pragma" ) );
}

TEST_F( SQLiteDatabaseTest, IntegrityCheckPassesASoundFileAndFailsAnythingElse ) {
    SQLiteDatabase sound( PathOf( "sound.db" ) );
    sound.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
    EXPECT_FALSE( sound.IsCorrupt() );
    EXPECT_NO_THROW( sound.IntegrityCheck() );

    std::ofstream( PathOf( "text.db" ) )
        << "This is a text file of more than a few bytes, not a database.\n";
    SQLiteDatabase notADatabase( PathOf( "text.db" ) );
    EXPECT_TRUE( notADatabase.IsCorrupt() );
    std::string finding;
    EXPECT_TRUE( notADatabase.IsCorrupt( finding ) );
    EXPECT_EQ( "SQLiteStatementException: SQLiteStatement operation failed. file is not a database",
               finding );
    EXPECT_EQ( "SQLiteIntegrityCheckFailed: ",
               ThrownText<SQLiteIntegrityCheckFailed>( [&] { notADatabase.IntegrityCheck(); } ) );
}

TEST_F( SQLiteDatabaseTest, IntegrityCheckThatCannotRunIsNoFindingOfCorruption ) {
    SQLiteDatabase holder( PathOf( "locked.db" ) );
    holder.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
    holder.ExecuteStatement( "BEGIN EXCLUSIVE transaction;" );
    holder.ExecuteStatement( "INSERT INTO t VALUES (1)" );

    SQLiteDatabase locked( PathOf( "locked.db" ) );  // busy time-out 0: fails at once
    std::string const busy = "SQLiteStatementException: SQLiteStatement operation failed. ";
    EXPECT_EQ( 0u, ThrownText<SQLiteStatementException>( [&] {
                       locked.IsCorrupt();
                   } ).rfind( busy + "database is locked", 0 ) );
    EXPECT_EQ( 0u, ThrownText<SQLiteStatementException>( [&] {
                       locked.IntegrityCheck();
                   } ).rfind( busy + "database is locked", 0 ) );

    holder.ExecuteStatement( "ROLLBACK transaction;" );
    EXPECT_FALSE( locked.IsCorrupt() );
}

TEST_F( SQLiteDatabaseTest, BackupCopiesEverythingAndReplacesAnOldCopy ) {
    SQLiteDatabase source( PathOf( "source.db" ) );
    source.ExecuteAllStatements( "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('one');" );
    std::string target = PathOf( "Backup/copy.db" );
    source.BackupTo( target );
    source.ExecuteStatement( "INSERT INTO t VALUES ('two')" );
    source.BackupTo( target );

    SQLiteDatabase copy( target );
    EXPECT_EQ( 2, QueryNumber( copy, "SELECT COUNT(*) FROM t" ) );
    EXPECT_FALSE( copy.IsCorrupt() );
}

TEST_F( SQLiteDatabaseTest, BackupOntoALockedFileFails ) {
    SQLiteDatabase source( PathOf( "source.db" ) );
    source.ExecuteStatement( "CREATE TABLE t (x TEXT)" );
    SQLiteDatabase target( PathOf( "target.db" ) );
    target.ExecuteStatement( "CREATE TABLE old (x TEXT)" );
    target.ExecuteStatement( "BEGIN EXCLUSIVE transaction;" );

    EXPECT_EQ(
        "SQLiteDatabaseException:  Failed to step sqlite backup: database is locked",
        ThrownText<SQLiteDatabaseException>( [&] { source.BackupTo( PathOf( "target.db" ) ); } ) );
    target.ExecuteStatement( "ROLLBACK transaction;" );
    EXPECT_TRUE( TableExists( target, "old" ) );
}

TEST_F( SQLiteDatabaseTest, ChangesCountsTheLastStatementsRows ) {
    SQLiteDatabase database( ":memory:" );
    database.ExecuteAllStatements(
        "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);" );
    EXPECT_EQ( 3, database.Changes() );
    SQLiteStatement update( database, "UPDATE t SET x = x + 1 WHERE x > 1" );
    update.Execute();
    EXPECT_EQ( 2, database.Changes() );
    EXPECT_EQ( 2, update.GetChangedCount() );
}

std::string ReadText( std::string const& path ) {
    std::ifstream in( path, std::ios::binary );
    return std::string( std::istreambuf_iterator<char>( in ), {} );
}

bool IsLink( std::string const& path ) {
    return boost::filesystem::is_symlink( boost::filesystem::symlink_status( path ) );
}

TEST_F( SQLiteDatabaseTest, ALinkAtTheDatabaseIsMovedAsideNeverFollowed ) {
    std::string const victim = PathOf( "victim" );
    std::ofstream( victim ) << "not a database";
    std::string const path = PathOf( "store.db" );
    boost::filesystem::create_symlink( victim, path );

    CapturedLog log;
    {
        SQLiteDatabase database( path );
        database.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
    }
    EXPECT_EQ( "not a database", ReadText( victim ) );
    EXPECT_FALSE( IsLink( path ) );
    EXPECT_TRUE( log.Contains( "is a link; moved it aside to \"" + path + ".corrupt-" ) );

    // Opening without creating refuses a link and leaves it where it is.
    boost::filesystem::remove( path );
    boost::filesystem::create_symlink( victim, path );
    EXPECT_THROW( SQLiteDatabase( path, SQLITE_OPEN_READWRITE ), SQLiteDatabaseException );
    EXPECT_TRUE( IsLink( path ) );
    EXPECT_EQ( "not a database", ReadText( victim ) );
}

TEST_F( SQLiteDatabaseTest, LinksAtTheWalAndSharedMemoryFilesAreRemoved ) {
    std::string const path = PathOf( "store.db" );
    {
        SQLiteDatabase database( path );
        database.SetPragma( "journal_mode", "WAL" );
        database.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
    }
    for ( char const* suffix : { "-wal", "-shm" } ) {
        boost::filesystem::create_symlink( PathOf( "nowhere" ), path + suffix );
    }
    CapturedLog log;
    {
        SQLiteDatabase database( path, SQLITE_OPEN_READWRITE );
        database.ExecuteStatement( "INSERT INTO t VALUES (1)" );
        EXPECT_EQ( 1, QueryNumber( database, "SELECT COUNT(*) FROM t" ) );
    }
    for ( char const* suffix : { "-wal", "-shm" } ) {
        SCOPED_TRACE( suffix );
        EXPECT_FALSE( IsLink( path + suffix ) );
        EXPECT_TRUE(
            log.Contains( "Removed the link at database file \"" + path + suffix + "\"" ) );
    }
    EXPECT_FALSE( boost::filesystem::exists( PathOf( "nowhere" ) ) );
}

TEST_F( SQLiteDatabaseTest, ALinkedFolderAboveTheDatabaseIsNoObstacle ) {
    boost::filesystem::create_directories( PathOf( "real" ) );
    boost::filesystem::create_directory_symlink( PathOf( "real" ), PathOf( "linked" ) );
    {
        SQLiteDatabase database( PathOf( "linked/store.db" ) );
        database.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
    }
    SQLiteDatabase reader( PathOf( "real/store.db" ), SQLITE_OPEN_READONLY );
    EXPECT_TRUE( TableExists( reader, "t" ) );
}

// Counts the busy handler's sleeps instead of sleeping.
class CountingClock : public CStandardClock {
public:
    void SleepFor( TimeDifference d ) const override {
        ++sleeps;
        slept += d.Seconds();
    }

    mutable int sleeps = 0;
    mutable double slept = 0;
};

// Two connections to one file: the holder keeps an exclusive lock while the waiter writes.
class SQLiteBusyTest : public TempFolderTest {
protected:
    SQLiteBusyTest() : m_holder( PathOf( "busy.db" ) ) {
        m_holder.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
    }

    // A connection that has read the schema while nothing was locked.
    std::unique_ptr<SQLiteDatabase> NewWaiter() {
        auto waiter = std::make_unique<SQLiteDatabase>( PathOf( "busy.db" ) );
        QueryNumber( *waiter, "SELECT COUNT(*) FROM t" );
        return waiter;
    }

    void Lock() { m_holder.ExecuteStatement( "BEGIN EXCLUSIVE transaction;" ); }

    void Unlock() { m_holder.ExecuteStatement( "COMMIT transaction;" ); }

    static std::string FailureOfInsert( SQLiteDatabase& waiter ) {
        return ThrownText<SQLiteStatementException>(
            [&] { waiter.ExecuteStatement( "INSERT INTO t VALUES (1)" ); } );
    }

    SQLiteDatabase m_holder;
};

std::string const LOCKED_FAILURE =
    "SQLiteStatementException: SQLiteStatement operation failed. FetchNext failed: database is "
    "locked";

TEST_F( SQLiteBusyTest, RetriesEveryTwentiethOfASecondUntilTheTimeOutIsUsedUp ) {
    struct {
        double timeout;
        int sleeps;
    } const cases[] = {
        { 0, 0 },                 // fails at once
        { 0.2, 4 }, { 0.21, 5 },  // the last retry may pass the time-out
        { 5, 100 }, { 60, 1200 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.timeout );
        auto waiter = NewWaiter();
        CountingClock clock;
        waiter->SetSleepClockForTesting( clock );
        waiter->busyTimeout = c.timeout;
        Lock();
        EXPECT_EQ( LOCKED_FAILURE, FailureOfInsert( *waiter ) );
        Unlock();
        EXPECT_EQ( c.sleeps, clock.sleeps );
        EXPECT_NEAR( c.sleeps * 0.05, clock.slept, 1e-9 );
    }
}

TEST_F( SQLiteBusyTest, AStopEndsTheWaitAtTheNextRetry ) {
    struct {
        int stopAtQuestion;
        int sleeps;
    } const cases[] = {
        { 1, 0 },  // stopped before the wait began
        { 4, 3 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.stopAtQuestion );
        auto waiter = NewWaiter();
        CountingClock clock;
        ObservedStop stop( c.stopAtQuestion );
        waiter->SetSleepClockForTesting( clock );
        waiter->SetStopInterface( stop );
        waiter->busyTimeout = 60;
        Lock();
        EXPECT_EQ( LOCKED_FAILURE, FailureOfInsert( *waiter ) );
        Unlock();
        EXPECT_EQ( c.sleeps, clock.sleeps );
        EXPECT_EQ( c.stopAtQuestion, stop.Questions() );
    }
}

TEST_F( SQLiteBusyTest, AWaitingWriterProceedsOnceTheLockIsReleased ) {
    auto waiter = NewWaiter();
    ObservedStop stop;
    waiter->SetStopInterface( stop );
    waiter->busyTimeout = 60;
    Lock();
    std::string failure;
    std::thread writer( [&] {
        try {
            waiter->ExecuteStatement( "INSERT INTO t VALUES (1)" );
        } catch ( ... ) {
            failure = WhatOfCaughtException();
        }
    } );
    stop.AwaitFirstQuestion();
    Unlock();
    writer.join();
    EXPECT_EQ( "", failure );
    EXPECT_EQ( 1, QueryNumber( m_holder, "SELECT COUNT(*) FROM t" ) );
}

TEST_F( SQLiteBusyTest, AStopRequestedFromAnotherThreadEndsAWait ) {
    auto waiter = NewWaiter();
    ObservedStop stop;
    waiter->SetStopInterface( stop );
    waiter->busyTimeout = 600;
    Lock();
    std::string failure;
    std::thread writer( [&] { failure = FailureOfInsert( *waiter ); } );
    stop.AwaitFirstQuestion();
    stop.RequestStop();
    writer.join();
    EXPECT_EQ( LOCKED_FAILURE, failure );
    Unlock();
}

class ThrowingStop : public StopInterface {
public:
    bool IsStopped() const override { throw std::runtime_error( "broken" ); }
};

TEST_F( SQLiteBusyTest, TheHandlerGivesUpOnANegativeCountOrAFailure ) {
    SQLiteDatabase database( ":memory:" );
    database.busyTimeout = 60;
    EXPECT_EQ( 0, database.HandleBusy( -1 ) );

    // Nothing may unwind through SQLite.
    ThrowingStop stop;
    database.SetStopInterface( stop );
    EXPECT_EQ( 0, SQLiteDatabase::TheBusyHandler( &database, 0 ) );
}

}  // namespace
