// SACommandTest.cpp - connections and commands against a real PostgreSQL server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "SQLAccess/SAException.h"
#include "TestSupport/PostgresCluster.h"

namespace {

char const SCHEMA[] = R"(
CREATE TABLE samples ( id serial PRIMARY KEY, hash int, big bigint, small smallint, label text,
                       ratio double precision, flag boolean, stamp timestamp, blob bytea );
CREATE FUNCTION add_pair( a int, b bigint ) RETURNS TABLE ( total bigint, label text )
    AS $$ SELECT a + b, 'sum' $$ LANGUAGE sql;
)";

}  // namespace

class SACommandTest : public testing::Test {
protected:
    SACommandTest() {
        m_database = PostgresCluster::Shared().FreshDatabase( SCHEMA );
        Connect( m_connection );
    }

    void Connect( SAConnection& connection ) {
        connection.Connect( PostgresCluster::Shared().ConnectionString( m_database ), "", "",
                            SAClientPostgreSQL );
    }

    long Count( SAConnection& connection, std::string const& table ) {
        SACommand count( &connection, "select count(*) as n from " + table );
        count.Execute();
        EXPECT_TRUE( count.FetchNext() );
        return count.Field( "n" ).asLong();
    }

    std::string m_database;
    SAConnection m_connection;
};

namespace {

// A server error as the layer reports it.
SAException ErrorOf( SACommand& command ) {
    try {
        command.Execute();
    } catch ( SAException const& error ) {
        return error;
    }
    ADD_FAILURE() << "no error from " << command.CommandText();
    return SAException( "" );
}

}  // namespace

TEST_F( SACommandTest, ValuesRoundTripWithTheirTypes ) {
    SACommand insert( &m_connection,
                      "insert into samples ( hash, big, small, label, ratio, flag, stamp, blob ) "
                      "values ( :hash, :big, :small, :label, :ratio, :flag, :stamp, :blob )" );
    insert.Param( "hash" ).setAsLong() = -1894532123L;
    insert.Param( "big" ).setAsULong() = 4000000000UL;
    insert.Param( "small" ).setAsShort() = -7;
    insert.Param( "label" ).setAsString() = "Grüße, 'quoted' :colon; \\back";
    insert.Param( "ratio" ).setAsDouble() = 0.1;
    insert.Param( "flag" ).setAsBool() = true;
    insert.Param( "stamp" ).setAsDateTime() = SADateTime( 2031, 12, 31, 23, 59, 58, 123456000 );
    insert.Param( "blob" ).setAsBytes() = std::string( "\0\xff\\x'", 5 );
    insert.Execute();
    EXPECT_EQ( insert.RowsAffected(), 1 );
    insert.Execute();  // again with every value NULL
    for ( int i = 1; i <= insert.ParamCount(); ++i ) {
        insert.Param( i ).setAsNull();
    }
    insert.Execute();

    SACommand select( &m_connection, "select * from samples order by id" );
    select.Execute();
    ASSERT_TRUE( select.isResultSet() );
    ASSERT_TRUE( select.FetchNext() );
    EXPECT_EQ( select.Field( "hash" ).asLong(), -1894532123L );
    EXPECT_EQ( select.Field( "hash" ).asULong() & 0xffffffffUL, 2400435173UL );
    EXPECT_EQ( select.Field( "big" ).asULong(), 4000000000UL );
    EXPECT_EQ( select.Field( "small" ).asShort(), -7 );
    EXPECT_EQ( select.Field( "label" ).asString(), "Grüße, 'quoted' :colon; \\back" );
    EXPECT_EQ( select.Field( "ratio" ).asDouble(), 0.1 );
    EXPECT_TRUE( select.Field( "flag" ).asBool() );
    EXPECT_EQ( select.Field( "stamp" ).asDateTime(),
               SADateTime( 2031, 12, 31, 23, 59, 58, 123456000 ) );
    EXPECT_EQ( select.Field( "blob" ).asBytes(), std::string( "\0\xff\\x'", 5 ) );
    EXPECT_FALSE( select.Field( "LABEL" ).isNull() );  // names match regardless of case

    ASSERT_TRUE( select.FetchNext() );  // the second row repeats the first
    ASSERT_TRUE( select.FetchNext() );
    for ( int i = 2; i <= select.FieldCount(); ++i ) {
        SCOPED_TRACE( select.Field( i ).Name() );
        EXPECT_TRUE( select.Field( i ).isNull() );
    }
    EXPECT_EQ( select.Field( "hash" ).asLong(), 0 );
    EXPECT_EQ( select.Field( "label" ).asString(), "" );
    EXPECT_FALSE( select.FetchNext() );
    EXPECT_THROW( select.Field( "nothing" ), SAException );
}

