// SOAPExistsInDBTest.cpp - existence questions: the values never asked about, answers kept for
// good, and false answers reused only while the caller's mark is not below the table's.

#include "SOAP/Caches/SQL/SOAPExistsInDB.h"

#include <gtest/gtest.h>

#include "Foundation/Exceptions.h"
#include "Server/Tests/DatabaseTestSupport.h"

class SOAPExistsInDBTest : public DatabaseTest {
protected:
    SOAPExistsInDBTest()
        : DatabaseTest( "CREATE TABLE items ( id integer PRIMARY KEY, name text );" ),
          m_connector( m_clock, m_threads, m_strings, m_stop, m_config, 1 ),
          m_exists( m_threads ) {}

    void RunOutside( std::string const& statement ) {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        SACommand( &other, "set search_path to korvel; " + statement ).Execute();
    }

    bool Exists( unsigned id, std::uint64_t mark ) {
        return m_exists.ExistsInDB( m_connector, "items", "id", id, SQLTimestamp( mark ) );
    }

    SQLConnector m_connector;
    SOAPExistsInDB m_exists;
};

TEST_F( SOAPExistsInDBTest, NoValuesAndUnknownTablesAreNeverAsked ) {
    // A table that does not exist would throw if it were asked.
    SQLTimestamp const mark( 10 );
    EXPECT_FALSE( m_exists.ExistsInDB( m_connector, "no_table", "id", 0u, mark ) );
    EXPECT_FALSE( m_exists.ExistsInDB( m_connector, "no_table", "id", 4294967295u, mark ) );
    EXPECT_FALSE( m_exists.ExistsInDB( m_connector, "no_table", "name", std::string(), mark ) );
    EXPECT_THROW( m_exists.ExistsInDB( m_connector, "no_table", "id", 1u, mark ),
                  DetailedException );
    // Names that would change the statement are refused before anything is asked.
    try {
        m_exists.ExistsInDB( m_connector, "items where id > 0 or id", "id", 1u, mark );
        ADD_FAILURE();
    } catch ( DetailedException const& error ) {
        EXPECT_STREQ( error.what(),
                      "SOAPExistsInDB: Not a table or column name: items where id > 0 or id" );
    }
}

TEST_F( SOAPExistsInDBTest, TrueIsKeptAndFalseHoldsWhileTheMarkIsNotBelowTheTables ) {
    RunOutside( "insert into items values ( 5, 'five' )" );
    EXPECT_TRUE( Exists( 5, 10 ) );
    EXPECT_TRUE( m_exists.ExistsInDB( m_connector, "items", "name", std::string( "five" ),
                                      SQLTimestamp( 10 ) ) );
    RunOutside( "delete from items where id = 5" );
    EXPECT_TRUE( Exists( 5, 1 ) );

    EXPECT_FALSE( Exists( 7, 10 ) );
    RunOutside( "insert into items values ( 7, 'seven' )" );
    EXPECT_FALSE( Exists( 7, 10 ) );
    EXPECT_FALSE( Exists( 7, 20 ) );
    // A cache that started again from an earlier mark asks again.
    EXPECT_TRUE( Exists( 7, 5 ) );

    // A question about another id with mark 30 raises the table's mark above 20 for id 9 too.
    EXPECT_FALSE( Exists( 9, 20 ) );
    EXPECT_FALSE( Exists( 8, 30 ) );
    RunOutside( "insert into items values ( 9, 'nine' )" );
    EXPECT_TRUE( Exists( 9, 20 ) );
}
