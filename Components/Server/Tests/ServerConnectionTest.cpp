// ServerConnectionTest.cpp - connections to cluster peers over real loopback listeners, and the
// set of them kept in line with the heartbeats of the servers table.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Network/ConnectionFactory.h"
#include "Network/HostAndPort.h"
#include "Network/MessageEndpoint.h"
#include "Network/Tests/LoopbackServer.h"
#include "Runtime/Posix/SignalAction.h"
#include "SQLAccess/SAException.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Cluster/ServerConnectionSet.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/CapturedLog.h"

namespace {

std::string Loopback( unsigned short port ) {
    return "127.0.0.1:" + std::to_string( port );
}

std::string Loopback( std::string const& port ) {
    return "127.0.0.1:" + port;
}

class ServerConnectionTest : public testing::Test {
protected:
    ServerConnectionTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        m_clock.SleepFor( TimeDifference( 1000 ) );
    }

    // Declared first: pump threads log until they are gone.
    CapturedLog log{ 100 };
    NetworkTest::Fixture fixture;
    ManualStopInterface m_stop;
    SimulatedClock m_clock;
    ConnectionFactory m_factory{ fixture.network, fixture.clock, fixture.threadModel, m_stop };
};

}  // namespace

TEST_F( ServerConnectionTest, ConnectsToThePeerAndReconnectsWithANewConnection ) {
    NetworkTest::LoopbackServer server( fixture );
    std::string const name = Loopback( server.Port() );
    ServerConnection connection( m_factory, name );
    EXPECT_TRUE( connection.IsDisconnected() );
    EXPECT_EQ( connection.GetSendAddress().ToString(), ClientAddress().ToString() );
    connection.failed = true;

    connection.Reconnect( fixture.network, m_stop, m_clock, TimeDifference( 5 ) );
    EXPECT_FALSE( connection.IsDisconnected() );
    EXPECT_FALSE( connection.failed );
    EXPECT_EQ( connection.lastConnectTime, m_clock.NowMonotonic() );
    EXPECT_EQ( connection.GetDestinationAddress().ToString(),
               connection.GetSharedEndpoint()->GetDestinationAddress().ToString() );
    EXPECT_NE( connection.GetSendAddress().ToString(), ClientAddress().ToString() );
    ASSERT_TRUE( server.Stream( 0 ) );
    EXPECT_TRUE( log.Contains( "Reconnect to server: " + name + "\n" ) );
    EXPECT_TRUE( log.Contains( "Resolved server name " + name + " to address " ) );
    EXPECT_TRUE( log.Contains( "Connected to server: " + name + "\n" ) );
    EXPECT_FALSE( log.Contains( "Disconnect" ) );

    // What the peer sends is read and dropped; the connection stays usable.
    std::string const echo = "echo:ignored";
    connection.GetSharedEndpoint()->Send( NetworkTest::Bytes( echo ) );
    ASSERT_TRUE( server.Stream( 0 )->WaitForText( echo ) );
    EXPECT_FALSE( connection.IsDisconnected() );

    // A second connect drops the first one before resolving again.
    log.Clear();
    connection.Reconnect( fixture.network, m_stop, m_clock, TimeDifference( 5 ) );
    std::string const text = log.AllText();
    std::size_t const disconnect = text.find( "Disconnect from server: " + name );
    std::size_t const disconnected = text.find( "Disconnected from server: " + name );
    std::size_t const resolved = text.find( "Resolved server name " + name );
    ASSERT_NE( disconnect, std::string::npos ) << text;
    EXPECT_LT( disconnect, disconnected );
    EXPECT_LT( disconnected, resolved );
    ASSERT_TRUE( server.Stream( 1 ) );
    EXPECT_TRUE( server.Stream( 0 )->WaitFor( []( std::string const&, int ends ) { return ends > 0; } ) );

    // Moving takes over the open connection and leaves the source empty.
    connection.failed = true;
    ServerConnection moved( std::move( connection ) );
    EXPECT_FALSE( moved.IsDisconnected() );
    EXPECT_EQ( moved.GetName(), name );
    EXPECT_TRUE( moved.failed );
    EXPECT_EQ( moved.lastConnectTime, m_clock.NowMonotonic() );
    EXPECT_TRUE( connection.IsDisconnected() );
    EXPECT_EQ( connection.GetName(), "" );
}

