// SQLiteSchemaTest.cpp - the version table and step-by-step migrations of schemas.

#include "Config/SQLiteSchema.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteStatement.h"
#include "Config/Tests/SQLiteTestHelpers.h"

using namespace SQLiteTest;

namespace {

// A schema whose scripts a test supplies; it records the versions asked for and can watch the
// database while a script is fetched.
class ScriptedSchema : public SQLiteSchema {
public:
    ScriptedSchema( std::string name, std::map<std::uint32_t, std::string> scripts )
        : m_namespace( std::move( name ) ), m_scripts( std::move( scripts ) ) {}

    std::string GetSchemaNamespace() const override { return m_namespace; }

    std::uint32_t GetLatestSchemaVersion() const override {
        return m_scripts.empty() ? 0 : m_scripts.rbegin()->first;
    }

    std::string GetMigrationSQL( std::uint32_t version ) const override {
        ++asked;
        if ( onAsk ) {
            onAsk( version );
        }
        auto found = m_scripts.find( version );
        if ( found == m_scripts.end() ) {
            throw SQLiteSchemaMigrationFailed();
        }
        return found->second;
    }

    mutable std::atomic<int> asked{ 0 };
    std::function<void( std::uint32_t )> onAsk;

private:
    std::string m_namespace;
    std::map<std::uint32_t, std::string> m_scripts;
};

class DefaultNamespaceSchema : public SQLiteSchemaInDefaultNamespace {
public:
    std::uint32_t GetLatestSchemaVersion() const override { return 0; }

    std::string GetMigrationSQL( std::uint32_t ) const override {
        return "CREATE TABLE plain (x INTEGER);";
    }
};

class SQLiteSchemaTest : public TempFolderTest {
protected:
    SQLiteSchemaTest() : m_database( PathOf( "schema.db" ) ) {}

    // namespace=version pairs of the version table, in namespace order.
    std::string Versions() {
        SQLiteStatement query( m_database,
                               "SELECT namespace, version FROM _version ORDER BY namespace" );
        std::string text;
        while ( query.FetchNext() ) {
            text += ( text.empty() ? "" : " " ) + query.GetColumnAsString( 0u ) + "=" +
                    query.GetColumnAsString( 1u );
        }
        return text;
    }

    SQLiteDatabase m_database;
};

TEST_F( SQLiteSchemaTest, TheVersionTableHasItsExactStatement ) {
    EXPECT_EQ(
        "CREATE TABLE IF NOT EXISTS _version (\n"
        "  version INTEGER NOT NULL,\n"
        "  namespace VARCHAR(100) NOT NULL,\n"
        "  PRIMARY KEY(namespace)\n"
        ");",
        SQLiteSchema::GetVersionTableSQL() );
    EXPECT_FALSE( SQLiteSchema::VersionTableExists( m_database ) );
    SQLiteSchema::MaybeCreateVersionTable( m_database );
    SQLiteSchema::MaybeCreateVersionTable( m_database );
    EXPECT_TRUE( SQLiteSchema::VersionTableExists( m_database ) );
    // SQLite keeps the statement as written, without "IF NOT EXISTS" and the final semicolon.
    EXPECT_EQ(
        "CREATE TABLE _version (\n"
        "  version INTEGER NOT NULL,\n"
        "  namespace VARCHAR(100) NOT NULL,\n"
        "  PRIMARY KEY(namespace)\n"
        ")",
        QueryText( m_database, "SELECT sql FROM sqlite_master WHERE name = '_version'" ) );
}

TEST_F( SQLiteSchemaTest, ANewDatabaseGetsTheTablesAndVersionZero ) {
    ScriptedSchema schema( "app",
                           { { 0, "CREATE TABLE a (x INTEGER); CREATE TABLE b (y TEXT);" } } );
    EXPECT_FALSE( schema.GetCurrentSchemaVersion( m_database ).Exists() );
    schema.Migrate( m_database );
    EXPECT_TRUE( TableExists( m_database, "a" ) );
    EXPECT_TRUE( TableExists( m_database, "b" ) );
    EXPECT_EQ( "app=0", Versions() );
    EXPECT_EQ( Potential<std::uint32_t>( 0u ), schema.GetCurrentSchemaVersion( m_database ) );

    schema.asked = 0;
    schema.Migrate( m_database );
    EXPECT_EQ( 0, schema.asked );
    EXPECT_EQ( "app=0", Versions() );
}

TEST_F( SQLiteSchemaTest, LaterVersionsRunInOrderAndUpdateTheRow ) {
    ScriptedSchema first( "app", { { 0, "CREATE TABLE a (x INTEGER);" } } );
    first.Migrate( m_database );

    std::vector<std::uint32_t> asked;
    ScriptedSchema later(
        "app", { { 0, "CREATE TABLE a (x INTEGER);" },
                 { 1, "ALTER TABLE a ADD COLUMN y TEXT;" },
                 { 2, "CREATE INDEX a_y ON a (y);\nINSERT INTO a (x, y) VALUES (1, 'it''s');" } } );
    later.onAsk = [&]( std::uint32_t version ) { asked.push_back( version ); };
    later.Migrate( m_database );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1, 2 } ), asked );
    EXPECT_EQ( "it's", QueryText( m_database, "SELECT y FROM a" ) );
    EXPECT_EQ( "app=2", Versions() );

    // One step at a time, towards a target.
    ScriptedSchema stepwise(
        "steps", { { 0, "CREATE TABLE s0 (x INTEGER);" }, { 1, "CREATE TABLE s1 (x INTEGER);" } } );
    EXPECT_EQ( 0u, stepwise.MigrateToNext( m_database, 1 ) );
    EXPECT_EQ( 1u, stepwise.MigrateToNext( m_database, 1 ) );
    EXPECT_EQ( 1u, stepwise.MigrateToNext( m_database, 1 ) );
    EXPECT_EQ( 1u, stepwise.MigrateToNext( m_database, 0 ) );
}

