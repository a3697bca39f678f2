// SQLiteTransactionTest.cpp - beginning, ending and abandoning transactions.

#include "Config/SQLiteTransaction.h"

#include <gtest/gtest.h>

#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteStatement.h"
#include "Config/Tests/SQLiteTestHelpers.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

using namespace SQLiteTest;

namespace {

std::string const ALREADY_ENDED =
    "SQLiteTransactionAlreadyCommitted: This transaction has already been committed or rolled back";

class SQLiteTransactionTest : public TempFolderTest {
protected:
    SQLiteTransactionTest() : m_database( PathOf( "transactions.db" ) ) {
        m_database.ExecuteStatement( "CREATE TABLE t (x INTEGER)" );
    }

    void Insert() { m_database.ExecuteStatement( "INSERT INTO t VALUES (1)" ); }

    std::int64_t Rows() { return QueryNumber( m_database, "SELECT COUNT(*) FROM t" ); }

    SQLiteDatabase m_database;
};

TEST_F( SQLiteTransactionTest, OnlyACommitKeepsTheChanges ) {
    {
        SQLiteTransaction abandoned( m_database, SQLiteTransaction::Deferred );
        Insert();
    }
    EXPECT_EQ( 0, Rows() );
    {
        SQLiteTransaction rolledBack( m_database, SQLiteTransaction::Immediate );
        Insert();
        rolledBack.Rollback();
    }
    EXPECT_EQ( 0, Rows() );
    {
        SQLiteTransaction committed( m_database, SQLiteTransaction::Exclusive );
        Insert();
        committed.Commit();
    }
    EXPECT_EQ( 1, Rows() );
}

TEST_F( SQLiteTransactionTest, ATransactionEndsOnlyOnce ) {
    SQLiteTransaction committed( m_database, SQLiteTransaction::Deferred );
    committed.Commit();
    EXPECT_EQ( ALREADY_ENDED,
               ThrownText<SQLiteTransactionAlreadyCommitted>( [&] { committed.Commit(); } ) );
    EXPECT_EQ( ALREADY_ENDED,
               ThrownText<SQLiteTransactionAlreadyCommitted>( [&] { committed.Rollback(); } ) );

    SQLiteTransaction rolledBack( m_database, SQLiteTransaction::Deferred );
    rolledBack.Rollback();
    EXPECT_EQ( ALREADY_ENDED,
               ThrownText<SQLiteTransactionAlreadyCommitted>( [&] { rolledBack.Commit(); } ) );
}

TEST_F( SQLiteTransactionTest, TheTypeDecidesWhenTheWriteLockIsTaken ) {
    struct {
        SQLiteTransaction::TransactionType type;
        char const* keyword;
        bool othersMayWrite;
    } const cases[] = {
        { SQLiteTransaction::Deferred, "DEFERRED", true },  // no lock until the first access
        { SQLiteTransaction::Immediate, "IMMEDIATE", false },
        { SQLiteTransaction::Exclusive, "EXCLUSIVE", false },
    };

    SQLiteDatabase other( PathOf( "transactions.db" ) );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.keyword );
        EXPECT_EQ( c.keyword, SQLiteTransaction::TransactionTypeKeyword( c.type ) );
        SQLiteTransaction transaction( m_database, c.type );
        if ( c.othersMayWrite ) {
            EXPECT_NO_THROW( other.ExecuteStatement( "INSERT INTO t VALUES (2)" ) );
        } else {
            EXPECT_THROW( other.ExecuteStatement( "INSERT INTO t VALUES (2)" ),
                          SQLiteStatementException );
        }
    }
    EXPECT_ASSERTION_FAILURE(
        SQLiteTransaction( m_database, static_cast<SQLiteTransaction::TransactionType>( 3 ) ),
        "false" );
}

// A COMMIT that fails leaves the transaction open for the destructor to roll back.
TEST_F( SQLiteTransactionTest, AFailedCommitIsRolledBackByTheDestructor ) {
    m_database.ExecuteAllStatements(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY "
        "DEFERRED);" );
    {
        SQLiteTransaction transaction( m_database, SQLiteTransaction::Immediate );
        Insert();
        m_database.ExecuteStatement( "INSERT INTO child VALUES (42)" );
        EXPECT_EQ(
            "SQLiteStatementException: SQLiteStatement operation failed. FetchNext failed: "
            "constraint failed",
            ThrownText<SQLiteStatementException>( [&] { transaction.Commit(); } ) );
    }
    EXPECT_EQ( 0, Rows() );
    EXPECT_EQ( 0, QueryNumber( m_database, "SELECT COUNT(*) FROM child" ) );
}

TEST_F( SQLiteTransactionTest, TheDestructorLogsAFailedRollbackAndThrowsNothing ) {
    CapturedLog log( 1 );
    {
        SQLiteTransaction transaction( m_database, SQLiteTransaction::Deferred );
        // Ended behind the object's back, so its own ROLLBACK finds no transaction.
        m_database.ExecuteStatement( "COMMIT transaction;" );
    }
    auto statements = log.Statements();
    ASSERT_EQ( 1u, statements.size() );
    EXPECT_EQ( 0u, statements[0].level );
    EXPECT_EQ( LogName::General, statements[0].name );
    EXPECT_EQ(
        "Failed to rollback transaction: SQLiteStatementException: SQLiteStatement operation "
        "failed. "
        "FetchNext failed: SQL logic error\n",
        statements[0].text );
}

}  // namespace
