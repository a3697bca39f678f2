// SQLControlMessagePusherTest.cpp - the control content built from the settings cache and a real
// database, and the baton query.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/NumericConversion.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace {

EventID SensorEvent( std::string const& name ) {
    return EventID{ HashedString::CalculateHash( name ), 0 };
}

}  // namespace

class SQLControlMessagePusherTest : public ServerFacadeTest {
protected:
    SQLControlMessagePusherTest()
        : m_pusher( m_clock, m_threads, m_networkConfig, *m_signingKey, *m_contentKey, m_pool, m_stop ) {}

    void SetText( std::string const& name, std::string const& text, bool server, bool valueSystem ) {
        SystemSetting setting = SystemSetting::TextSetting( name, text, Potential<std::string>() );
        setting.server_setting_flag = server;
        setting.value_system_flag = valueSystem;
        setting.override_flag = true;
        m_settings.SetSetting( setting, 0, false );
    }

    void SetClientNumber( std::string const& name, double value ) {
        SystemSetting setting = SystemSetting::NumericSetting( name, value, Potential<double>() );
        setting.server_setting_flag = false;
        m_settings.SetSetting( setting, 0, false );
    }

    ValueSystem Installed() {
        ValueSystem installed;
        m_pusher.CopyValueSystem( installed );
        return installed;
    }

    SQLControlMessagePusher m_pusher;
};

TEST( SQLControlMessagePusherStatementsTest, BothFormsOfEachStatement ) {
    using namespace KorvelDatabaseEngines;
    struct {
        KorvelDatabaseQuery query;
        char const* sqlServer;
        char const* postgres;
    } const cases[] = {
        { SQLControlMessagePusher::GeneralValuesQuery(),
          "select dbo.string_to_hash( convert( varbinary(max), convert( varchar(max), name ) ) ) as "
          "w, weight from sensors where weight is not null",
          "select string_to_hash( convert_to( name, 'UTF8' ) ) as w, weight from sensors where "
          "weight is not null" },
        { SQLControlMessagePusher::SpecificValuesQuery(),
          "select issue_stats.what_hash as w,IsNull(issue_stats.how_hash,0) as h, max( "
          "issue_tags.value_system_weight ) as weight from issues, issue_stats, issue_tags where "
          "issues.what_hash = issue_stats.what_hash and issues.how_hash = issue_stats.how_hash and "
          "issues.tags_id = issue_tags.id group by issue_stats.what_hash, issue_stats.how_hash",
          nullptr },
        { SQLControlMessagePusher::BatonQuery(), "exec get_server_baton :server_name ",
          "select get_server_baton( :server_name ) as baton_flag" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.sqlServer );
        EXPECT_EQ( c.query.Get( SQLServerEngine ), c.sqlServer );
        EXPECT_EQ( c.query.Get( PostgresEngine ), c.postgres != nullptr ? c.postgres : c.sqlServer );
    }
}