TEST_F( SQLiteSchemaTest, NamespacesShareTheTableAndKeepTheirOwnRows ) {
    ScriptedSchema sensor(
        "sensor", { { 0, "CREATE TABLE s (x INTEGER);" }, { 1, "CREATE TABLE s1 (x INTEGER);" } } );
    sensor.Migrate( m_database );
    ScriptedSchema quoted( "it's_%", { { 0, "CREATE TABLE q (x INTEGER);" } } );
    quoted.Migrate( m_database );
    DefaultNamespaceSchema plain;
    plain.Migrate( m_database );
    EXPECT_EQ( "=0 it's_%=0 sensor=1", Versions() );
    EXPECT_EQ( Potential<std::uint32_t>( 0u ), plain.GetCurrentSchemaVersion( m_database ) );
}

TEST_F( SQLiteSchemaTest, ADatabaseAboveTheLatestVersionIsLeftAlone ) {
    ScriptedSchema newer(
        "app", { { 0, "CREATE TABLE a (x INTEGER);" }, { 1, "CREATE TABLE b (x INTEGER);" } } );
    newer.Migrate( m_database );
    ScriptedSchema older( "app", { { 0, "CREATE TABLE a (x INTEGER);" } } );
    older.Migrate( m_database );
    EXPECT_EQ( 0, older.asked );
    EXPECT_EQ( "app=1", Versions() );
}

