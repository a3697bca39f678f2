// SQLQueryRetryTest.cpp - running work once more after a database error, in a transaction where
// it writes, against a real PostgreSQL server.

#include "Server/Database/SQLQueryRetry.h"

#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SQLAccess/SAException.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "TestSupport/CapturedLog.h"

using SQLQueryRetry::Runs;

class SQLQueryRetryTest : public DatabaseTest {
protected:
    SQLQueryRetryTest() : DatabaseTest( "CREATE TABLE samples ( id serial, label text );" ) {}
};

namespace {

enum class Outcome { Value, DatabaseError, CommandError, OtherError };

char const DIVISION[] = "ERROR 22012: division by zero";
char const MISSING[] = "ERROR 42P01: relation \"missing\" does not exist";

// A database error with a text of its own for each run: the first divides by zero, the second
// reads a missing table. A command error is the same through SQLCommand.
void Fail( SAConnection& connection, Outcome outcome, int run ) {
    std::string const statement = run == 1 ? "select 1/0" : "select * from missing";
    switch ( outcome ) {
    case Outcome::Value:
        return;
    case Outcome::DatabaseError:
        SACommand( &connection, statement ).Execute();
        break;
    case Outcome::CommandError:
        SQLCommand( connection, KorvelDatabaseQuery().Postgres( statement ) ).Execute();
        break;
    case Outcome::OtherError:
        throw std::runtime_error( "not the database" );
    }
}

}  // namespace

TEST_F( SQLQueryRetryTest, RetriesOnceAfterADatabaseErrorOnAReopenedConnection ) {
    using O = Outcome;

    struct {
        bool locked;  // the inline retry of handlers that hold the lock
        std::vector<Outcome> runs;
        unsigned result;  // the run that returned, else 0
        char const* thrown;
        std::vector<std::string> logged;
    } const cases[] = {
        { false, { O::Value }, 1, nullptr, {} },
        { false,
          { O::DatabaseError, O::Value },
          2,
          nullptr,
          { "SQL Exception: " + std::string( DIVISION ) } },
        { false,
          { O::CommandError, O::Value },
          2,
          nullptr,
          { "SQLException: SQL Exception " + std::string( DIVISION ) } },
        { false,
          { O::DatabaseError, O::DatabaseError },
          0,
          "SQLException: SQL Exception ERROR 42P01",
          { "SQL Exception: " + std::string( DIVISION ),
            "SQL Exception: " + std::string( MISSING ) } },
        { false,
          { O::DatabaseError, O::CommandError },
          0,
          "SQLException: SQL Exception ERROR 42P01",
          { "SQL Exception: " + std::string( DIVISION ),
            "SQLException: SQL Exception " + std::string( MISSING ) } },
        { false, { O::OtherError }, 0, "not the database", {} },
        { false,
          { O::DatabaseError, O::OtherError },
          0,
          "not the database",
          { "SQL Exception: " + std::string( DIVISION ) } },
        { true, { O::Value }, 1, nullptr, {} },
        { true,
          { O::DatabaseError, O::Value },
          2,
          nullptr,
          { "SQL Exception: " + std::string( DIVISION ) } },
        // The second error leaves as it is.
        { true,
          { O::DatabaseError, O::DatabaseError },
          0,
          MISSING,
          { "SQL Exception: " + std::string( DIVISION ),
            "SQL Exception: " + std::string( MISSING ) } },
        // Errors of SQLCommand are not retried inline.
        { true, { O::CommandError }, 0, "SQLException: SQL Exception ERROR 22012", {} },
    };

    SQLConnector connector( m_clock, m_threads, m_strings, m_stop, m_config, 1 );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::Message() << c.locked << " " << c.runs.size() << " " << c.result
                                         << " " << ( c.thrown != nullptr ? c.thrown : "" ) );
        std::vector<long> pids;
        SQLQueryRetry::SQLFunc<unsigned>::type const work = [&]( SAConnection& connection ) {
            pids.push_back( BackendPid( connection ) );
            int const run = static_cast<int>( pids.size() );
            Fail( connection, c.runs.at( run - 1 ), run );
            return static_cast<unsigned>( run );
        };
        CapturedLog log;
        std::string thrown;
        unsigned result = 0;
        try {
            if ( c.locked ) {
                MutexLock const lock = LockMutex( connector.GetMutex() );
                result = SQLQueryRetry::ExecuteLocked<unsigned>( connector, lock, work );
            } else {
                result = SQLQueryRetry::Execute<unsigned>( connector, work );
            }
        } catch ( SAException const& error ) {
            thrown = error.ErrText();
        } catch ( std::exception const& error ) {
            thrown = error.what();
        }
        EXPECT_EQ( result, c.result );
        if ( c.thrown != nullptr ) {
            EXPECT_THAT( thrown, testing::StartsWith( c.thrown ) );
        } else {
            EXPECT_EQ( thrown, "" );
        }
        EXPECT_EQ( pids.size(), c.runs.size() );
        if ( pids.size() == 2 ) {
            EXPECT_NE( pids[0], pids[1] );  // reconnected in between
        }
        std::vector<std::string> logged;
        for ( auto const& statement : log.Statements() ) {
            EXPECT_EQ( statement.level, 0u );
            logged.push_back( statement.text.substr( 0, statement.text.size() - 1 ) );
        }
        EXPECT_EQ( logged, c.logged );
        // The lock was released on every path.
        EXPECT_TRUE( connector.IsConnected( LockMutex( connector.GetMutex() ) ) );
    }
}

