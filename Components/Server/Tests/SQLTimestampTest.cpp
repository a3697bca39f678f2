// SQLTimestampTest.cpp - row versions read and bound on a real database, their ranges, scoped
// transactions and draining a command.

#include "Server/Database/SQLTimestamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/SQLConnector.h"
#include "Server/Database/SQLTransaction.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr char SCHEMA[] = "create table rows ( id int, sequence bigint );";

class SQLTimestampTest : public DatabaseTest {
protected:
    SQLTimestampTest() : DatabaseTest( SCHEMA ) {
        m_connection.Connect( m_strings.dataSource, m_strings.userName, "" );
        Run( m_strings.selectDatabase );
    }

    void Run( std::string const& statement ) { SACommand( &m_connection, statement ).Execute(); }

    SQLTimestamp Read( std::string const& expression ) {
        SACommand command( &m_connection, "select " + expression + " as v" );
        command.Execute();
        EXPECT_TRUE( command.FetchNext() );
        return SQLTimestamp( command.Field( "v" ) );
    }

    SAConnection m_connection;
};

TEST_F( SQLTimestampTest, ColumnsReadAsNumbersOrAsEightBytesMostSignificantFirst ) {
    struct {
        char const* expression;
        std::uint64_t value;
        char const* thrown;
    } const cases[] = {
        { "null::bigint", 0, nullptr },
        { "null::bytea", 0, nullptr },
        { "'\\x0000000000000100'::bytea", 256, nullptr },
        { "'\\x0102030405060708'::bytea", 0x0102030405060708u, nullptr },
        { "'\\xffffffffffffffff'::bytea", 0xffffffffffffffffu, nullptr },
        { "256::bigint", 256, nullptr },
        { "256::numeric", 256, nullptr },
        { "7::int", 7, nullptr },
        { "'\\x00000004'::bytea", 0, "Invalid timestamp length: 4" },
        { "''::bytea", 0, "Invalid timestamp length: 0" },
        { "'\\x000000000000000001'::bytea", 0, "Invalid timestamp length: 9" },
        // Not a number column: its text is taken as bytes.
        { "'256'::text", 0, "Invalid timestamp length: 3" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.expression );
        if ( c.thrown != nullptr ) {
            try {
                Read( c.expression );
                ADD_FAILURE() << "no exception";
            } catch ( DetailedException const& error ) {
                EXPECT_STREQ( error.what(), c.thrown );
            }
            continue;
        }
        SQLTimestamp const read = Read( c.expression );
        EXPECT_EQ( read.Value(), c.value );
        EXPECT_EQ( read.IsZero(), c.value == 0 );
    }
}

TEST_F( SQLTimestampTest, BindsANumberOnPostgreSQLAndEightBytesOnOtherClients ) {
    SACommand number( &m_connection, "select pg_typeof( :v )::text as t, :v = 256 as same" );
    SQLTimestamp( 256 ).Bind( m_connection, number.Param( "v" ) );
    number.Execute();
    ASSERT_TRUE( number.FetchNext() );
    EXPECT_EQ( number.Field( "t" ).asString(), "bigint" );
    EXPECT_TRUE( number.Field( "same" ).asBool() );

    SAConnection other;  // no client: the form of SQL Server and SQLite
    for ( std::uint64_t const value :
          { std::uint64_t( 256 ), std::uint64_t( 0x8000000000000001u ) } ) {
        SACommand bytes( &m_connection, "select :v::bytea as v" );
        SQLTimestamp( value ).Bind( other, bytes.Param( "v" ) );
        EXPECT_EQ( bytes.Param( "v" ).asString().size(), 8u );
        bytes.Execute();
        ASSERT_TRUE( bytes.FetchNext() );
        EXPECT_EQ( SQLTimestamp( bytes.Field( "v" ) ).Value(), value );
    }
    SACommand golden( &m_connection, "select :v::bytea = '\\x0000000000000100'::bytea" );
    SQLTimestamp( 256 ).Bind( other, golden.Param( "v" ) );
    golden.Execute();
    ASSERT_TRUE( golden.FetchNext() );
    EXPECT_TRUE( golden.Field( 1 ).asBool() );
}

TEST_F( SQLTimestampTest, ComparisonsAreUnsigned ) {
    SQLTimestamp const top = Read( "'\\x8000000000000000'::bytea" );
    SQLTimestamp const below = Read( "'\\x7fffffffffffffff'::bytea" );
    EXPECT_TRUE( below < top );
    EXPECT_TRUE( top > below );
    EXPECT_TRUE( below <= top );
    EXPECT_TRUE( top <= top );
    EXPECT_TRUE( top == SQLTimestamp( 0x8000000000000000u ) );
    EXPECT_FALSE( top < below );
    EXPECT_FALSE( top == below );
    EXPECT_TRUE( SQLTimestamp() < below );
}