TEST_F( SQLControlMessagePusherTest, FirstPushInstallsControlsEventValuesAndBothSettings ) {
    SetNumber( "value_system_threshold", 0.5 );
    SetNumber( "prevalence_least_reportable_sample", 250.7 );
    SetNumber( "minimum_event_count", 3 );
    SetNumber( "message_group_spacing", 2.5 );
    SetText( "Greeting", "a &lt;b&gt; &amp;amp;", false, false );
    SetText( "Server&amp;Only", "s", true, false );
    SetText( "ValueSystemOnly", "v", false, true );
    SetClientNumber( "Negative", -5 );
    SetClientNumber( "Huge", 5e9 );
    SetClientNumber( "Fraction", 3.9 );
    // A backslash in a name is a byte like any other; the agents hash the UTF-8 bytes.
    Run( "insert into sensors ( name, weight ) values ( 'Folder\\x41', 2.5 ), ( 'Grüße', -1 ), "
         "( 'Unweighted', null ), ( E'Quote''d', 0 )" );

    m_pusher.PushControlMessages( false, m_stop );

    ValueSystem const installed = Installed();
    HypothesisVolumeControls expected;
    expected.valueThreshold = 0.5;
    expected.leastReportablePrevalenceSample = 250;
    expected.minimumEventCount = 3;
    expected.messageGroupSpacing = TimeDifference( 2.5 );
    // Unset, the sibling spacing of 0.1 s counts as 0 whole seconds.
    expected.siblingMessageSpacing = TimeDifference( 0 );
    EXPECT_EQ( installed.GetVolumeControls(), expected );
    EXPECT_EQ( installed.EventValues(), ( std::map<EventID, double>{ { SensorEvent( "Folder\\x41" ), 2.5 },
                                                                     { SensorEvent( "Grüße" ), -1 },
                                                                     { SensorEvent( "Quote'd" ), 0 } } ) );

    ClientSettings client;
    m_pusher.CopyClientSettings( client );
    EXPECT_EQ( client.GetTextValue( "Greeting", "" ), "a <b> &amp;" );
    EXPECT_EQ( client.GetNumericValue( "Negative", 7 ), 0u );
    EXPECT_EQ( client.GetNumericValue( "Huge", 7 ), 4294967295u );
    EXPECT_EQ( client.GetNumericValue( "Fraction", 7 ), 3u );
    EXPECT_TRUE( client.GetSettings().at( "Greeting" ).isOverride );
    EXPECT_EQ( client.GetSettings().size(), 4u );
    ClientSettings server;
    m_pusher.CopyServerSettings( server );
    // Volume-control settings are numeric server settings too.
    EXPECT_EQ( server.GetTextValue( "Server&Only", "" ), "s" );
    EXPECT_EQ( server.GetSettings().count( "ValueSystemOnly" ), 0u );
    EXPECT_EQ( server.GetSettings().count( "Greeting" ), 0u );
}

TEST_F( SQLControlMessagePusherTest, LaterPushesChangeValuesButKeepVanishedOnesAndReplaceSettings ) {
    Run( "insert into sensors ( name, weight ) values ( 'A', 1 ), ( 'B', 2 )" );
    SetText( "Old", "1", false, false );
    m_pusher.PushControlMessages( false, m_stop );

    Run( "update sensors set weight = 5 where name = 'A'; update sensors set weight = null where "
         "name = 'B'; insert into sensors ( name, weight ) values ( 'C', 3 )" );
    SystemSetting old = m_settings.GetSetting( "Old", true );
    old.deleted_flag = true;
    m_settings.SetSetting( old, 0, false );
    SetText( "New", "2", false, false );
    SetNumber( "value_system_threshold", 0.25 );
    m_pusher.PushControlMessages( false, m_stop );

    ValueSystem const installed = Installed();
    EXPECT_EQ( installed.EventValues(),
               ( std::map<EventID, double>{
                   { SensorEvent( "A" ), 5 }, { SensorEvent( "B" ), 2 }, { SensorEvent( "C" ), 3 } } ) );
    EXPECT_EQ( installed.GetVolumeControls().valueThreshold, 0.25 );
    ClientSettings client;
    m_pusher.CopyClientSettings( client );
    EXPECT_EQ( client.GetSettings().count( "Old" ), 0u );
    EXPECT_EQ( client.GetTextValue( "New", "" ), "2" );
}

TEST_F( SQLControlMessagePusherTest, AStopOrAFailedBuildLeavesTheContentAsItWas ) {
    Run( "insert into sensors ( name, weight ) values ( 'A', 1 )" );
    SetText( "Setting", "1", false, false );
    ManualStopInterface stopped;
    stopped.RequestStop();
    m_pusher.PushControlMessages( false, stopped );
    EXPECT_TRUE( Installed().EventValues().empty() );

    SetClientNumber( "NotANumber", std::numeric_limits<double>::quiet_NaN() );
    using LostNaN = ConversionLostNaN<unsigned, double>;
    EXPECT_THROW( m_pusher.PushControlMessages( false, m_stop ), LostNaN );
    EXPECT_TRUE( Installed().EventValues().empty() );
    ClientSettings client;
    m_pusher.CopyClientSettings( client );
    EXPECT_TRUE( client.GetSettings().empty() );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}

