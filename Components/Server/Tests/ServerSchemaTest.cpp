// ServerSchemaTest.cpp - the functions of the server's schema that its statements call.

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAException.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Database/SQLTimestamp.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/Eventually.h"

class ServerSchemaTest : public testing::Test {
protected:
    ServerSchemaTest() : m_strings( FreshPostgresStrings( ServerSchema() ) ) {
        Connect( m_connection );
    }

    void Connect( SAConnection& connection ) {
        connection.Connect( m_strings.dataSource, m_strings.userName, "" );
        SACommand( &connection, m_strings.selectDatabase ).Execute();
    }

    // The one value of a query without parameters.
    std::string Value( std::string const& query ) {
        SACommand command( &m_connection, query );
        try {
            command.Execute();
        } catch ( SAException const& error ) {
            ADD_FAILURE() << query << ": " << error.ErrText();
            return std::string();
        }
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

TEST_F( ServerSchemaTest, EveryProcedureTakesAndAnswersWithTheNamesTheServerUses ) {
    struct {
        char const* name;
        char const* parameters;  // in order
        char const* results;     // columns of the row it answers; empty when none is read
    } const cases[] = {
        { "insert_or_update_stats", "what_hash,how_hash,a,b", "" },
        { "insert_select_spec",
          "what_hash,how_reg_ex,max_age_seconds,not_flag,greater_flag,equal_flag,ignore_case_flag,"
          "substring_flag,all_values_flag,all_times_flag,utf8_flag,delimiter,delimiter_index,"
          "result_type",
          "spec_id" },
        { "insert_filter_spec",
          "what_hash,how_hash,how_reg_ex,max_age_seconds,not_flag,greater_flag,equal_flag,"
          "ignore_case_flag,substring_flag,all_values_flag,all_times_flag,utf8_flag,delimiter,"
          "delimiter_index,result_type",
          "spec_id" },
        { "purge_action_data", "", "" },
        { "purge_question_data", "", "" },
        { "purge_temp_sensors_data", "", "" },
        { "clean_database", "", "" },
        { "get_server_baton", "server_name", "baton_flag" },
        { "insert_sensor_signature", "sensor_id,token", "" },
        { "insert_package_signature", "package_id,token", "" },
        { "getutcdate", "", "" },
        { "update_min_active_question", "", "" },
        { "get_active_groups", "", "group_id,and_flag,not_flag,not_bits,boolean_bits" },
        { "get_active_group_subgroups", "", "group_id,subgroup_id" },
        { "get_active_group_filterspecs", "",
          "gid,fsid,what_hash,how_hash,how_reg_ex,max_age_seconds,not_flag,greater_flag,"
          "equal_flag,ignore_case_flag,substring_flag,all_values_flag,all_times_flag,utf8_flag,"
          "delimiter,delimiter_index,result_type,aggregation,substring_start,substring_length,"
          "start_time,end_time" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        if ( *c.parameters == '\0' && *c.results == '\0' ) {
            // No named argument at all: the function exists once.
            EXPECT_EQ( Value( std::string( "select count(*) from pg_proc where proname = '" ) +
                              c.name + "' and pronamespace = 'korvel'::regnamespace" ),
                       "1" );
            continue;
        }
        SACommand function(
            &m_connection,
            "select string_agg( n, ',' order by i ) filter ( where m in ( 'i', 'b' ) ) "
            "as parameters, string_agg( n, ',' order by i ) filter ( where m in ( "
            "'o', 't' ) ) as results, count(*) over () as overloads from pg_proc p, "
            "unnest( coalesce( p.proargnames, '{}' ), coalesce( p.proargmodes, "
            "array_fill( 'i'::\"char\", array[ cardinality( p.proargnames ) ] ) "
            ")::text[] ) with ordinality as a( n, m, i ) where p.proname = :name "
            "and p.pronamespace = 'korvel'::regnamespace group by p.oid" );
        function.Param( "name" ).setAsString() = c.name;
        try {
            function.Execute();
        } catch ( SAException const& error ) {
            FAIL() << error.ErrText();
        }
        ASSERT_TRUE( function.FetchNext() );
        EXPECT_EQ( function.Field( "parameters" ).asString(), c.parameters );
        EXPECT_EQ( function.Field( "results" ).asString(), c.results );
        EXPECT_EQ( function.Field( "overloads" ).asLong(), 1 );
    }
}

TEST_F( ServerSchemaTest, ProceduresDoWhatTheirCallersRelyOn ) {
    // Hashes arrive signed or unsigned and are stored signed; each call answers the new id.
    SACommand select(
        &m_connection,
        "SELECT * FROM insert_select_spec( :what_hash, :how_reg_ex, :max_age_seconds, "
        ":not_flag, :greater_flag, :equal_flag, :ignore_case_flag, :substring_flag, "
        ":all_values_flag, :all_times_flag, :utf8_flag, :delimiter, :delimiter_index, "
        ":result_type )" );
    select.Param( "what_hash" ).setAsULong() = 3556221173u;
    select.Param( "how_reg_ex" ).setAsString() = "a.*";
    for ( char const* flag : { "max_age_seconds", "not_flag", "greater_flag", "equal_flag",
                               "ignore_case_flag", "substring_flag", "all_values_flag",
                               "all_times_flag", "utf8_flag", "delimiter", "delimiter_index" } ) {
        select.Param( flag ).setAsLong() = 0;
    }
    select.Param( "result_type" ).setAsLong() = 11;
    select.Execute();
    ASSERT_TRUE( select.FetchNext() );
    long const specId = select.Field( "spec_id" ).asLong();
    EXPECT_GT( specId, 0 );
    EXPECT_EQ( Value( "select what_hash from select_specs where id = " + std::to_string( specId ) ),
               "-738746123" );

    SACommand stats( &m_connection, "insert_or_update_stats" );
    for ( long const b : { 5L, 6L } ) {
        stats.Param( "what_hash" ).setAsLong() = -1;
        stats.Param( "how_hash" ).setAsLong() = 7;
        stats.Param( "a" ).setAsLong() = 4;
        stats.Param( "b" ).setAsLong() = b;
        stats.Execute();
    }
    EXPECT_EQ( Value( "select count(*) || ' ' || max( b ) from issue_stats" ), "1 6" );

    // The baton: the first live server by name, in both call forms.
    SACommand( &m_connection,
               "insert into servers values ( 'b', getutcdate() ), ( 'c', getutcdate() ), "
               "( 'a', getutcdate() - interval '1 hour' )" )
        .Execute();
    SACommand baton( &m_connection, "get_server_baton" );
    baton.Param( "server_name" ).setAsString() = "b";
    baton.Execute();
    ASSERT_TRUE( baton.FetchNext() );
    EXPECT_TRUE( baton.Field( "baton_flag" ).asBool() );
    EXPECT_EQ( Value( "select get_server_baton( 'c' ) as baton_flag" ), "f" );

    // The purges remove what is old and unused and keep the rest.
    SACommand(
        &m_connection,
        "insert into questions ( id, expiration ) values ( 1, getutcdate() - interval '30 "
        "days' ), ( 2, getutcdate() - interval '30 days' ), ( 3, getutcdate() ); "
        "insert into saved_questions ( question_id ) values ( 2 ); "
        "insert into questions_select_specs values ( 1, " +
            std::to_string( specId ) +
            " ); "
            "insert into actions ( expiration ) values ( getutcdate() - interval '60 days' ), "
            "( getutcdate() ); "
            // A computer group's filter spec belongs to no question and stays.
            "insert into groups ( id ) values ( 7 ); "
            "insert into filter_specs ( id, what_hash ) values ( 9001, 5 ); "
            "insert into group_filter_specs values ( 7, 9001 )" )
        .Execute();
    for ( char const* procedure : { "purge_action_data", "purge_question_data",
                                    "purge_temp_sensors_data", "clean_database" } ) {
        SACommand( &m_connection, std::string( "SELECT * FROM " ) + procedure + "(  )" ).Execute();
    }
    EXPECT_EQ( Value( "select string_agg( id::text, ',' order by id ) from questions" ), "2,3" );
    EXPECT_EQ( Value( "select count(*) from select_specs" ), "0" );
    EXPECT_EQ( Value( "select string_agg( id::text, ',' ) from filter_specs" ), "9001" );
    EXPECT_EQ( Value( "select count(*) from actions" ), "1" );
    EXPECT_EQ( Value( "select string_agg( name, ',' order by name ) from servers" ), "a,b,c" );
}

TEST_F( ServerSchemaTest, EverySequenceColumnIsIndexedAndNumberedUnderItsTablesLock ) {
    EXPECT_EQ( Value( "select count(*) >= 4 from information_schema.columns where table_schema = "
                      "'korvel' and column_name = 'sequence'" ),
               "t" );
    EXPECT_EQ( Value( "select coalesce( string_agg( c.table_name, ',' ), '' ) from "
                      "information_schema.columns c join information_schema.tables t using ( "
                      "table_schema, table_name ) where t.table_type = 'BASE TABLE' and "
                      "c.table_schema = 'korvel' and c.column_name = 'sequence' and ( not exists ( "
                      "select 1 from pg_index i join pg_attribute a on a.attrelid = i.indrelid and "
                      "a.attnum = i.indkey[0] where i.indrelid = ( 'korvel.' || c.table_name "
                      ")::regclass and a.attname = 'sequence' ) or not exists ( select 1 from "
                      "pg_trigger g where g.tgrelid = ( 'korvel.' || c.table_name )::regclass "
                      "and g.tgfoid = 'korvel.assign_sequence'::regproc ) )" ),
               "" );
}

// A writer that numbers its row after another's uncommitted row must not become visible first:
// a reader's window up to the highest number would then pass the lower row, which commits later
// and is never read.
TEST_F( ServerSchemaTest, AWindowBySequenceNeverSkipsARowThatCommitsLater ) {
    SAConnection first;
    SAConnection second;
    Connect( first );
    Connect( second );
    first.setAutoCommit( SAAutoCommit::Off );
    SACommand( &first, "insert into global_settings ( name ) values ( 'first' )" ).Execute();

    std::atomic<bool> secondDone{ false };
    std::thread writer( [&] {
        try {
            SACommand( &second, "insert into global_settings ( name ) values ( 'second' )" )
                .Execute();
        } catch ( ... ) {
            ADD_FAILURE() << WhatOfCaughtException();
        }
        secondDone = true;
    } );
    // The second writer has either committed or waits for the first's lock.
    EXPECT_TRUE( Eventually( [&] {
        return secondDone ||
               Value(
                   "select count(*) from pg_locks where locktype = 'advisory' and not granted" ) !=
                   "0";
    } ) );

    std::set<std::string> read;
    SQLTimestamp seen;
    auto const window = [&] {
        SACommand high( &m_connection, "select max( sequence ) as sequence from global_settings" );
        high.Execute();
        high.FetchNext();
        SQLTimestamp const upper( high.Field( "sequence" ) );
        SACommand rows( &m_connection,
                        "select name from global_settings where sequence > :seq_low and "
                        "sequence <= :seq_high" );
        seen.Bind( m_connection, rows.Param( "seq_low" ) );
        upper.Bind( m_connection, rows.Param( "seq_high" ) );
        rows.Execute();
        while ( rows.FetchNext() ) {
            EXPECT_TRUE( read.insert( rows.Field( "name" ).asString() ).second );
        }
        if ( seen < upper ) {
            seen = upper;
        }
    };
    window();
    first.Commit();
    first.setAutoCommit( SAAutoCommit::On );
    writer.join();
    window();
    EXPECT_EQ( read, ( std::set<std::string>{ "first", "second" } ) );

    // An update draws a new number, so the next window reads the changed row again.
    SACommand( &m_connection, "update global_settings set text_value = 'x' where name = 'first'" )
        .Execute();
    read.clear();
    window();
    EXPECT_EQ( read, ( std::set<std::string>{ "first" } ) );
}
