// DatabaseConnectionPoolTest.cpp - lending, limits, reuse and the database's own limit, against a
// real PostgreSQL server.

#include "Server/Database/DatabaseConnectionPool.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/SQLQueryRetry.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "TestSupport/CapturedLog.h"

class DatabaseConnectionPoolTest : public DatabaseTest {
protected:
    // What the database leaves to one pool.
    unsigned DatabaseLimit() {
        SAConnection connection;
        connection.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        return static_cast<unsigned>(
            QueryLong( connection,
                       "select current_setting( 'max_connections' )::int"
                       " - current_setting( 'superuser_reserved_connections' )::int" ) -
            DatabaseConnectionPool::ReservedConnections );
    }
};

namespace {

void Disconnect( SQLConnector& connector ) {
    MutexLock const lock = LockMutex( connector.GetMutex() );
    connector.GetConnection( lock ).Disconnect();
}

}  // namespace

TEST_F( DatabaseConnectionPoolTest, LendsUpToItsMaximumAndReusesWhatComesBack ) {
    DatabaseConnectionPool pool( m_clock, m_threads, m_stop, m_strings, m_config, 2 );
    EXPECT_EQ( pool.GetTotalConnectionCount(), 0u );  // nothing connects before the first request
    SQLConnector* first = pool.GetConnectionPtr();
    SQLConnector* second = pool.GetConnectionPtr();
    EXPECT_NE( first, second );
    EXPECT_EQ( pool.GetTotalConnectionCount(), 2u );
    EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 2u );
    EXPECT_THROW(
        {
            try {
                pool.GetConnectionPtr();
            } catch ( MaxDatabaseConnectionsReached const& error ) {
                EXPECT_STREQ( error.what(),
                              "MaxDatabaseConnectionsReached: The maximum number of database "
                              "connections has been reached." );
                throw;
            }
        },
        MaxDatabaseConnectionsReached );
    EXPECT_EQ( pool.GetTotalConnectionCount(), 2u );

    pool.Recycle( first );
    EXPECT_EQ( pool.GetIdleConnectionCount(), 1u );
    EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 1u );
    EXPECT_EQ( pool.GetConnectionPtr(), first );
    EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 2u );
    EXPECT_EQ( pool.GetTotalConnectionCount(), 2u );
    EXPECT_EQ( pool.GetIdleConnectionCount(), 0u );

    // The maximum, not the most connectors ever lent.
    pool.SetMaxConnectionCount( 5 );
    ServerDiagnosticData data;
    pool.GetDiagnostics( data );
    EXPECT_THAT( data.Entries(),
                 testing::ElementsAre( testing::Pair( "ActiveConnections", "2" ),
                                       testing::Pair( "MaxActiveConnectionCount", "5" ),
                                       testing::Pair( "TotalConnections", "2" ) ) );
    pool.Recycle( first );
    pool.Recycle( second );
}

TEST_F( DatabaseConnectionPoolTest, AConnectorThatLostItsConnectionIsDeletedOnReturn ) {
    DatabaseConnectionPool pool( m_clock, m_threads, m_stop, m_strings, m_config, 0 );
    SQLConnector* kept = pool.GetConnectionPtr();
    SQLConnector* lost = pool.GetConnectionPtr();
    Disconnect( *lost );
    CapturedLog log;
    pool.Recycle( lost );
    pool.Recycle( kept );
    EXPECT_EQ( pool.GetTotalConnectionCount(), 1u );
    EXPECT_EQ( pool.GetIdleConnectionCount(), 1u );
    EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 0u );
    auto const statements = log.Statements();
    ASSERT_EQ( statements.size(), 1u );
    EXPECT_EQ( statements[0].text, "Deleting disconnected database connection.\n" );
    EXPECT_EQ( statements[0].level, 40u );
}

TEST_F( DatabaseConnectionPoolTest, AFailedConnectThrowsAndCountsNothing ) {
    m_strings.dataSource = "host=127.0.0.1 port=" + ClosedPort();
    DatabaseConnectionPool pool( m_clock, m_threads, m_stop, m_strings, m_config, 2 );
    CapturedLog log;
    EXPECT_THROW( pool.GetConnectionPtr(), SAException );
    EXPECT_THROW( pool.GetConection(), SAException );
    EXPECT_EQ( pool.GetTotalConnectionCount(), 0u );
    EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 0u );
    EXPECT_EQ( pool.GetIdleConnectionCount(), 0u );
    EXPECT_EQ( pool.GetMaxActiveConnectionCount(), 2u );
    EXPECT_EQ( m_clock.NowMonotonic().Seconds(), 0.0 );  // one attempt, no waits
    EXPECT_TRUE( log.Statements().empty() );
}

