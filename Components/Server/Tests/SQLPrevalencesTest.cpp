// SQLPrevalencesTest.cpp - prevalence reports queued by the handler and stored in batches in a
// real database: signed values, the latest report of an event, reports without counts, the
// queue's bound, a failing batch and the writer thread.

#include "Server/Database/SQLPrevalences.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Network/StreamMessageEndpoint.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

Message<Prevalence> Report( std::uint32_t what,
                            std::uint32_t how,
                            std::uint32_t a,
                            std::uint32_t b ) {
    Message<Prevalence> message;
    message.identifier.event = EventID{ what, how };
    message.evidence.found = a;
    message.evidence.notFound = b;
    return message;
}

std::string Diagnostic( SQLPrevalences const& store, std::string const& key ) {
    ServerDiagnosticData data;
    store.GetDiagnostics( data );
    auto const found = data.GetValues().find( key );
    return found == data.GetValues().end() ? "(none)" : found->second.first;
}

}  // namespace

class SQLPrevalencesTest : public DatabaseTest {
protected:
    SQLPrevalencesTest()
        : DatabaseTest( ServerSchema() ),
          m_pool( m_clock, m_threads, m_stop, m_strings, m_config, 2 ),
          m_store( m_clock, m_threads, m_pool, m_stop ) {}

    void Handle( Message<Prevalence> const& message ) {
        m_store.PrevalenceHandler( message, m_endpoint, nullptr );
    }

    // The stored rows as "what, how, a, b".
    std::vector<std::string> Stored() {
        return RowsFromOutside(
            "select concat_ws( ', ', what_hash, how_hash, a, b ) from korvel.issue_stats order by "
            "what_hash, how_hash" );
    }

    DatabaseConnectionPool m_pool;
    SQLPrevalences m_store;
    EmptyMessageEndpoint m_endpoint;
};

TEST_F( SQLPrevalencesTest,
        ABatchStoresTheLatestSignedCountsOfEachEventAndReportsWithoutCountsAreOnlyLogged ) {
    struct {
        Message<Prevalence> report;
        char const* logged;
    } const cases[] = {
        { Report( 0xFFFFFFFF, 0x80000000, 3, 1 ),
          "Event 4294967295,2147483648      Prevalence 75%  a: 3  b: 1\n" },
        { Report( 1, 2, 1, 2 ), "Event 1,2      Prevalence 33%  a: 1  b: 2\n" },
        // The later report of an event replaces the earlier one.
        { Report( 1, 2, 5, 5 ), "Event 1,2      Prevalence 50%  a: 5  b: 5\n" },
        // A sum beyond 32 bits; it wrapped to 0 as a 32-bit sum.
        { Report( 7, 8, 0x80000000, 0x80000000 ),
          "Event 7,8      Prevalence 50%  a: 2147483648  b: 2147483648\n" },
        { Report( 9, 9, 0, 0 ), "Event 9,9      Prevalence n/a  a: 0  b: 0\n" },
    };

    for ( auto const& row : cases ) {
        SCOPED_TRACE( row.logged );
        CapturedLog log;
        Handle( row.report );
        ASSERT_EQ( log.Statements().size(), 1u );
        EXPECT_EQ( log.Statements()[0].text, row.logged );
        EXPECT_EQ( log.Statements()[0].level, 30u );
    }
    EXPECT_EQ( Diagnostic( m_store, "PrevalencesQueued" ), "4" );
    // Nothing reaches the database until the writer runs.
    EXPECT_EQ( m_pool.GetTotalConnectionCount(), 0u );

    EXPECT_EQ( m_store.WritePrevalencesNow(), 4u );
    EXPECT_EQ( Stored(), ( std::vector<std::string>{ "-1, -2147483648, 3, 1", "1, 2, 5, 5",
                                                     "7, 8, -2147483648, -2147483648" } ) );
    EXPECT_EQ( Diagnostic( m_store, "PrevalencesStored" ), "4" );
    EXPECT_EQ( Diagnostic( m_store, "PrevalencesQueued" ), "0" );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}

TEST_F( SQLPrevalencesTest, ReportsBeyondTheQueuesCapacityAreDroppedAndCounted ) {
    for ( std::uint32_t i = 0; i < SQLPrevalences::QueueCapacity + 2; ++i ) {
        Handle( Report( 1, 1, i + 1, 1 ) );
    }
    EXPECT_EQ( Diagnostic( m_store, "PrevalencesQueued" ),
               std::to_string( SQLPrevalences::QueueCapacity ) );
    EXPECT_EQ( Diagnostic( m_store, "PrevalencesDropped" ), "2" );
    CapturedLog log;
    EXPECT_EQ( m_store.WritePrevalencesNow(), SQLPrevalences::QueueCapacity );
    EXPECT_TRUE( log.Contains( "PrevalenceWriter: 2 dropped, the queue being full (65536)\n" ) )
        << log.AllText();
    // The last report queued was the last kept.
    EXPECT_EQ( Stored(), std::vector<std::string>{ "1, 1, 65536, 1" } );
}

TEST_F( SQLPrevalencesTest, ABatchThatFailsStoresNothingAndIsLoggedAndTheNextBatchIsStored ) {
    {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        SACommand(
            &other,
            "set search_path to korvel; create function refuse_666() returns trigger language "
            "plpgsql as $$ begin if new.what_hash = 666 then raise exception 'event 666 refused'; "
            "end if; return new; end $$; create trigger refuse_666 before insert on issue_stats "
            "for each row execute function refuse_666()" )
            .Execute();
    }
    Handle( Report( 1, 1, 1, 1 ) );
    Handle( Report( 666, 1, 1, 1 ) );
    Handle( Report( 2, 2, 1, 1 ) );
    CapturedLog log;
    EXPECT_EQ( m_store.WritePrevalencesNow(), 3u );
    EXPECT_EQ( Stored(), std::vector<std::string>{} );
    std::vector<std::string> errors;
    for ( CapturedStatement const& statement : log.Statements() ) {
        if ( statement.level == 0 ) {
            errors.push_back( statement.text.substr( 0, statement.text.find( ':' ) + 1 ) );
        }
    }
    // The first run and the one retry after a reconnect, then the batch given up.
    EXPECT_EQ( errors, ( std::vector<std::string>{ "SQL Exception:", "SQL Exception:",
                                                   "Prevalences of 3 events not stored:" } ) )
        << log.AllText();
    EXPECT_TRUE( log.Contains( "event 666 refused" ) );
    EXPECT_EQ( Diagnostic( m_store, "PrevalencesNotStored" ), "3" );

    Handle( Report( 3, 3, 2, 1 ) );
    EXPECT_EQ( m_store.WritePrevalencesNow(), 1u );
    EXPECT_EQ( Stored(), std::vector<std::string>{ "3, 3, 2, 1" } );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}

TEST_F( SQLPrevalencesTest, TheWriterThreadStoresReportsAsTheyArriveAndWhatIsQueuedWhenStopped ) {
    m_store.StartPrevalenceWriter();
    Handle( Report( 1, 1, 1, 1 ) );
    EXPECT_TRUE( Eventually( [&] { return CountFromOutside( "issue_stats" ) == 1; } ) );
    Handle( Report( 2, 2, 1, 1 ) );
    m_store.StopPrevalenceWriter();
    EXPECT_EQ( Stored(), ( std::vector<std::string>{ "1, 1, 1, 1", "2, 2, 1, 1" } ) );
}
