// SQLConnectorTest.cpp - connecting, retrying and reconnecting against a real PostgreSQL server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/SQLConnector.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/PostgresCluster.h"

namespace {

// Stopped from the given check on.
class StopAfterChecks : public StopInterface {
public:
    explicit StopAfterChecks( int checks ) : m_checks( checks ) {}

    bool IsStopped() const override { return --m_checks < 0; }

private:
    mutable int m_checks;
};

}  // namespace

class SQLConnectorTest : public testing::Test {
protected:
    SQLConnectorTest() {
        PostgresCluster& cluster = PostgresCluster::Shared();
        m_strings.engine = KorvelDatabaseEngines::PostgresEngine;
        m_strings.dataSource =
            cluster.ConnectionString( cluster.FreshDatabase( "CREATE SCHEMA korvel;" ) );
        m_strings.userName = "korvel";
        m_strings.selectDatabase = "set search_path to 'korvel','korvel_extensions';";
    }

    SimulatedClock m_clock;
    Posix::ThreadModel m_threads;
    ManualStopInterface m_stop;
    SQLConnectConfig m_config;
    SQLConnectionStrings m_strings;
};

TEST_F( SQLConnectorTest, ConnectsSelectsTheSchemaAndReconnectsALostConnection ) {
    SQLConnector connector( m_clock, m_threads, m_strings, m_stop, m_config, 1 );
    MutexLock const lock = LockMutex( connector.GetMutex() );
    EXPECT_TRUE( connector.IsConnected( lock ) );
    EXPECT_EQ( connector.GetClientTypeString( lock ), "PostgreSQL" );
    EXPECT_THAT( connector.GetServerVersionString( lock ), testing::StartsWith( "PostgreSQL 15." ) );
    SAConnection& connection = connector.GetConnection( lock );
    EXPECT_EQ( connection.Option( "PreFetchRows" ), "1000" );
    SACommand path( &connection, "select current_schema() as name" );
    path.Execute();
    ASSERT_TRUE( path.FetchNext() );
    EXPECT_EQ( path.Field( "name" ).asString(), "korvel" );

    SACommand terminate( &connection, "select pg_terminate_backend( pg_backend_pid() )" );
    EXPECT_THROW( terminate.Execute(), SAException );
    EXPECT_FALSE( connection.isAlive() );
    EXPECT_TRUE( connector.GetConnection( lock ).isAlive() );
    path.Execute();
    ASSERT_TRUE( path.FetchNext() );
    EXPECT_EQ( path.Field( "name" ).asString(), "korvel" );  // selected again
}

TEST_F( SQLConnectorTest, AGivenPreFetchOptionIsKeptAcrossReconnects ) {
    SQLConnector connector( m_clock, m_threads, m_strings, m_stop, m_config,
                            { { "PreFetchRows", "5" } }, 1 );
    MutexLock const lock = LockMutex( connector.GetMutex() );
    EXPECT_TRUE( connector.Reconnect( lock ) );
    EXPECT_EQ( connector.GetConnection( lock ).Option( "PreFetchRows" ), "5" );
}

TEST_F( SQLConnectorTest, EmptyConnectionStringsMakeNoAttempt ) {
    SQLConnectionStrings const empty;
    CapturedLog log;
    SQLConnector connector( m_clock, m_threads, empty, m_stop, m_config, 3 );
    MutexLock const lock = LockMutex( connector.GetMutex() );
    EXPECT_FALSE( connector.IsConnected( lock ) );
    EXPECT_EQ( connector.GetClientTypeString( lock ), "Not Connected" );
    EXPECT_EQ( connector.GetServerVersionString( lock ), "Not Connected" );
    EXPECT_TRUE( log.Statements().empty() );
    EXPECT_EQ( m_clock.NowMonotonic().Seconds(), 0.0 );
}

TEST_F( SQLConnectorTest, FailedAttemptsAreLoggedAndRetriedAfterTenSecondsUntilTheLast ) {
    m_strings.dataSource = "host=127.0.0.1 port=" + ClosedPort();
    {
        CapturedLog log;
        EXPECT_THROW( SQLConnector( m_clock, m_threads, m_strings, m_stop, m_config, 1 ),
                      SAException );
        EXPECT_TRUE( log.Statements().empty() );
    }
    CapturedLog log;
    EXPECT_THROW( SQLConnector( m_clock, m_threads, m_strings, m_stop, m_config, 2 ), SAException );
    EXPECT_EQ( m_clock.NowMonotonic().Seconds(), 10.0 );
    auto const statements = log.Statements();
    ASSERT_EQ( statements.size(), 3u );
    EXPECT_THAT( statements[0].text, testing::StartsWith( "SQL Exception: Cannot connect" ) );
    EXPECT_EQ( statements[1].text, "Failed to connect to database...\n" );
    EXPECT_EQ( statements[2].text, "Trying to connect to the database again in 10 seconds.\n" );

    // A stop seen during the waits ends the retries without an error.
    StopAfterChecks stop( 4 );
    SQLConnector stopped( m_clock, m_threads, m_strings, stop, m_config, 4294967295u );
    EXPECT_FALSE( stopped.IsConnected( LockMutex( stopped.GetMutex() ) ) );
    EXPECT_EQ( m_clock.NowMonotonic().Seconds(), 13.0 );
}

TEST_F( SQLConnectorTest, ASelectionThatFailsCountsAsAFailedConnect ) {
    m_strings.selectDatabase = "set search_path to";
    EXPECT_THROW( SQLConnector( m_clock, m_threads, m_strings, m_stop, m_config, 1 ), SAException );
    CapturedLog log;
    StopAfterChecks stop( 2 );
    SQLConnector connector( m_clock, m_threads, m_strings, stop, m_config, 2 );
    EXPECT_TRUE( log.Contains( "Failed to use database 'set search_path to'" ) );
}

TEST( SQLConnectConfigTest, ReadsDriversAndClampsThePrefetchRows ) {
    MockAppConfig config;
    SQLConnectConfig const defaults( config );
    EXPECT_EQ( defaults.driverLibraries, "sqlncli11.dll;sqlncli10.dll;sqlncli.dll;sqlsrv32.dll" );
    EXPECT_EQ( defaults.preFetchRows, "1000" );
    config.SetString( "SQLDrivers", "a.dll" );
    struct {
        unsigned set;
        char const* read;
    } const cases[] = { { 0, "1" }, { 20000, "10000" }, { 250, "250" } };
    for ( auto const& c : cases ) {
        config.SetNumeric( "SQLPreFetchRows", c.set );
        SQLConnectConfig const read( config );
        EXPECT_EQ( read.driverLibraries, "a.dll" );
        EXPECT_EQ( read.preFetchRows, c.read ) << c.set;
    }
}
