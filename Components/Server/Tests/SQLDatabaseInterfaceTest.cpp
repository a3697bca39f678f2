// SQLDatabaseInterfaceTest.cpp - the facade's routing of each message kind to its store, and the
// implication statistics written to a real database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Foundation/ServerDiagnosticData.h"
#include "Logging/ServerDiagnostics.h"
#include "Network/StreamMessageEndpoint.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Strings/HashNotFound.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace {

Message<Implication> NewImplication( EventID cause, EventID effect, double mean, double squares ) {
    Message<Implication> message;
    message.identifier.cause = cause;
    message.identifier.effect = effect;
    message.evidence.causeAndEffect = 4;
    message.evidence.causeOnly = 3;
    message.evidence.effectOnly = 2;
    message.evidence.neither = 1;
    message.evidence.delayMean = mean;
    message.evidence.delaySquares = squares;
    return message;
}

}  // namespace

class SQLDatabaseInterfaceTest : public DatabaseFacadeTest {
protected:
    // The stored rows as "effect what, effect how, cause what, cause how, a, b, c, d, mean,
    // variance".
    std::vector<std::string> StoredStatistics() {
        return RowsFromOutside(
            "select concat_ws( ', ', effect_what_hash, effect_how_hash, cause_what_hash, "
            "cause_how_hash, a, b, c, d, mean, variance ) from korvel.correlation_stats order by 1" );
    }

    EmptyMessageEndpoint m_endpoint;
};

TEST_F( SQLDatabaseInterfaceTest, EachMessageKindReachesItsStoreThroughTheFacadeAndItsBases ) {
    DatabaseInterface& facade = m_facade;
    // A white-listed URL request is the one string message that needs no sensor.
    StringHashMessage const strings( 1, "https://example.test/", 0,
                                     QueryMessage::ReservedSensorHash_URLWhiteListRequest, 3, false,
                                     false );
    facade.StringHashHandler( strings, m_endpoint, nullptr );
    Message<Prevalence> prevalence;
    prevalence.identifier.event = EventID{ 5, 6 };
    prevalence.evidence.found = 3;
    facade.PrevalenceHandler( prevalence, m_endpoint, nullptr );
    // A call through the store's own virtual handler takes the same route.
    static_cast<SQLPrevalences&>( m_facade ).PrevalenceHandler( prevalence, m_endpoint, &m_stop );
    ReportLogMessage log;
    log.text = "logged";
    facade.ReportLogHandler( log, m_endpoint, nullptr );
    RequestNetConfigMessage request;
    request.hostName = "registering";
    {
        CapturedLog captured;
        facade.RequestNetConfigHandler( request, m_endpoint, nullptr );
        EXPECT_TRUE( captured.Contains( "Begin Registration for registering: " ) )
            << captured.AllText();
    }
    QueryMessage const query;
    facade.QueryMessageHandler( query, m_endpoint, nullptr );
    LastReportMessage last;
    last.hostName = "host";
    static_cast<SQLNetConfig&>( m_facade ).LastReportHandler( last, m_endpoint, nullptr );
    HubGetRegistrationDataMessage const hub( true, 9 );
    facade.HubGetRegistrationDataHandler( hub, m_endpoint, nullptr );
    StringRetryMessageSigned const retry( { { EventID{ 1, 12 }, 3u } }, {}, 4, AbsoluteTime( 5 ) );
    StringRetryMessageClear const clear{ 99 };
    AuthenticatedBlock const block{};
    m_facade.SetErrorFlagForTesting( EventID{ 1, 12 }, true );
    m_facade.StringRetryHandler( clear, retry, WithAuthenticatedBlock<MessageDemultiplexerPassThrough>(
                                                   MessageDemultiplexerPassThrough{ m_endpoint, nullptr }, block ) );
    // Only the signed part of a retry goes on, to the string store, which queues the known text.
    EXPECT_EQ( m_facade.TakeClusterQueueForTesting(),
               std::vector<StringHashMessage>{ StringHashMessage( 12, "string 12", 0, 1, 0, false, false ) } );

    EXPECT_EQ( m_facade.GetWhiteListUrls(), std::set<std::string>{ strings.text } );
    // The stores' queues show in the facade's diagnostics.
    ServerDiagnosticData data;
    m_facade.GetDiagnostics( data );
    EXPECT_EQ( data.GetValues().at( "PrevalencesQueued" ).first, "2" );
    EXPECT_EQ( data.GetValues().at( "ReportLogsQueued" ).first, "1" );
    EXPECT_EQ( data.GetValues().at( "White List URLs Dropped" ).first, "0" );
    // Both prevalence reports were queued; they name one event.
    EXPECT_EQ( m_facade.WritePrevalencesNow(), 2u );
    EXPECT_EQ( CountFromOutside( "issue_stats" ), 1 );
    {
        CapturedLog captured;
        EXPECT_EQ( m_facade.WriteReportLogsNow(), 1u );
        EXPECT_TRUE( captured.Contains( "\nlogged\n" ) ) << captured.AllText();
    }
    EXPECT_EQ( m_facade.GetCacheQueueCountForTesting(), 1u );
    EXPECT_EQ( m_facade.TakeClusterReportsForTesting(), std::vector<QueryMessage>{ query } );
    // The registration queued its report for both; the report with both marks 0 counts as
    // forwarded, and from a sender that is no cluster peer it is refused.
    EXPECT_EQ( m_facade.GetStatusReportBacklog(), 1u );
    EXPECT_EQ( m_facade.GetClusterReportBacklog(), 1u );
    EXPECT_EQ( m_facade.GetRefusedForwardedReportCount(), 1u );
    // No hub admission was set: the hub request is refused.
    EXPECT_EQ( m_facade.GetRefusedHubMessageCount(), 1u );
    EXPECT_EQ( &facade.GetControlMessagePusher(),
               static_cast<ControlMessagePusher*>( static_cast<SQLControlMessagePusher*>( &m_facade ) ) );

    m_facade.SetErrorFlagForTesting( EventID{ 1, 2 }, true );
    EXPECT_TRUE( m_facade.GetErrorFlagByWhatHow( EventID{ 1, 2 }, 0 ) );
    EXPECT_THROW( m_facade.GetErrorFlagByWhatHow( EventID{ 2, 1 }, 0 ), HashNotFound );
}

