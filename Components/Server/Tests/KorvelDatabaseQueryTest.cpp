// KorvelDatabaseQueryTest.cpp - engine names, the per-engine text forms and command log lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SQLAccess/SACommand.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/PostgresCluster.h"

using namespace KorvelDatabaseEngines;

TEST( KorvelDatabaseEnginesTest, NamesAndClientKindsMapBothWays ) {
    struct {
        SupportedEngine engine;
        char const* name;
        eSAClient client;
    } const cases[] = {
        { SQLServerEngine, "sqlserver", SAClientSQLServer },
        { PostgresEngine, "postgres", SAClientPostgreSQL },
        { SQLiteEngine, "sqlite", SAClientSQLite },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( GetEngineName( c.engine ), c.name );
        EXPECT_EQ( GetEngineType( std::string( c.name ) ), c.engine );
        EXPECT_EQ( GetClientEngineType( c.engine ), c.client );
        EXPECT_EQ( GetEngineType( c.client ), c.engine );
        EXPECT_NO_THROW( VerifyEngine( c.engine ) );
    }
    EXPECT_EQ( GetEngineType( std::string( "Postgres" ) ), NoEngine );
    EXPECT_EQ( GetEngineName( static_cast<SupportedEngine>( 4 ) ), "Invalid database engine." );
    for ( int client : { 0, 1, 2, 4, 9, 12, 13 } ) {
        EXPECT_EQ( GetEngineType( static_cast<eSAClient>( client ) ), NoEngine ) << client;
    }
    for ( SupportedEngine engine : { NoEngine, static_cast<SupportedEngine>( 7 ) } ) {
        try {
            VerifyEngine( engine );
            ADD_FAILURE() << "verified " << engine;
        } catch ( KorvelDatabaseEngineNotSupported const& error ) {
            EXPECT_STREQ( error.what(),
                          "KorvelDatabaseEngineNotSupported: The requested database engine is not "
                          "supported. Invalid database engine." );
        }
        EXPECT_THROW( GetClientEngineType( engine ), KorvelDatabaseEngineNotSupported );
    }
}