TEST_F( DatabaseConnectionPoolTest, HoldersReturnTheirConnectorOnce ) {
    DatabaseConnectionPool pool( m_clock, m_threads, m_stop, m_strings, m_config, 1 );
    SQLConnector* lent = nullptr;
    {
        DatabaseConnectionPool::Connection held = pool.GetConection();
        lent = held.Get();
        EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 1u );
    }
    EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 0u );
    EXPECT_EQ( pool.GetIdleConnectionCount(), 1u );

    DatabaseConnectionPool::Connection held = pool.GetConection();
    EXPECT_EQ( held.Get(), lent );
    DatabaseConnectionPool::Dispose( held );  // early, and the holder lets go of it
    EXPECT_EQ( held.Get(), nullptr );
    EXPECT_EQ( pool.GetIdleConnectionCount(), 1u );
    EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 0u );

    // Holders without a connector or without a pool do nothing.
    DatabaseConnectionPool::Connection empty(
        nullptr, DatabaseConnectionPool::DatabaseConnectionDisposer( &pool ) );
    DatabaseConnectionPool::Dispose( empty );
    SQLConnector* borrowed = pool.GetConnectionPtr();
    {
        DatabaseConnectionPool::Connection orphan(
            borrowed, DatabaseConnectionPool::DatabaseConnectionDisposer() );
        DatabaseConnectionPool::Dispose( orphan );
    }
    EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 1u );
    pool.Recycle( borrowed );
    EXPECT_EQ( pool.GetIdleConnectionCount(), 1u );
    EXPECT_EQ( pool.GetTotalConnectionCount(), 1u );
}

TEST_F( DatabaseConnectionPoolTest, TheMaximumIsClampedToWhatTheDatabaseAcceptsAtTheFirstConnect ) {
    unsigned const limit = DatabaseLimit();

    struct {
        unsigned configured;
        unsigned after;
        bool logged;
    } const cases[] = {
        { 16384, limit, true },
        { 0, limit, true },  // no limit of its own
        { 3, 3, false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.configured );
        DatabaseConnectionPool pool( m_clock, m_threads, m_stop, m_strings, m_config,
                                     c.configured );
        EXPECT_EQ( pool.GetMaxActiveConnectionCount(), c.configured );  // read at connect
        CapturedLog log;
        SQLConnector* connector = pool.GetConnectionPtr();
        EXPECT_EQ( pool.GetMaxActiveConnectionCount(), c.after );
        EXPECT_EQ( log.Contains( "is lowered to " + std::to_string( limit ) ), c.logged )
            << log.AllText();
        pool.Recycle( connector );
        pool.SetMaxConnectionCount( limit + 1 );
        EXPECT_EQ( pool.GetMaxActiveConnectionCount(), limit );
        pool.SetMaxConnectionCount( 2 );
        EXPECT_EQ( pool.GetMaxActiveConnectionCount(), 2u );
    }
}

TEST_F( DatabaseConnectionPoolTest, ThreadsLendingAtOnceLeaveTheCountsBalanced ) {
    DatabaseConnectionPool pool( m_clock, m_threads, m_stop, m_strings, m_config, 0 );
    std::vector<std::thread> threads;
    std::atomic<int> failures( 0 );
    for ( int t = 0; t < 4; ++t ) {
        threads.emplace_back( [&] {
            for ( int i = 0; i < 25; ++i ) {
                try {
                    DatabaseConnectionPool::Connection held = pool.GetConection();
                    SQLQueryRetry::Execute<long>( *held, []( SAConnection& connection ) {
                        return QueryLong( connection, "select 1" );
                    } );
                } catch ( ... ) {
                    ++failures;
                }
            }
        } );
    }
    for ( auto& thread : threads ) {
        thread.join();
    }
    EXPECT_EQ( failures.load(), 0 );
    EXPECT_EQ( pool.GetCurrentActiveConnectionCount(), 0u );
    EXPECT_GE( pool.GetTotalConnectionCount(), 1u );
    EXPECT_EQ( pool.GetIdleConnectionCount(), pool.GetTotalConnectionCount() );
}