TEST_F( SQLDatabaseInterfaceTest, ImplicationsAreStoredWithSignedHashesAndReducedStatistics ) {
    DatabaseInterface& facade = m_facade;
    // Variance: 8 squared deviations over 4 answers with both events.
    facade.ImplicationHandler( NewImplication( EventID{ 4294967295u, 2147483648u }, EventID{ 7, 8 }, 1.5, 8 ),
                               m_endpoint, nullptr );
    facade.ImplicationHandler( NewImplication( EventID{ 1, 2 }, EventID{ 3, 4 }, 1e20, 4e30 ), m_endpoint,
                               nullptr );
    // The latest report of a pair replaces the earlier one.
    facade.ImplicationHandler( NewImplication( EventID{ 1, 2 }, EventID{ 3, 4 }, 1e20, 4e30 ), m_endpoint,
                               nullptr );
    EXPECT_EQ( StoredStatistics(),
               ( std::vector<std::string>{ "3, 4, 1, 2, 4, 2, 3, 1, 1e+18, 1e+18",
                                           "7, 8, -1, -2147483648, 4, 2, 3, 1, 1.5, 2" } ) );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}

TEST_F( SQLDatabaseInterfaceTest, ImplicationsWithoutFiniteStatisticsAreDropped ) {
    double const infinity = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    CapturedLog log;
    for ( auto const& [mean, squares] : { std::make_pair( nan, 0.0 ), std::make_pair( infinity, 0.0 ),
                                          std::make_pair( -infinity, 0.0 ), std::make_pair( 1.0, nan ),
                                          std::make_pair( 1.0, infinity ) } ) {
        m_facade.ImplicationHandler( NewImplication( EventID{ 1, 2 }, EventID{ 3, 4 }, mean, squares ),
                                     m_endpoint, nullptr );
    }
    EXPECT_TRUE( StoredStatistics().empty() );
    EXPECT_TRUE( log.Contains( "Implication of event 3 4 by cause 1 2 dropped: its delay mean (" ) )
        << log.AllText();
}

TEST_F( SQLDatabaseInterfaceTest, AnImplicationFailingOnceIsStoredOnTheRetry ) {
    Run( "create sequence fail_once; create function fail_once() returns trigger language plpgsql as "
         "$$ begin if nextval( 'korvel.fail_once' ) = 1 then raise exception 'database away'; end if; "
         "return new; end $$; create trigger fail_once before insert on correlation_stats for each "
         "row execute function fail_once()" );
    CapturedLog log;
    m_facade.ImplicationHandler( NewImplication( EventID{ 1, 2 }, EventID{ 3, 4 }, 1, 0 ), m_endpoint, nullptr );
    EXPECT_EQ( StoredStatistics(), std::vector<std::string>{ "3, 4, 1, 2, 4, 2, 3, 1, 1, 0" } );
    int failures = 0;
    for ( CapturedStatement const& statement : log.Statements() ) {
        failures += statement.text.rfind( "SQL Exception: ", 0 ) == 0;
    }
    EXPECT_EQ( failures, 1 ) << log.AllText();
    EXPECT_TRUE( log.Contains( "database away" ) );
}