TEST_F( SQLTimestampTest, SuccessiveRangesJoinAndSelectEachRowOnce ) {
    SQLConnector connector( m_clock, m_threads, m_strings, m_stop, m_config, 1 );
    SQLTimestampRange const empty = MakeSQLTimestampRange( connector, SQLTimestamp( 10 ), "rows" );
    EXPECT_EQ( empty.low.Value(), 10u );
    EXPECT_TRUE( empty.high.IsZero() );

    Run( "insert into rows values ( 1, 15 ), ( 2, 20 )" );
    SQLTimestampRange const first = MakeSQLTimestampRange( connector, SQLTimestamp( 10 ), "rows" );
    EXPECT_EQ( first.high.Value(), 20u );
    Run( "insert into rows values ( 3, 25 )" );
    SQLTimestampRange const next = MakeNextSQLTimestampRange( connector, first, "rows" );
    EXPECT_EQ( next.low.Value(), 20u );
    EXPECT_EQ( next.high.Value(), 25u );

    SACommand select( &m_connection,
                      "select id from rows where sequence > :seq_low and sequence <= :seq_high" );
    next.low.Bind( m_connection, select.Param( "seq_low" ) );
    next.high.Bind( m_connection, select.Param( "seq_high" ) );
    select.Execute();
    ASSERT_TRUE( select.FetchNext() );
    EXPECT_EQ( select.Field( "id" ).asLong(), 3 );
    EXPECT_FALSE( select.FetchNext() );
}

TEST_F( SQLTimestampTest, AFailedMaxSequenceIsRunOnceMoreAndASecondFailurePropagates ) {
    SQLConnector connector( m_clock, m_threads, m_strings, m_stop, m_config, 1 );
    CapturedLog log;
    EXPECT_THROW( GetMaxSequence( connector, "no_such_table" ), SAException );
    EXPECT_EQ( log.Statements().size(), 2u ) << log.AllText();
}

TEST_F( SQLTimestampTest, ATransactionCommitsOrRollsBackOnceWithAutoCommitOffWhileOpen ) {
    {
        SQLTransaction transaction( m_connection );
        EXPECT_EQ( m_connection.AutoCommit(), SAAutoCommit::Off );
        EXPECT_THROW( SQLTransaction nested( m_connection ), SQLTransactionNested );
        // The first is unaffected by the refused second.
        EXPECT_EQ( m_connection.AutoCommit(), SAAutoCommit::Off );
        Run( "insert into rows values ( 1, 1 )" );
        EXPECT_EQ( CountFromOutside( "rows" ), 0 );
        transaction.Commit();
        EXPECT_EQ( m_connection.AutoCommit(), SAAutoCommit::On );
        Run( "insert into rows values ( 2, 2 )" );  // auto-committed, outside the transaction
        try {
            transaction.Rollback();
            ADD_FAILURE() << "no exception";
        } catch ( SQLTransactionAlreadyCommitted const& error ) {
            EXPECT_STREQ( error.what(),
                          "SQLTransactionAlreadyCommitted: This transaction has already been "
                          "committed or rolled back" );
        }
        EXPECT_THROW( transaction.Commit(), SQLTransactionAlreadyCommitted );
    }
    EXPECT_EQ( CountFromOutside( "rows" ), 2 );
    {
        SQLTransaction transaction( m_connection );
        Run( "insert into rows values ( 3, 3 )" );
        transaction.Rollback();
        EXPECT_THROW( transaction.Rollback(), SQLTransactionAlreadyCommitted );
    }
    {
        SQLTransaction transaction( m_connection );
        Run( "insert into rows values ( 4, 4 )" );
    }  // left unfinished: rolled back
    EXPECT_EQ( m_connection.AutoCommit(), SAAutoCommit::On );
    EXPECT_EQ( CountFromOutside( "rows" ), 2 );
    try {
        SQLTransaction nested( m_connection );
        SQLTransaction inner( m_connection );
    } catch ( SQLTransactionNested const& error ) {
        EXPECT_STREQ( error.what(),
                      "SQLTransactionNested: Nested SQL transactions are not supported" );
    }
    EXPECT_EQ( m_connection.AutoCommit(), SAAutoCommit::On );
}

TEST_F( SQLTimestampTest, AFailedRollbackDisconnectsAndLeavesTheConnectionReusable ) {
    CapturedLog log;
    {
        SQLTransaction transaction( m_connection );
        Run( "insert into rows values ( 1, 1 )" );
        TerminateBackend( m_strings, BackendPid( m_connection ) );
        EXPECT_ANY_THROW( transaction.Commit() );
        EXPECT_EQ( m_connection.AutoCommit(), SAAutoCommit::Off );  // still open
    }
    EXPECT_FALSE( m_connection.isConnected() );
    EXPECT_THAT( log.AllText(), testing::MatchesRegex( "Failed to rollback transaction: .+\\. "
                                                       "Disconnecting connection\\.\n" ) );
    EXPECT_EQ( CountFromOutside( "rows" ), 0 );
    m_connection.Connect( m_strings.dataSource, m_strings.userName, "" );
    Run( m_strings.selectDatabase );
    SQLTransaction again( m_connection );
    again.Commit();
}

TEST_F( SQLTimestampTest, MoveToLastRowDrainsAnExecutedCommandOnly ) {
    SACommand never( &m_connection, "select 1 as v" );
    EXPECT_FALSE( SQLMoveToLastRow( never ) );
    EXPECT_FALSE( never.isExecuted() );

    SACommand command( &m_connection, "select v from generate_series( 1, 3 ) v" );
    command.Execute();
    EXPECT_TRUE( SQLMoveToLastRow( command ) );
    EXPECT_FALSE( command.FetchNext() );
    EXPECT_EQ( command.Field( "v" ).asLong(), 3 );
}

}  // namespace
