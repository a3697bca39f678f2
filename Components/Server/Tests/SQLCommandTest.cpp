// SQLCommandTest.cpp - commands of the server against a real PostgreSQL server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "TestSupport/PostgresCluster.h"

class SQLCommandTest : public testing::Test {
protected:
    SQLCommandTest() {
        PostgresCluster& cluster = PostgresCluster::Shared();
        m_connection.Connect( cluster.ConnectionString( cluster.FreshDatabase(
                                  "CREATE TABLE items ( id int, name text, seen timestamp );" ) ),
                              "", "", SAClientPostgreSQL );
    }

    SAConnection m_connection;
};

TEST_F( SQLCommandTest, BindsAndReadsTextsNumbersTimesAndNulls ) {
    // 2024-02-29 12:34:56 UTC.
    AbsoluteTime const seen( 1709210096.0 - 978307200.0 );
    SQLCommand insert( m_connection,
                       KorvelDatabaseQuery().All(
                           "insert into items ( id, name, seen ) values ( :id, :name, :seen )", 0 ) );
    insert.SetParam( "id", 4000000000u / 2 );
    insert.SetParam( "name", std::string( "Grüße" ) );
    insert.SetParam( "seen", seen );
    insert.Execute();
    SQLCommand nulls( m_connection,
                      KorvelDatabaseQuery().Postgres( "insert into items ( id ) values ( NULL )" ) );
    nulls.Execute();

    SQLCommand select( m_connection, KorvelDatabaseQuery().Postgres(
                                         "select id, name, seen, to_char( seen, 'HH24:MI:SS' ) as "
                                         "clock from items order by id nulls last" ) );
    select.Execute();
    ASSERT_TRUE( select.FetchNext() );
    EXPECT_EQ( select.GetNumeric( "id" ), 2000000000u );
    EXPECT_EQ( select.GetString( "name" ), "Grüße" );
    EXPECT_EQ( select.GetString( "clock" ), "12:34:56" );  // bound as UTC calendar time
    EXPECT_EQ( select.GetAbsoluteTime( "seen" ).Seconds(), seen.Seconds() );
    EXPECT_EQ( select.GetAbsoluteTimeOr( "seen", AbsoluteTime( 1 ) ).Seconds(), seen.Seconds() );
    ASSERT_TRUE( select.FetchNext() );
    EXPECT_EQ( select.GetNumericOr( "id", 7 ), 7u );
    EXPECT_EQ( select.GetStringOr( "name", "none" ), "none" );
    EXPECT_EQ( select.GetAbsoluteTimeOr( "seen", AbsoluteTime( 1 ) ).Seconds(), 1.0 );
    EXPECT_FALSE( select.FetchNext() );
}

TEST_F( SQLCommandTest, LayerErrorsBecomeSQLExceptionsAndAMissingFormIsReportedAsSuch ) {
    SQLCommand missing( m_connection, KorvelDatabaseQuery().Postgres( "select * from nowhere" ) );
    try {
        missing.Execute();
        ADD_FAILURE() << "no error";
    } catch ( SQLException const& error ) {
        EXPECT_THAT( error.what(), testing::StartsWith( "SQLException: SQL Exception ERROR 42P01: " ) );
        EXPECT_THAT( error.what(), testing::HasSubstr( "\"nowhere\"" ) );
    }
    EXPECT_THROW( missing.Field( "x" ), SQLException );
    EXPECT_THROW( SQLCommand( m_connection, KorvelDatabaseQuery().SQLServer( "select 1" ) ),
                  QueryForDatabaseEngineNotFound );
}