TEST_F( SACommandTest, IntegersBindAsInt4OrInt8AndOtherValuesUntyped ) {
    SACommand types( &m_connection,
                     "select pg_typeof( :hash )::text as hash, pg_typeof( :wide )::text as wide, "
                     "pg_typeof( :unsigned )::text as unsigned, :text::int + 1 as inferred" );
    types.Param( "hash" ).setAsLong() = -5;
    types.Param( "wide" ).setAsLong() = 5000000000L;
    types.Param( "unsigned" ).setAsULong() = 5;
    types.Param( "text" ).setAsString() = "41";
    types.Execute();
    ASSERT_TRUE( types.FetchNext() );
    EXPECT_EQ( types.Field( "hash" ).asString(), "integer" );
    EXPECT_EQ( types.Field( "wide" ).asString(), "bigint" );
    EXPECT_EQ( types.Field( "unsigned" ).asString(), "bigint" );
    EXPECT_EQ( types.Field( "inferred" ).asLong(), 42 );
}

TEST_F( SACommandTest, ATextWithoutParametersMayHoldSeveralStatements ) {
    SACommand several( &m_connection,
                       "create table extra ( a int ); insert into extra values ( 1 ), ( 2 ); "
                       "select count(*) as n, ':not_a_parameter' as text from extra;" );
    EXPECT_EQ( several.ParamCount(), 0 );
    several.Execute();
    ASSERT_TRUE( several.FetchNext() );
    EXPECT_EQ( several.Field( "n" ).asLong(), 2 );
    EXPECT_EQ( several.Field( "text" ).asString(), ":not_a_parameter" );
}

TEST_F( SACommandTest, ABareProcedureNameCallsTheFunctionWithItsParametersInOrder ) {
    SACommand call( &m_connection, "add_pair" );
    call.Param( "a" ).setAsULong() = 40;  // untyped, so the function's int applies
    call.Param( "b" ).setAsLong() = 5000000000L;
    EXPECT_EQ( call.SentText(), "SELECT * FROM add_pair( $1, $2 )" );
    call.Execute();
    ASSERT_TRUE( call.FetchNext() );
    EXPECT_EQ( call.Field( "total" ).asLong(), 5000000040L );
    EXPECT_EQ( call.Field( "label" ).asString(), "sum" );

    // A statement word alone is no procedure, and a statement has no parameters beyond its text.
    SACommand commit( &m_connection, "COMMIT" );
    EXPECT_EQ( commit.SentText(), "COMMIT" );
    EXPECT_THROW( commit.Param( "x" ), SAException );
}

