// ServerSchemaTest.cpp - the functions of the server's schema that its statements call.

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "SQLAccess/SACommand.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"

class ServerSchemaTest : public testing::Test {
protected:
    ServerSchemaTest() : m_strings( FreshPostgresStrings( ServerSchema() ) ) {
        m_connection.Connect( m_strings.dataSource, m_strings.userName, "" );
        SACommand( &m_connection, m_strings.selectDatabase ).Execute();
    }

    // The one value of a query without parameters.
    std::string Value( std::string const& query ) {
        SACommand command( &m_connection, query );
        command.Execute();
        EXPECT_TRUE( command.FetchNext() ) << query;
        return command.Field( 1 ).asString();
    }

    SQLConnectionStrings m_strings;
    SAConnection m_connection;
};

TEST_F( ServerSchemaTest, StringToHashIsTheAgentsHashAsASignedInteger ) {
    for ( std::string const& name : std::vector<std::string>{ "", "Computer Name", "Folder\\Sub\\x41", "Grüße 日本",
                                     std::string( "nul\0byte", 8 ), "CPU'" } ) {
        SCOPED_TRACE( name );
        auto const expected = static_cast<std::int32_t>( HashedString::CalculateHash( name ) );
        SACommand bytes( &m_connection, "select string_to_hash( :b ) as h, string_to_hash( :t ) as t" );
        bytes.Param( "b" ).setAsBytes() = name;
        bytes.Param( "t" ).setAsString() = name.substr( 0, name.find( '\0' ) );
        bytes.Execute();
        ASSERT_TRUE( bytes.FetchNext() );
        EXPECT_EQ( bytes.Field( "h" ).asLong(), expected );
        if ( name.find( '\0' ) == std::string::npos ) {
            EXPECT_EQ( bytes.Field( "t" ).asLong(), expected );  // the text overload: its UTF-8 bytes
        }
    }
    // Both halves of the range come out, and an expression index accepts the function.
    EXPECT_EQ( Value( "select string_to_hash( 'Computer Name'::text ) < 0" ),
               HashedString::CalculateHash( "Computer Name" ) >= 0x80000000u ? "t" : "f" );
    EXPECT_EQ( Value( "select count(*) from pg_indexes where indexname = 'sensors_name_hash'" ), "1" );
}

TEST_F( ServerSchemaTest, SQLServerFunctionsBehaveAsThereOnPostgreSQL ) {
    struct {
        char const* query;
        char const* value;
    } const cases[] = {
        { "select isnull( null::bigint, 0 )", "0" },
        { "select isnull( 5, 0 )", "5" },
        { "select datediff( 'day', '2024-02-28 23:59', '2024-03-01 00:00' )", "2" },
        { "select datediff( 'second', '2024-01-01 00:00:00.9', '2024-01-01 00:00:01.1' )", "1" },
        { "select datediff( 'hour', '2024-01-01 10:59', '2024-01-01 09:00' )", "-1" },
        { "select datediff( 'month', '2023-12-31', '2024-01-01' )", "1" },
        { "select datediff( 'year', '2023-12-31', '2024-01-01' )", "1" },
        { "select abs( extract( epoch from getutcdate() - ( now() at time zone 'UTC' ) ) ) < 1", "t" },
    };
    for ( auto const& c : cases ) {
        EXPECT_EQ( Value( c.query ), c.value ) << c.query;
    }
}