TEST_F( SQLControlMessagePusherTest, SpecificValuesComeFromIssuesWithTheirHighestTagWeight ) {
    Run( "insert into issue_tags ( id, value_system_weight ) values ( 1, 0.5 ), ( 2, 4 ); "
         "insert into issues ( what_hash, how_hash, tags_id ) values ( -1, 7, 1 ), ( -1, 7, 2 ), "
         "( 9, 0, 1 ); insert into issue_stats ( what_hash, how_hash ) values ( -1, 7 ), ( 9, 0 )" );
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    MutexLock const lock = LockMutex( connector->GetMutex() );
    ValueSystem values;
    m_pusher.GetSpecificValues( connector->GetConnection( lock ), values );
    EXPECT_EQ( values.EventValues(),
               ( std::map<EventID, double>{ { EventID{ 4294967295u, 7 }, 4 }, { EventID{ 9, 0 }, 0.5 } } ) );
}

TEST_F( SQLControlMessagePusherTest, TheBatonFollowsTheDatabaseAndIsDroppedWhenItCannotBeAsked ) {
    m_networkConfig.serverName.Set( "b-server" );
    Run( "insert into servers ( name, heart_beat ) values ( 'a-gone', getutcdate() - interval '1 hour' ), "
         "( 'b-server', getutcdate() )" );
    m_pusher.CheckBaton( m_networkConfig, m_stop );
    EXPECT_TRUE( m_networkConfig.clusterBatonHeld.Get() );
    Run( "update servers set heart_beat = getutcdate() where name = 'a-gone'" );
    m_pusher.CheckBaton( m_networkConfig, m_stop );
    EXPECT_FALSE( m_networkConfig.clusterBatonHeld.Get() );

    SQLConnectionStrings closed = m_strings;
    closed.dataSource = "host=127.0.0.1 port=" + ClosedPort() + " dbname=none";
    DatabaseConnectionPool unreachable( m_clock, m_threads, m_stop, closed, m_config, 4 );
    SQLControlMessagePusher cut( m_clock, m_threads, m_networkConfig, *m_signingKey, *m_contentKey,
                                 unreachable, m_stop );
    m_networkConfig.clusterBatonHeld.Set( true );
    CapturedLog log;
    cut.CheckBaton( m_networkConfig, m_stop );
    EXPECT_FALSE( m_networkConfig.clusterBatonHeld.Get() );
    EXPECT_TRUE( log.Contains( "Failed to query database for baton flag. SQL Exception: " ) ) << log.AllText();
}

TEST_F( SQLControlMessagePusherTest, SignersUseTheirOwnKeys ) {
    std::uint8_t const message[] = { 1, 2, 3 };
    Range<std::uint8_t const*> const bytes( message, message + sizeof message );
    AuthenticationToken const signedToken = m_pusher.MakeSigner()->CreateToken( bytes );
    AuthenticationToken const contentToken = m_pusher.MakeContentSigner()->CreateToken( bytes );
    Owned<PublicKey*, DisposeByDeleting> const signingPublic( m_signingKey->NewPublicKey() );
    Owned<PublicKey*, DisposeByDeleting> const contentPublic( m_contentKey->NewPublicKey() );
    Owned<AuthenticationVerifier*, DisposeByDeleting> const signing(
        signingPublic->NewVerifier( GetProtocol314Hash() ) );
    Owned<AuthenticationVerifier*, DisposeByDeleting> const content(
        contentPublic->NewVerifier( GetProtocol314Hash() ) );
    EXPECT_NO_THROW( signing->Verify( signedToken, bytes ) );
    EXPECT_NO_THROW( content->Verify( contentToken, bytes ) );
    EXPECT_ANY_THROW( signing->Verify( contentToken, bytes ) );
}