TEST_F( SQLiteSchemaTest, FailedStepsChangeNothingAndSayWhy ) {
    ScriptedSchema base( "app", { { 0, "CREATE TABLE a (x INTEGER);" } } );
    base.Migrate( m_database );

    std::string const broken = "CREATE TABLE b (x INTEGER); CREATE TABL c (y TEXT);";

    struct {
        char const* name;
        ScriptedSchema schema;
        std::string text;
    } const cases[] = {
        { "empty script", ScriptedSchema( "app", { { 0, "" }, { 1, "" } } ),
          "SQLiteSchemaException:  Migration SQL is empty for version 1" },
        { "syntax error", ScriptedSchema( "app", { { 0, "" }, { 1, broken } } ),
          "SQLiteSchemaMigrationFailed: Failed to apply SQL migration " + broken +
              ": SQLiteStatementException: SQLiteStatement operation failed. SQL logic error" },
        { "failing statement",
          ScriptedSchema(
              "app",
              { { 0, "" }, { 1, "CREATE TABLE b (x INTEGER); INSERT INTO nowhere VALUES (1);" } } ),
          "SQLiteSchemaMigrationFailed: Failed to apply SQL migration CREATE TABLE b (x INTEGER); "
          "INSERT INTO "
          "nowhere VALUES (1);: SQLiteStatementException: SQLiteStatement operation failed. SQL "
          "logic error" },
        { "unknown version", ScriptedSchema( "app", { { 0, "" }, { 2, "" } } ),
          "SQLiteSchemaMigrationFailed: Failed to apply SQL migration" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        auto migrate = [&] { c.schema.Migrate( m_database ); };
        std::string text;
        try {
            migrate();
            ADD_FAILURE() << "no exception";
        } catch ( SQLiteSchemaException const& e ) {
            text = e.what();
        } catch ( SQLiteSchemaMigrationFailed const& e ) {
            text = e.what();
        }
        EXPECT_EQ( c.text, text );
        // The step's own effects went with it.
        EXPECT_FALSE( TableExists( m_database, "b" ) );
        EXPECT_EQ( "app=0", Versions() );
    }

    // The next attempt repeats the step.
    ScriptedSchema mended( "app", { { 0, "" }, { 1, "CREATE TABLE b (x INTEGER);" } } );
    mended.Migrate( m_database );
    EXPECT_TRUE( TableExists( m_database, "b" ) );
    EXPECT_EQ( "app=1", Versions() );
}

TEST_F( SQLiteSchemaTest, AVersionTableThatCannotBeMadeFailsTheFirstStep ) {
    // An index may not share its name with a table, even under "IF NOT EXISTS".
    m_database.ExecuteAllStatements(
        "CREATE TABLE held (x INTEGER); CREATE INDEX _version ON held (x);" );
    ScriptedSchema schema( "app", { { 0, "CREATE TABLE a (x INTEGER);" } } );
    EXPECT_EQ(
        "SQLiteSchemaMigrationFailed: Failed to apply SQL migration Error creating version table: "
        "SQLiteStatementException: SQLiteStatement operation failed. SQL logic error",
        ThrownText<SQLiteSchemaMigrationFailed>( [&] { schema.Migrate( m_database ); } ) );
    EXPECT_FALSE( TableExists( m_database, "a" ) );
}

TEST_F( SQLiteSchemaTest, TheBusyTimeOutIsRaisedOnlyWhileMigrating ) {
    struct {
        double before;
        double during;
        bool fails;
    } const cases[] = {
        { 5, 60, false },
        { 5, 60, true },  // put back after an exception too
        { 90, 90, false },
        { 0, 60, false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.before );
        SQLiteDatabase database( PathOf( c.fails ? "failing.db" : "raised.db" ) );
        database.busyTimeout = c.before;
        ScriptedSchema schema( std::to_string( c.before ), { { 0, c.fails ? "" : "SELECT 1;" } } );
        double seen = -1;
        schema.onAsk = [&]( std::uint32_t ) { seen = database.busyTimeout.Seconds(); };
        if ( c.fails ) {
            EXPECT_THROW( schema.Migrate( database ), SQLiteSchemaException );
        } else {
            schema.Migrate( database );
        }
        EXPECT_EQ( c.during, seen );
        EXPECT_EQ( c.before, database.busyTimeout.Seconds() );
    }
}

// The migration's raised time-out waits out a connection that holds the database, although the
// connection's own time-out is 0.
TEST_F( SQLiteSchemaTest, AMigrationWaitsForAnotherConnectionsLock ) {
    m_database.ExecuteStatement( "CREATE TABLE held (x INTEGER)" );
    SQLiteDatabase migrating( PathOf( "schema.db" ) );
    ObservedStop stop;
    migrating.SetStopInterface( stop );
    ScriptedSchema schema( "app", { { 0, "CREATE TABLE a (x INTEGER);" } } );

    m_database.ExecuteStatement( "BEGIN EXCLUSIVE transaction;" );
    std::string failure;
    std::thread thread( [&] {
        try {
            schema.Migrate( migrating );
        } catch ( ... ) {
            failure = WhatOfCaughtException();
        }
    } );
    stop.AwaitFirstQuestion();
    m_database.ExecuteStatement( "COMMIT transaction;" );
    thread.join();
    EXPECT_EQ( "", failure );
    EXPECT_EQ( "app=0", Versions() );
    EXPECT_EQ( 0, migrating.busyTimeout.Seconds() );
}

// Connections migrating one file at once apply each step once; the later ones find it recorded.
TEST_F( SQLiteSchemaTest, ConcurrentMigrationsApplyEachStepOnce ) {
    ScriptedSchema schema( "app", { { 0, "CREATE TABLE a (x INTEGER);" },
                                    { 1, "INSERT INTO a VALUES (1);" },
                                    { 2, "INSERT INTO a VALUES (2);" } } );
    std::vector<std::thread> threads;
    std::vector<std::string> failures( 4 );
    for ( std::size_t i = 0; i < failures.size(); ++i ) {
        threads.emplace_back( [&, i] {
            try {
                SQLiteDatabase database( PathOf( "schema.db" ) );
                schema.Migrate( database );
            } catch ( ... ) {
                failures[i] = WhatOfCaughtException();
            }
        } );
    }
    for ( auto& thread : threads ) {
        thread.join();
    }
    EXPECT_EQ( std::vector<std::string>( 4 ), failures );
    EXPECT_EQ( "app=2", Versions() );
    EXPECT_EQ( 2, QueryNumber( m_database, "SELECT COUNT(*) FROM a" ) );
}

}  // namespace