TEST( KorvelDatabaseQueryTest, BuildersGiveBothTextForms ) {
    struct {
        char const* what;
        KorvelDatabaseQuery query;
        char const* sqlServer;
        char const* postgres;
    } const cases[] = {
        { "All without rewrite", KorvelDatabaseQuery().All( "select isnull(a, 0)", 0 ),
          "select isnull(a, 0)", "select isnull(a, 0)" },
        // Only the exact lower-case word directly before its parenthesis is rewritten.
        { "All with rewrite",
          KorvelDatabaseQuery().All( "isnull(isnull(a,b),c) ISNULL(d) isnull (e)", 1 ),
          "isnull(isnull(a,b),c) ISNULL(d) isnull (e)",
          "coalesce(coalesce(a,b),c) ISNULL(d) isnull (e)" },
        { "insert", KorvelDatabaseQuery().AllInsertAndReturn( "insert into t (a)", "values (1)", "id" ),
          "insert into t (a) output inserted.id values (1)",
          "insert into t (a) values (1) returning id;" },
        { "block", KorvelDatabaseQuery().AllBlock( "x;\n" ), "BEGIN\nx;\nEND\n",
          "DO $$\nBEGIN\nx;\nEND;\n$$ LANGUAGE plpgsql;\n" },
        { "block with declarations",
          KorvelDatabaseQuery().SQLServerBlock( "x;\n" ).PostgresBlock( "x;\n", "n integer;" ),
          "BEGIN\nx;\nEND\n",
          "DO $$\nDECLARE\nn integer;\nBEGIN\nx;\nEND;\n$$ LANGUAGE plpgsql;\n" },
        { "procedure", KorvelDatabaseQuery().Procedure( "p", ":a, :b" ), "exec p :a, :b",
          "SELECT * FROM p( :a, :b )" },
        { "procedure without arguments", KorvelDatabaseQuery().Procedure( "p", "" ), "exec p ",
          "SELECT * FROM p(  )" },
        { "today", KorvelDatabaseQuery().DateDiff( 0 ), "( dateadd( day, 0, getutcdate() ) )",
          "( getutcdate() + INTERVAL '0 day' )" },
        { "past", KorvelDatabaseQuery().DateDiff( -7 ), "( dateadd( day, -7, getutcdate() ) )",
          "( getutcdate() - INTERVAL '7 day' )" },
        { "earliest", KorvelDatabaseQuery().DateDiff( -2147483647 - 1 ),
          "( dateadd( day, -2147483648, getutcdate() ) )",
          "( getutcdate() - INTERVAL '2147483648 day' )" },
        { "replaced", KorvelDatabaseQuery().SQLServer( "one" ).SQLServer( "two" ).Postgres( "pg" ),
          "two", "pg" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( c.query.Get( SQLServerEngine ), c.sqlServer );
        EXPECT_EQ( c.query.Get( PostgresEngine ), c.postgres );
    }
    try {
        KorvelDatabaseQuery().SQLServer( "x" ).Get( PostgresEngine );
        ADD_FAILURE() << "no error";
    } catch ( QueryForDatabaseEngineNotFound const& error ) {
        EXPECT_THAT( error.what(), testing::StartsWith( "QueryForDatabaseEngineNotFound: " ) );
        EXPECT_THAT( error.what(), testing::EndsWith( " postgres" ) );
    }
    EXPECT_EQ( Join( std::vector<std::string>{}, ", " ), "" );
    EXPECT_EQ( Join( std::vector<std::string>{ "a" }, ", " ), "a" );
    EXPECT_EQ( Join( std::vector<std::string>{ "a", "b", "c" }, ", " ), "a, b, c" );
}

TEST( KorvelDatabaseQueryTest, RunsOnTheConnectionsEngineAndLogsParametersEscaped ) {
    PostgresCluster& cluster = PostgresCluster::Shared();
    SAConnection connection;
    EXPECT_THROW( KorvelDatabaseQuery().Postgres( "select 1" ).Get( connection ),
                  QueryForDatabaseEngineNotFound );  // a connection never opened has no engine
    connection.Connect( cluster.ConnectionString( cluster.FreshDatabase() ), "", "",
                        SAClientPostgreSQL );
    KorvelDatabaseQuery query;
    query.SQLServer( "select :a as a, :b as b, 'mssql' as engine" )
        .Postgres( "select :a::bigint as a, :b as b, 'postgres' as engine" );
    SACommand command( &connection, query.Get( connection ) );
    command.Param( "a" ).setAsULong() = 5;
    KorvelDatabaseQuery::BindLongTextColumn( connection, command.Param( "b" ),
                                             std::string( "x'\n\\\x1b[2J\0cut", 12 ) );

    CapturedLog log;
    KorvelDatabaseQuery::LogAndExecute( command, " [test]" );
    ASSERT_TRUE( command.FetchNext() );
    EXPECT_EQ( command.Field( "engine" ).asString(), "postgres" );
    EXPECT_EQ( command.Field( "b" ).asString(), "x'\n\\\x1b[2J" );
    auto const statements = log.Statements();
    ASSERT_EQ( statements.size(), 1u );
    EXPECT_EQ( statements[0].level, 60u );
    EXPECT_EQ( statements[0].name, LogName::Sql );
    EXPECT_THAT( statements[0].text,
                 testing::StartsWith( "SQL: select :a::bigint as a, :b as b, 'postgres' as engine\n"
                                      "( :1 = '5' :2 = 'x\\'\\n\\\\\\x1b[2J' ) [test]" ) );

    SACommand plain( &connection, "select 1" );
    EXPECT_EQ( KorvelDatabaseQuery::SACommandToLogString( plain ), "select 1" );
}
