// SQLiteStatementTest.cpp - preparing, stepping, binding and reading columns of statements.

#include "Config/SQLiteStatement.h"

#include <sqlite3.h>

#include <vector>

#include <gtest/gtest.h>

#include "Config/SQLiteDatabase.h"
#include "Config/Tests/SQLiteTestHelpers.h"
#include "TestSupport/AssertionMatchers.h"

using namespace SQLiteTest;

namespace {

std::string const STATEMENT_FAILURE =
    "SQLiteStatementException: SQLiteStatement operation failed. ";
std::string const BIND_FAILURE =
    "SQLiteBindException: SQLiteStatement failed to bind the parameter. ";

class SQLiteStatementTest : public TempFolderTest {
protected:
    SQLiteStatementTest() : m_database( PathOf( "statements.db" ) ) {
        m_database.ExecuteAllStatements(
            "CREATE TABLE t (id INTEGER PRIMARY KEY, value TEXT, number INTEGER, data BLOB);\n"
            "INSERT INTO t (id, value, number) VALUES (1, 'one', 10), (2, 'two', 20);\n" );
    }

    SQLiteDatabase m_database;
};

TEST_F( SQLiteStatementTest, ExecuteLeavesItsRowForTheNextFetch ) {
    SQLiteStatement query( m_database, "SELECT value FROM t ORDER BY id" );
    EXPECT_TRUE( query.Execute() );
    ASSERT_TRUE( query.FetchNext() );
    EXPECT_EQ( "one", query.GetColumnAsString( 0u ) );
    ASSERT_TRUE( query.FetchNext() );
    EXPECT_EQ( "two", query.GetColumnAsString( 0u ) );
    EXPECT_FALSE( query.FetchNext() );

    // A statement without rows runs once, not again on the FetchNext that follows.
    SQLiteStatement update( m_database, "UPDATE t SET number = number + 1 WHERE id = 1" );
    EXPECT_FALSE( update.Execute() );
    EXPECT_FALSE( update.FetchNext() );
    EXPECT_EQ( 11, QueryNumber( m_database, "SELECT number FROM t WHERE id = 1" ) );
}

TEST_F( SQLiteStatementTest, ResetRunsAgainWithTheBindingsKept ) {
    SQLiteStatement query( m_database, "SELECT value, number FROM t WHERE id = :id" );
    query.BindInt32Parameter( ":id", 2 );
    ASSERT_TRUE( query.FetchNext() );
    EXPECT_EQ( 2u, query.GetColumnCount() );
    query.Reset();
    EXPECT_EQ( 0u, query.GetColumnCount() );
    ASSERT_TRUE( query.FetchNext() );
    EXPECT_EQ( "two", query.GetColumnAsString( "value" ) );

    query.Reset();
    query.ClearBindings();
    EXPECT_FALSE( query.FetchNext() );  // id = NULL matches nothing
    EXPECT_EQ( "no more rows available", query.GetLastErrorMessage() );
}

TEST_F( SQLiteStatementTest, FailedStepsAndResetsReportSQLitesText ) {
    SQLiteStatement insert( m_database, "INSERT INTO t (id) VALUES (1)" );
    EXPECT_EQ( STATEMENT_FAILURE + "FetchNext failed: constraint failed",
               ThrownText<SQLiteStatementException>( [&] { insert.Execute(); } ) );
    // Reset reports the error of the failed step.
    EXPECT_EQ( STATEMENT_FAILURE + "Reset failed: constraint failed",
               ThrownText<SQLiteStatementException>( [&] { insert.Reset(); } ) );
    EXPECT_EQ( STATEMENT_FAILURE + "SQL logic error", ThrownText<SQLiteStatementException>( [&] {
                   SQLiteStatement( m_database, "SELEC 1" );
               } ) );
}

TEST_F( SQLiteStatementTest, OnlyTheRemainderFormTakesSeveralStatements ) {
    // The refused text leaves no prepared statement behind to keep the connection open.
    EXPECT_THROW( SQLiteStatement( m_database, "SELECT 1; SELECT 2;" ), SQLiteStatementException );
    EXPECT_EQ( nullptr, sqlite3_next_stmt( m_database.GetHandle(), nullptr ) );

    struct {
        std::string sql;
        std::string remainder;
    } const cases[] = {
        { "SELECT 1; SELECT 2;", "SELECT 2;" },
        { "SELECT 1;\n  \t\r\n", "" },
        { "SELECT 1", "" },
        { "  SELECT 1;\n\n  SELECT 2;\n  SELECT 3;  ", "SELECT 2;\n  SELECT 3;" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.sql );
        std::string remainder = "left over";
        SQLiteStatement first( m_database, c.sql, remainder );
        EXPECT_EQ( c.remainder, remainder );
        if ( c.remainder.empty() ) {
            EXPECT_NO_THROW( SQLiteStatement( m_database, c.sql ) );
        } else {
            EXPECT_EQ( STATEMENT_FAILURE + "Only a single statement supported.",
                       ThrownText<SQLiteStatementException>(
                           [&] { SQLiteStatement( m_database, c.sql ); } ) );
        }
    }
    // The remainder may be the text itself.
    std::string rest = "SELECT 1; SELECT 2;";
    SQLiteStatement first( m_database, rest, rest );
    EXPECT_EQ( "SELECT 2;", rest );
}

TEST_F( SQLiteStatementTest, ScriptsRunEveryStatementAndEmptyTextsFailOnExecution ) {
    m_database.ExecuteAllStatements( "CREATE TABLE a (x INTEGER);\n\nCREATE TABLE b (y TEXT);\n" );
    EXPECT_TRUE( TableExists( m_database, "a" ) );
    EXPECT_TRUE( TableExists( m_database, "b" ) );

    for ( std::string sql : { "", "  \n\t", "-- nothing but a comment" } ) {
        SCOPED_TRACE( sql );
        SQLiteStatement empty( m_database, sql );
        EXPECT_EQ( 0, empty.GetChangedCount() );
        EXPECT_NO_THROW( empty.ClearBindings() );
        EXPECT_EQ( STATEMENT_FAILURE + "FetchNext failed: bad parameter or other API misuse",
                   ThrownText<SQLiteStatementException>( [&] { empty.Execute(); } ) );
        EXPECT_EQ( STATEMENT_FAILURE + "FetchNext failed: bad parameter or other API misuse",
                   ThrownText<SQLiteStatementException>(
                       [&] { m_database.ExecuteAllStatements( sql ); } ) );
    }
}

TEST_F( SQLiteStatementTest, ParametersAreFoundWithOrWithoutTheirColon ) {
    SQLiteStatement statement( m_database, "SELECT :key, @other, ?3" );
    EXPECT_EQ( 1, statement.GetParameterIndex( ":key" ) );
    EXPECT_EQ( 1, statement.GetParameterIndex( "key" ) );
    EXPECT_EQ( 2, statement.GetParameterIndex( "@other" ) );
    EXPECT_EQ( 3, statement.GetParameterIndex( "?3" ) );
    for ( std::string name : { "missing", ":other", "", ":" } ) {
        SCOPED_TRACE( name );
        EXPECT_EQ( BIND_FAILURE + name + " not found.", ThrownText<SQLiteBindException>( [&] {
                       statement.BindInt32Parameter( name, 1 );
                   } ) );
    }
    EXPECT_EQ( BIND_FAILURE + "Failed to bind parameter 4: column index out of range",
               ThrownText<SQLiteBindException>( [&] { statement.BindNullParameter( 4u ); } ) );
    EXPECT_EQ( BIND_FAILURE + "Failed to bind parameter 4294967295: column index out of range",
               ThrownText<SQLiteBindException>(
                   [&] { statement.BindDoubleParameter( 4294967295u, 1.5 ); } ) );
    EXPECT_EQ( BIND_FAILURE + "String contains embedded nulls",
               ThrownText<SQLiteBindException>(
                   [&] { statement.BindStringParameter( "key", std::string( "a\0b", 3 ) ); } ) );
}

// Bound values are data: quotes, LIKE wildcards and SQL fragments are stored and compared as the
// very bytes they are.
TEST_F( SQLiteStatementTest, BoundTextIsNeverSQL ) {
    std::vector<std::string> const values = {
        "O'Brien", "'); DROP TABLE t; --", "\"double\"",  "100%", "a_b",      "%",
        "_",       "back\\slash",          "caf\xc3\xa9", "",     " padded ",
    };
    m_database.ExecuteStatement( "CREATE TABLE s (v TEXT NOT NULL)" );
    SQLiteStatement insert( m_database, "INSERT INTO s (v) VALUES (:v)" );
    for ( auto const& value : values ) {
        insert.Reset();
        EXPECT_EQ( 0, insert.BindStringParameter( "v", value ) );
        insert.Execute();
    }
    EXPECT_TRUE( TableExists( m_database, "t" ) );
    for ( auto const& value : values ) {
        SCOPED_TRACE( value );
        SQLiteStatement find( m_database, "SELECT v, COUNT(*) AS matches FROM s WHERE v = :v" );
        find.BindStringParameter( ":v", value );
        ASSERT_TRUE( find.FetchNext() );
        EXPECT_EQ( 1, find.GetColumnAsInt32( "matches" ) );
        EXPECT_EQ( value, find.GetColumnAsString( "v" ) );
    }
}

TEST_F( SQLiteStatementTest, EscapedLikePatternsMatchLiterally ) {
    EXPECT_EQ( "50\\%\\_a\\\\b", EscapeLikePattern( "50%_a\\b" ) );
    EXPECT_EQ( "a!_!!", EscapeLikePattern( "a_!", '!' ) );

    m_database.ExecuteStatement( "CREATE TABLE k (key TEXT)" );
    for ( std::string key : { "a_b.x", "aXb.x", "a%b.y", "aZZb.y", "a_b", "a\\b.z", "a\\\\b.z" } ) {
        SQLiteStatement insert( m_database, "INSERT INTO k VALUES (:key)" );
        insert.BindStringParameter( "key", key );
        insert.Execute();
    }

    struct {
        std::string prefix;
        std::vector<std::string> keys;
    } const cases[] = {
        { "a_b.", { "a_b.x" } },  // not aXb.x
        { "a%b.", { "a%b.y" } },  // not aZZb.y
        { "a\\b.", { "a\\b.z" } },
        { "", { "a%b.y", "aXb.x", "aZZb.y", "a\\\\b.z", "a\\b.z", "a_b", "a_b.x" } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.prefix );
        SQLiteStatement select(
            m_database, "SELECT key FROM k WHERE key LIKE :pattern ESCAPE '\\' ORDER BY key" );
        select.BindStringParameter( "pattern", EscapeLikePattern( c.prefix ) + "%" );
        std::vector<std::string> keys;
        while ( select.FetchNext() ) {
            keys.push_back( select.GetColumnAsString( 0u ) );
        }
        EXPECT_EQ( c.keys, keys );
    }
}

TEST_F( SQLiteStatementTest, ColumnsAreReadByIndexOrByNameInAnyCase ) {
    SQLiteStatement insert(
        m_database,
        "INSERT INTO t (id, value, number, data) VALUES (:id, :value, :number, :data)" );
    unsigned char const bytes[] = { 'a', 0, 'b', 0xFF };
    insert.BindInt64Parameter( "id", 5000000000 );
    insert.BindStringParameter( "value", "text" );
    insert.BindDoubleParameter( "number", 2.5 );
    insert.BindBlobParameter( "data", Range<unsigned char const*>( bytes, bytes + sizeof bytes ) );
    insert.Execute();

    SQLiteStatement query( m_database,
                           "SELECT id, value, number, data FROM t WHERE id = 5000000000" );
    EXPECT_EQ( STATEMENT_FAILURE + "value not found.",
               ThrownText<SQLiteStatementException>( [&] { query.GetColumnIndex( "value" ); } ) );
    ASSERT_TRUE( query.FetchNext() );
    EXPECT_EQ( 4u, query.GetColumnCount() );
    EXPECT_EQ( 1u, query.GetColumnIndex( "VALUE" ) );
    EXPECT_EQ( 5000000000, query.GetColumnAsInt64( "Id" ) );
    EXPECT_EQ( "text", query.GetColumnAsString( "value" ) );
    EXPECT_EQ( 2.5, query.GetColumnAsDouble( "number" ) );
    EXPECT_EQ( 2, query.GetColumnAsInt32( "number" ) );
    Range<unsigned char const*> data = query.GetColumnAsBlob( "data" );
    EXPECT_EQ( std::vector<unsigned char>( bytes, bytes + sizeof bytes ),
               std::vector<unsigned char>( data.begin(), data.end() ) );
    // Text ends at its first NUL byte.
    EXPECT_EQ( "a", query.GetColumnAsString( "data" ) );
    EXPECT_EQ( STATEMENT_FAILURE + "nothing not found.",
               ThrownText<SQLiteStatementException>( [&] { query.GetColumnIndex( "nothing" ); } ) );
    EXPECT_ASSERTION_FAILURE(
        query.GetColumnAsBlob( "id" ),
        "columnType == SQLITE_BLOB || columnType == SQLITE3_TEXT || columnType == SQLITE_NULL" );
}

TEST_F( SQLiteStatementTest, NullAndEmptyValuesStayApart ) {
    SQLiteStatement insert( m_database,
                            "INSERT INTO t (id, value, data) VALUES (:id, :value, :data)" );
    insert.BindInt32Parameter( "id", 3 );
    insert.BindNullParameter( "value" );
    // An empty range without storage is an empty blob, not NULL.
    insert.BindBlobParameter( "data", Range<unsigned char const*>() );
    insert.Execute();

    SQLiteStatement query( m_database,
                           "SELECT value, data, typeof(data) AS kind FROM t WHERE id = 3" );
    ASSERT_TRUE( query.FetchNext() );
    EXPECT_TRUE( query.IsColumnNull( "value" ) );
    EXPECT_EQ( "", query.GetColumnAsString( "value" ) );
    EXPECT_TRUE( query.GetColumnAsBlob( "value" ).empty() );
    EXPECT_FALSE( query.IsColumnNull( "data" ) );
    EXPECT_EQ( "blob", query.GetColumnAsString( "kind" ) );
    EXPECT_TRUE( query.GetColumnAsBlob( 1u ).empty() );
}

TEST_F( SQLiteStatementTest, AMovedStatementKeepsItsState ) {
    SQLiteStatement query( m_database, "SELECT value FROM t ORDER BY id" );
    ASSERT_TRUE( query.FetchNext() );
    SQLiteStatement moved( std::move( query ) );
    EXPECT_EQ( "one", moved.GetColumnAsString( "value" ) );
    ASSERT_TRUE( moved.FetchNext() );
    EXPECT_EQ( "two", moved.GetColumnAsString( 0u ) );

    SQLiteStatement other( m_database, "SELECT 1" );
    other = std::move( moved );
    EXPECT_FALSE( other.FetchNext() );
}

}  // namespace
