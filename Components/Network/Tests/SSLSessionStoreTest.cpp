// SSLSessionStoreTest.cpp - per-peer session keeping with real engines and in-memory handshakes.

#include "Network/SSLSessionStore.h"

#include <gtest/gtest.h>

#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Network/Tests/NetworkTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

using namespace TLSTest;

std::vector<std::uint8_t> IDOf( SSLSession const& session ) {
    auto const id = session.GetSessionID();
    return std::vector<std::uint8_t>( id.begin(), id.end() );
}

class SSLSessionStoreTest : public ::testing::Test {
protected:
    SSLSessionStoreTest() {
        InstallCryptosystem();
        client =
            NewContext( ClientConfiguration().SetSessionCallback( store.GetCallback() ), true );
        server = NewContext( ServerConfiguration(), false );
    }

    // A full handshake of a new engine registered for the peer (when asked), closed cleanly so
    // that its session stays resumable; the engine.
    std::unique_ptr<SSLConnection> Connect( SocketAddress const& peer, bool add = true ) {
        Pair pair( *client, *server );
        if ( add ) {
            store.AddSSLConnection( *pair.client, peer );
        }
        EXPECT_TRUE( Handshake( *pair.client, *pair.server ) );
        EXPECT_TRUE( Close( *pair.client, *pair.server ) );
        return std::move( pair.client );
    }

    Posix::ThreadModel threadModel;
    SSLSessionStore store{ threadModel };
    std::unique_ptr<SSLContext> client;
    std::unique_ptr<SSLContext> server;
    SocketAddress const peer = NetworkTest::IP4Loopback( 4000 );
};

TEST_F( SSLSessionStoreTest, KeepsTheNewestSessionPerPeerUntilFlushedWithoutLiveEngines ) {
    EXPECT_EQ( nullptr, store.TryGetSession( peer ) );

    std::unique_ptr<SSLConnection> const first = Connect( peer );
    std::shared_ptr<SSLSession> const firstSession = store.TryGetSession( peer );
    ASSERT_NE( nullptr, firstSession );
    std::unique_ptr<SSLConnection> const second = Connect( peer );
    std::shared_ptr<SSLSession> const secondSession = store.TryGetSession( peer );
    ASSERT_NE( nullptr, secondSession );
    EXPECT_NE( IDOf( *firstSession ), IDOf( *secondSession ) );
    EXPECT_EQ( IDOf( *secondSession ), IDOf( *second->GetCurrentSession() ) );

    // The same host on another port is another peer.
    SocketAddress const otherPort = NetworkTest::IP4Loopback( 4001 );
    EXPECT_EQ( nullptr, store.TryGetSession( otherPort ) );
    std::unique_ptr<SSLConnection> const third = Connect( otherPort );
    EXPECT_NE( IDOf( *secondSession ), IDOf( *store.TryGetSession( otherPort ) ) );

    // One of two engines gone: the peer is still live.
    store.RemoveSSLConnection( *first );
    store.FlushInactiveSessions();
    EXPECT_NE( nullptr, store.TryGetSession( peer ) );
    // Removing an engine twice, or one never added, changes nothing.
    store.RemoveSSLConnection( *first );
    store.FlushInactiveSessions();
    EXPECT_NE( nullptr, store.TryGetSession( peer ) );

    store.RemoveSSLConnection( *second );
    EXPECT_NE( nullptr, store.TryGetSession( peer ) ) << "removal alone keeps the session";
    store.FlushInactiveSessions();
    EXPECT_EQ( nullptr, store.TryGetSession( peer ) );
    EXPECT_NE( nullptr, store.TryGetSession( otherPort ) );
}

TEST_F( SSLSessionStoreTest, StoredSessionResumesTheNextHandshake ) {
    Connect( peer );
    Pair pair( *client, *server );
    pair.client->SetClientSession( *store.TryGetSession( peer ) );
    store.AddSSLConnection( *pair.client, peer );
    ASSERT_TRUE( Handshake( *pair.client, *pair.server ) );
    EXPECT_TRUE( pair.client->IsSessionReused() );
}

TEST_F( SSLSessionStoreTest, RefusesSessionsOfUnregisteredEngines ) {
    CapturedLog log;
    Connect( peer, false );
    EXPECT_EQ( nullptr, store.TryGetSession( peer ) );
    bool found = false;
    for ( auto const& statement : log.Statements() ) {
        if ( statement.text.find( "Received SSL session for unknown connection instance" ) !=
             std::string::npos ) {
            found = true;
            EXPECT_EQ( 20u, statement.level );
        }
    }
    EXPECT_TRUE( found ) << log.AllText();

    Connect( peer );
    EXPECT_TRUE( log.Contains( "Received SSL session for peer address: " + peer.ToString() ) );
}

}  // namespace