TEST_F( ServerConnectionTest, DisconnectingANeverConnectedPeerLogsOnlyTheEnd ) {
    ServerConnection connection( m_factory, "peer:1" );
    connection.Disconnect();
    EXPECT_EQ( log.AllText(), "Disconnected from server: peer:1\n" );
    EXPECT_THROW( connection.GetSharedEndpoint(), std::exception );
}

TEST_F( ServerConnectionTest, EachFailureIsLoggedAndRethrownLeavingTheFlagsAlone ) {
    std::string const closed = ClosedPort();
    struct {
        std::string name;
        std::string logged;
    } const cases[] = {
        { "localhost", "Failed to resolve cluster host name, name= localhost - ResolveHostFailed:  "
                       "No host port provided." },
        { "no-such-host.invalid:80",
          "Failed to resolve cluster host name, name= no-such-host.invalid:80 - ResolveHostFailed:  "
          "Unable to resolve host name no-such-host.invalid" },
        { Loopback( closed ),
          "Failed to connect to cluster host, name= " + Loopback( closed ) + ", address=" +
              ResolveHost( fixture.network, m_stop, Loopback( closed ) ).ToString() +
              " - Failed with socket error: ECONNREFUSED" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        ServerConnection connection( m_factory, c.name );
        connection.failed = true;
        connection.lastConnectTime = MonotonicTime( 7 );
        EXPECT_THROW( connection.Reconnect( fixture.network, m_stop, m_clock, TimeDifference( 5 ) ),
                      std::exception );
        EXPECT_TRUE( log.Contains( c.logged ) ) << log.AllText();
        EXPECT_TRUE( connection.IsDisconnected() );
        EXPECT_TRUE( connection.failed );
        EXPECT_EQ( connection.lastConnectTime, MonotonicTime( 7 ) );
    }
}

TEST_F( ServerConnectionTest, RecoversWhenThePeerListensAgainAndDropsTheOldConnectionOnFailure ) {
    std::string const port = ClosedPort();
    ServerConnection connection( m_factory, Loopback( port ) );
    EXPECT_THROW( connection.Reconnect( fixture.network, m_stop, m_clock, TimeDifference( 5 ) ),
                  std::exception );
    connection.failed = true;

    // The kernel completes connects into the listener's backlog.
    std::unique_ptr<ListeningSocket> listener( fixture.network.NewListeningSocket(
        NetworkTest::IP4Loopback( static_cast<unsigned short>( std::stoi( port ) ) ), 16 ) );
    connection.Reconnect( fixture.network, m_stop, m_clock, TimeDifference( 5 ) );
    EXPECT_FALSE( connection.IsDisconnected() );
    EXPECT_FALSE( connection.failed );

    listener->Stop();
    listener.reset();
    log.Clear();
    EXPECT_THROW( connection.Reconnect( fixture.network, m_stop, m_clock, TimeDifference( 5 ) ),
                  std::exception );
    EXPECT_TRUE( connection.IsDisconnected() );
    EXPECT_TRUE( log.Contains( "Disconnect from server: " + Loopback( port ) ) );
}

namespace {

// The global settings table as the live-servers statement reads it.
std::string const GlobalSettingsTable =
    "CREATE TABLE IF NOT EXISTS korvel.global_settings ( name text PRIMARY KEY, "
    "numeric_value double precision, text_value text, server_setting_flag boolean );";

// How often the fragment occurs in everything logged.
std::size_t Occurrences( CapturedLog const& log, std::string const& fragment ) {
    std::string const text = log.AllText();
    std::size_t count = 0;
    for ( std::size_t at = text.find( fragment ); at != std::string::npos;
          at = text.find( fragment, at + 1 ) ) {
        ++count;
    }
    return count;
}

std::vector<std::string> Names( std::vector<std::shared_ptr<ServerConnection>> const& list ) {
    std::vector<std::string> names;
    for ( auto const& connection : list ) {
        names.push_back( connection->GetName() );
    }
    return names;
}

class ServerConnectionSetTest : public DatabaseTest {
protected:
    ServerConnectionSetTest() : DatabaseTest( ServerSchema() + GlobalSettingsTable ) {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        m_clock.SleepFor( TimeDifference( 1000 ) );
    }

    // A server whose heartbeat is the given number of seconds old.
    void Heartbeat( std::string const& name, int age ) {
        Run( "insert into korvel.servers ( name, heart_beat ) values ( '" + name +
             "', korvel.getutcdate() - interval '" + std::to_string( age ) +
             " seconds' ) on conflict ( name ) do update set heart_beat = excluded.heart_beat" );
    }

    void Run( std::string const& statement ) {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        SACommand( &other, statement ).Execute();
    }

    void SetNumeric( std::string const& name, double value ) {
        m_settings.SetSetting( SystemSetting::NumericSetting( name, value, Potential<double>() ), 0,
                               false );
    }

    std::vector<std::shared_ptr<ServerConnection>> Connections() {
        return m_set.GetConnections( m_batchStop );
    }

    // Declared first: pump threads log until they are gone.
    CapturedLog log{ 100 };
    NetworkTest::Fixture fixture;
    ConnectionFactory m_factory{ fixture.network, fixture.clock, fixture.threadModel, m_stop };
    DatabaseConnectionPool m_pool{ m_clock, m_threads, m_stop, m_strings, m_config, 4 };
    SettingsCache m_settings{ m_threads };
    ScopedGlobalSettingsCacheRegistration m_registration{ m_settings };
    AtomicExchangeable<unsigned> m_batchStop;
    ServerConnectionSet m_set{ m_clock, m_threads, m_pool, fixture.network, m_factory, m_stop };
};

}  // namespace

TEST_F( ServerConnectionSetTest, KeepsTheLivePeersOtherThanItselfAndReadsOncePerInterval ) {
    NetworkTest::LoopbackServer server( fixture );
    std::string const live = Loopback( server.Port() );
    std::string const refusing = Loopback( ClosedPort() );
    Heartbeat( "ME.example:1", 0 );
    Heartbeat( live, 10 );
    Heartbeat( refusing, 0 );
    Heartbeat( "stale.example:1", 400 );
    // Neither is this server: letter case keeps them apart.
    Heartbeat( "Peer.invalid:1", 0 );
    Heartbeat( "peer.invalid:1", 0 );

    m_set.RefreshConnections( "me.EXAMPLE:1" );
    EXPECT_EQ( m_set.GetRefreshInterval(), TimeDifference( 60 ) );
    EXPECT_EQ( m_set.GetConnectTimeout(), TimeDifference( 4 ) );
    std::vector<std::shared_ptr<ServerConnection>> const first = Connections();
    // In name order; the two loopback names sort by their random ports.
    std::size_t const at = live < refusing ? 0 : 1;
    EXPECT_EQ( Names( first ), ( std::vector<std::string>{ std::min( live, refusing ),
                                                           std::max( live, refusing ),
                                                           "Peer.invalid:1", "peer.invalid:1" } ) );
    ASSERT_EQ( first.size(), 4u );
    EXPECT_FALSE( first[at]->IsDisconnected() );
    EXPECT_EQ( first[at]->lastConnectTime, m_clock.NowMonotonic() );
    for ( std::size_t i = 0; i < first.size(); ++i ) {
        if ( i == at ) {
            continue;
        }
        EXPECT_TRUE( first[i]->IsDisconnected() ) << first[i]->GetName();
        EXPECT_TRUE( log.Contains( "Failed to reconnect connection to server: " +
                                   first[i]->GetName() + ": " ) );
    }
    EXPECT_TRUE( log.Contains( "Made CheckServerConnections connection to database server." ) );

    // Within the interval nothing is read; a refusing peer is retried at every call.
    Run( "delete from korvel.servers" );
    m_clock.SleepFor( TimeDifference( 59 ) );
    m_set.RefreshConnections( "me.example:1" );
    std::vector<std::shared_ptr<ServerConnection>> const second = Connections();
    EXPECT_EQ( Names( second ), Names( first ) );
    EXPECT_EQ( second[at], first[at] );
    EXPECT_EQ( Occurrences( log, "Made CheckServerConnections" ), 1u );
    EXPECT_EQ( Occurrences( log, "Failed to reconnect connection to server: " + refusing ), 2u );
    EXPECT_EQ( server.Accepted(), 1u );

    // Once the interval has passed an empty table empties the set; a list handed out keeps its
    // connections, still connected.
    m_clock.SleepFor( TimeDifference( 1 ) );
    m_set.RefreshConnections( "me.example:1" );
    EXPECT_TRUE( Connections().empty() );
    EXPECT_FALSE( first[at]->IsDisconnected() );
}

TEST_F( ServerConnectionSetTest, ReconnectsOldAndDisconnectedPeersAndRecoversFailedOnes ) {
    NetworkTest::LoopbackServer server( fixture );
    std::string const name = Loopback( server.Port() );
    Heartbeat( name, 0 );
    m_set.RefreshConnections( "me:1" );
    std::shared_ptr<ServerConnection> const connection = Connections().at( 0 );
    ASSERT_TRUE( server.Stream( 0 ) );

    // A failed peer is skipped by the senders until its connection is older than the interval.
    connection->failed = true;
    m_clock.SleepFor( TimeDifference( 60 ) );
    Connections();
    EXPECT_TRUE( connection->failed );
    EXPECT_EQ( server.Accepted(), 1u );
    m_clock.SleepFor( TimeDifference( 1 ) );
    EXPECT_EQ( Connections().at( 0 ), connection );
    EXPECT_FALSE( connection->failed );
    EXPECT_EQ( connection->lastConnectTime, m_clock.NowMonotonic() );
    ASSERT_TRUE( server.Stream( 1 ) );

    // A disconnected peer is reconnected at once.
    connection->Disconnect();
    Connections();
    EXPECT_FALSE( connection->IsDisconnected() );
    ASSERT_TRUE( server.Stream( 2 ) );

    // The batch stop flag and the stop interface both end the list before any peer.
    connection->Disconnect();
    m_batchStop = 1;
    EXPECT_TRUE( Connections().empty() );
    m_batchStop = 0;
    m_stop.RequestStop();
    EXPECT_TRUE( Connections().empty() );
    EXPECT_TRUE( connection->IsDisconnected() );
}

TEST_F( ServerConnectionSetTest, SettingsDecideTheIntervalTheTimeOutAndTheHeartbeatAge ) {
    SetNumeric( "CheckServerConnectionsInterval", 0 );
    SetNumeric( "ClusterConnectTimeoutInMilliseconds", 1500 );
    Run( "insert into korvel.global_settings ( name, numeric_value ) values "
         "( 'server_heart_beat_interval', 3600 )" );
    Heartbeat( "old.invalid:1", 1800 );
    Heartbeat( "older.invalid:1", 7200 );
    m_set.RefreshConnections( "me:1" );
    EXPECT_EQ( m_set.GetConnectTimeout(), TimeDifference( 1.5 ) );
    // The settings cache reads an interval of 0 as its least, one second.
    EXPECT_EQ( m_set.GetRefreshInterval(), TimeDifference( 1 ) );
    EXPECT_EQ( Names( Connections() ), std::vector<std::string>{ "old.invalid:1" } );

    // A call after the interval reads; a peer that went stale is dropped, and one that comes
    // back is a new connection with fresh flags.
    std::shared_ptr<ServerConnection> const before = Connections().at( 0 );
    before->failed = true;
    Heartbeat( "old.invalid:1", 7200 );
    m_clock.SleepFor( TimeDifference( 1.5 ) );
    m_set.RefreshConnections( "me:1" );
    EXPECT_TRUE( Connections().empty() );
    Heartbeat( "old.invalid:1", 0 );
    m_clock.SleepFor( TimeDifference( 1.5 ) );
    m_set.RefreshConnections( "me:1" );
    std::shared_ptr<ServerConnection> const after = Connections().at( 0 );
    EXPECT_NE( after, before );
    EXPECT_FALSE( after->failed );
    EXPECT_EQ( Occurrences( log, "Made CheckServerConnections" ), 3u );
}

TEST_F( ServerConnectionSetTest, ADatabaseErrorLeavesTheSetAndWaitsAnInterval ) {
    Heartbeat( "peer.invalid:1", 0 );
    m_set.RefreshConnections( "me:1" );
    Run( "alter table korvel.servers rename to servers_gone" );
    m_clock.SleepFor( TimeDifference( 60 ) );
    EXPECT_THROW( m_set.RefreshConnections( "me:1" ), SAException );
    EXPECT_EQ( Names( Connections() ), std::vector<std::string>{ "peer.invalid:1" } );
    // The failed attempt counts as a refresh.
    Run( "alter table korvel.servers_gone rename to servers" );
    m_clock.SleepFor( TimeDifference( 30 ) );
    m_set.RefreshConnections( "me:1" );
    EXPECT_EQ( Occurrences( log, "Made CheckServerConnections" ), 2u );
    // Every connector went back to the pool.
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
}