TEST_F( SACommandTest, ServerErrorsCarryTheirSQLStateAndText ) {
    struct {
        char const* text;
        char const* state;
        char const* fragment;
    } const cases[] = {
        { "select * from missing_table", "42P01", "\"missing_table\" does not exist" },
        { "selec 1", "42601", "syntax error" },
        { "insert into samples ( id ) values ( 1 ), ( 1 )", "23505", "duplicate key" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        SACommand command( &m_connection, c.text );
        SAException const error = ErrorOf( command );
        EXPECT_EQ( error.SQLState(), c.state );
        EXPECT_NE( SQLErrorMessage( error ).find( c.fragment ), std::string::npos )
            << SQLErrorMessage( error );
    }
    // A value the server quotes in its text cannot break the text into lines.
    SACommand duplicate( &m_connection,
                         "create unique index on samples ( label ); insert into samples ( label ) "
                         "values ( E'a\nforged' ), ( E'a\nforged' )" );
    SAException const error = ErrorOf( duplicate );
    EXPECT_EQ( error.SQLState(), "23505" );
    EXPECT_EQ( error.ErrText().find( '\n' ), std::string::npos ) << error.ErrText();
    EXPECT_NE( error.ErrText().find( "a\\x0aforged" ), std::string::npos ) << error.ErrText();
    // The connection stays usable after errors.
    EXPECT_EQ( Count( m_connection, "samples" ), 0 );
}

TEST_F( SACommandTest, WithoutAutoCommitOnlyCommitMakesChangesVisible ) {
    SAConnection other;
    Connect( other );
    m_connection.setAutoCommit( SAAutoCommit::Off );
    SACommand insert( &m_connection, "insert into samples ( hash ) values ( 1 )" );
    insert.Execute();
    EXPECT_EQ( Count( other, "samples" ), 0 );
    m_connection.Rollback();
    EXPECT_EQ( Count( m_connection, "samples" ), 0 );

    insert.Execute();
    insert.Execute();
    EXPECT_EQ( Count( other, "samples" ), 0 );
    m_connection.Commit();
    EXPECT_EQ( Count( other, "samples" ), 2 );

    // A failed statement spoils the transaction until it is rolled back.
    SACommand bad( &m_connection, "select 1/0" );
    EXPECT_EQ( ErrorOf( bad ).SQLState(), "22012" );
    EXPECT_EQ( ErrorOf( insert ).SQLState(), "25P02" );
    m_connection.Rollback();
    insert.Execute();
    m_connection.setAutoCommit( SAAutoCommit::On );  // commits what is open
    EXPECT_EQ( Count( other, "samples" ), 3 );
}

TEST_F( SACommandTest, TheConnectionReportsItselfAndNoticesItsEnd ) {
    EXPECT_TRUE( m_connection.isConnected() );
    EXPECT_EQ( m_connection.Client(), SAClientPostgreSQL );
    EXPECT_EQ( m_connection.ServerVersionString().rfind( "PostgreSQL 15.", 0 ), 0u );
    EXPECT_TRUE( m_connection.isAlive() );

    SACommand pid( &m_connection, "select pg_backend_pid() as pid" );
    pid.Execute();
    ASSERT_TRUE( pid.FetchNext() );
    SAConnection other;
    Connect( other );
    SACommand terminate( &other, "select pg_terminate_backend( :pid::int, 10000 )" );
    terminate.Param( "pid" ).setAsLong() = pid.Field( "pid" ).asLong();
    terminate.Execute();
    EXPECT_FALSE( m_connection.isAlive() );
    EXPECT_TRUE( m_connection.isConnected() );  // open until disconnected or reconnected
    EXPECT_THROW( pid.Execute(), SAException );

    m_connection.Disconnect();
    EXPECT_FALSE( m_connection.isConnected() );
    EXPECT_THROW( pid.Execute(), SAException );
    Connect( m_connection );
    pid.Execute();
    EXPECT_TRUE( pid.FetchNext() );
}

TEST( SAConnectionTest, FailedConnectsSayWhy ) {
    // A port nothing listens on: refused at once.
    int const closed = socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t length = sizeof address;
    ASSERT_EQ( bind( closed, reinterpret_cast<sockaddr*>( &address ), sizeof address ), 0 );
    ASSERT_EQ( getsockname( closed, reinterpret_cast<sockaddr*>( &address ), &length ), 0 );
    std::string const port = std::to_string( ntohs( address.sin_port ) );

    SAConnection connection;
    try {
        connection.Connect( "host=127.0.0.1 port=" + port, "korvel", "", SAClientPostgreSQL );
        ADD_FAILURE() << "connected to a closed port";
    } catch ( SAException const& error ) {
        EXPECT_EQ( error.SQLState(), "08001" );
        EXPECT_NE( error.ErrText().find( "Cannot connect to the database" ), std::string::npos );
        EXPECT_NE( error.ErrText().find( "refused" ), std::string::npos ) << error.ErrText();
    }
    EXPECT_FALSE( connection.isConnected() );

    // A host that takes the connection and never answers: the time-out ends the wait.
    ASSERT_EQ( listen( closed, 1 ), 0 );
    connection.setOption( "ConnectTimeout" ) = "2";
    try {
        connection.Connect( "host=127.0.0.1 port=" + port, "korvel", "", SAClientPostgreSQL );
        ADD_FAILURE() << "connected to a silent host";
    } catch ( SAException const& error ) {
        EXPECT_NE( error.ErrText().find( "timeout" ), std::string::npos ) << error.ErrText();
    }
    close( closed );

    // Other clients cannot run here; their options are taken and change nothing.
    connection.setOption( "UseAPI" ) = "ODBC";
    connection.setOption( "SQLNCLI.LIBS" ) = "sqlncli11.dll";
    EXPECT_EQ( connection.Option( "UseAPI" ), "ODBC" );
    try {
        connection.Connect( "server", "sa", "secret", SAClientSQLServer );
        ADD_FAILURE() << "connected as another client";
    } catch ( SAException const& error ) {
        EXPECT_NE( error.ErrText().find( "Microsoft SQL Server is not available" ),
                   std::string::npos );
    }
}
