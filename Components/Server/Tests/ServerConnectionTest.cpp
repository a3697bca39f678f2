// ServerConnectionTest.cpp - connections to cluster peers over real loopback listeners.

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>

#include "Network/ConnectionFactory.h"
#include "Network/HostAndPort.h"
#include "Network/MessageEndpoint.h"
#include "Network/Tests/LoopbackServer.h"
#include "Runtime/Posix/SignalAction.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Tests/DatabaseTestSupport.h"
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