TEST_F( SQLQueryRetryTest, AConnectorNeverConnectedIsConnectedByTheFirstRun ) {
    SQLConnector connector( m_clock, m_threads, m_strings, m_stop, m_config, 0 );
    CapturedLog log;
    EXPECT_TRUE( SQLQueryRetry::Execute<bool>(
        connector, []( SAConnection& connection ) { return BackendPid( connection ) > 0; } ) );
    EXPECT_TRUE( log.Statements().empty() );

    // A connect that fails is the first run's failure; the reconnect's failure leaves as it is.
    m_strings.dataSource = "host=127.0.0.1 port=" + ClosedPort();
    SQLConnector unreachable( m_clock, m_threads, m_strings, m_stop, m_config, 0 );
    int runs = 0;
    EXPECT_THROW( SQLQueryRetry::Execute<void>( unreachable, [&]( SAConnection& ) { ++runs; } ),
                  SAException );
    EXPECT_EQ( runs, 0 );
    ASSERT_EQ( log.Statements().size(), 1u );
    EXPECT_THAT( log.Statements()[0].text,
                 testing::StartsWith( "SQL Exception: Cannot connect to the database" ) );
    EXPECT_EQ( m_clock.NowMonotonic().Seconds(), 0.0 );
}

TEST_F( SQLQueryRetryTest, ADroppedIdleConnectionIsReopened ) {
    SQLConnector connector( m_clock, m_threads, m_strings, m_stop, m_config, 1 );
    auto const pid = []( SAConnection& connection ) { return BackendPid( connection ); };
    long const before = SQLQueryRetry::Execute<long>( connector, pid );
    TerminateBackend( m_strings, before );
    long const after = SQLQueryRetry::Execute<long>( connector, pid );
    EXPECT_NE( after, before );
    EXPECT_GT( after, 0 );
}

// Work that wrote a row and then failed, by a statement's error or because its connection was
// ended from outside, writes its row once more on the second run: only a transaction around each
// run keeps the first run's row from staying.
TEST_F( SQLQueryRetryTest, WorkThatWritesLeavesNothingOfAFailedRunInATransaction ) {
    struct {
        Runs runs;
        bool dropped;
        long rows;
    } const cases[] = {
        { Runs::Plain, false, 2 },
        { Runs::InTransaction, false, 1 },
        { Runs::Plain, true, 2 },
        { Runs::InTransaction, true, 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::Message() << ( c.runs == Runs::Plain ? "plain" : "transaction" )
                                         << ( c.dropped ? " dropped" : " error" ) );
        SQLConnector connector( m_clock, m_threads, m_strings, m_stop, m_config, 1 );
        {
            MutexLock const lock = LockMutex( connector.GetMutex() );
            SACommand( &connector.GetConnection( lock ), "truncate samples" ).Execute();
        }
        int run = 0;
        CapturedLog log;
        SQLQueryRetry::Execute<void>(
            connector,
            [&]( SAConnection& connection ) {
                SACommand insert( &connection, "insert into samples ( label ) values ( :label )" );
                insert.Param( "label" ).setAsString() = "run " + std::to_string( ++run );
                insert.Execute();
                if ( run == 1 ) {
                    if ( c.dropped ) {
                        TerminateBackend( m_strings, BackendPid( connection ) );
                    }
                    SACommand( &connection, "select 1/0" ).Execute();
                }
            },
            c.runs );
        EXPECT_EQ( run, 2 );
        EXPECT_EQ( log.Statements().size(), 1u );
        EXPECT_EQ( CountFromOutside( "samples" ), c.rows );

        // Auto-commit is back on: a plain write is seen from outside at once.
        SQLQueryRetry::Execute<void>( connector, []( SAConnection& connection ) {
            EXPECT_EQ( connection.AutoCommit(), SAAutoCommit::On );
            SACommand( &connection, "insert into samples ( label ) values ( 'after' )" ).Execute();
        } );
        EXPECT_EQ( CountFromOutside( "samples" ), c.rows + 1 );
    }
}
