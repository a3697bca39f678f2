// SQLStringHashesClusterTest.cpp - string retries answered from the store, and texts sent in
// batches between two stores over loopback connections, a stranger's batch refused and a peer
// that cannot be reached keeping what it missed.

#include <signal.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/TempFiles.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageLabel.h"
#include "Network/ConnectionFactory.h"
#include "Network/DatagramFraming.h"
#include "Network/Linux/SocketCalls.h"
#include "Network/StreamMessageEndpoint.h"
#include "Network/Tests/LoopbackServer.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopInterface.h"
#include "Server/Cluster/BatchMessageSender.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Tests/DatagramFilter.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

constexpr unsigned What = 2000;

std::string Value( ServerDiagnosticData const& data, std::string const& key ) {
    auto const found = data.GetValues().find( key );
    return found == data.GetValues().end() ? "(none)" : found->second.first;
}

StringHashMessage FromAgent( std::string const& text, unsigned what ) {
    unsigned const hash = HashedString::Hash( text );
    return StringHashMessage( hash, text, hash, what, 3, true, false );
}

// Decodes each datagram of a cluster batch and hands it to the receiving store's handler, with
// the connection it came on, as the receiving server's demultiplexer does.
class BatchReceiver : public StreamPump::Stream {
public:
    explicit BatchReceiver( SQLStringHashes& store ) : m_store( store ) {}

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override {
        if ( data.empty() ) {
            return 1;
        }
        SplitRange<std::uint8_t const*> in( data );
        MessageLabel label;
        in = in >> label;
        StringHashMessage message;
        in =
            FieldOperator<HypothesisProtocol_1, StringHashMessage>::Read( in, m_protocol, message );
        EXPECT_TRUE( label.label == SimpleMessageLabel( 1, NameOf<StringHashMessage>(),
                                                        IntendedForHypothesisReporting() ) );
        EXPECT_TRUE( in.Aft().empty() );
        m_store.StringHashHandler( message, endpoint, stop );
        std::lock_guard<std::mutex> lock( m_mutex );
        m_received.push_back( message );
        return 0;
    }

    std::vector<StringHashMessage> Received() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_received;
    }

private:
    SQLStringHashes& m_store;
    HypothesisProtocol_1 m_protocol;
    std::mutex m_mutex;
    std::vector<StringHashMessage> m_received;
};

}  // namespace

TEST( SQLStringHashesRetryTest, RetriesQueueTheKnownTextsUntilNoPeerIsFound ) {
    Posix::ThreadModel threads;
    SimulatedClock clock;
    clock.SleepFor( TimeDifference( 100000 ) );
    SQLStringHashes store( threads, clock );
    store.AddString( What, "single", false );
    store.AddString( What, "first", false );
    unsigned const single = HashedString::Hash( "single" );
    unsigned const colliding = HashedString::Hash( "first" );
    store.FindStringCache( What )->SetHashCollisionString( colliding, "second", false );
    AbsoluteTime const later = clock.Now() + TimeDifference( 600 );

    CapturedLog log;
    // Unknown sensor, unknown hash, a collision and a plain text, in that order.
    store.StringRetryHandler( StringRetryMessageSigned( { { EventID{ 77, single }, 0u },
                                                          { EventID{ What, 12345 }, 0u },
                                                          { EventID{ What, colliding }, 0u },
                                                          { EventID{ What, single }, 0u } },
                                                        {}, 0, later ) );
    EXPECT_TRUE( log.Contains( "SQLStringHashes: WhatHash not found: 77\n" ) );
    EXPECT_TRUE( log.Contains(
        "SQLStringHashes: HashCollision: Found 2 Strings in cache: first=first second=second" ) );
    EXPECT_TRUE( log.Contains( "SQLStringHashes: Found String Retry in cache: Text=single" ) );
    // The queue gives its newest first.
    std::vector<StringHashMessage> const expected = {
        StringHashMessage( single, "single", 0, What, 0, false, false ),
        StringHashMessage( colliding, "second", 0, What, 0, false, false ),
        StringHashMessage( colliding, "first", 0, What, 0, false, false ),
    };
    EXPECT_EQ( store.TakeClusterQueueForTesting(), expected );

    // Past its expiry a retry is ignored whole.
    store.StringRetryHandler( StringRetryMessageSigned( { { EventID{ What, single }, 0u } }, {}, 0,
                                                        clock.Now() - TimeDifference( 60 ) ) );
    EXPECT_TRUE( log.Contains( "SQLStringHashes: Received expired StringRetryMessage." ) );
    EXPECT_EQ( store.ClusterQueueCountForTesting(), 0u );

    // A run that finds no peer stops queueing and answering until one is found.
    ManualStopInterface stop;
    store.AddToClusterBatch( expected[0] );
    // While the batch stop flag is set, a run leaves the queue alone.
    store.SetBatchStopFlag( true );
    store.DoSendClusterBatch( "me", stop );
    EXPECT_EQ( store.ClusterQueueCountForTesting(), 1u );
    store.SetBatchStopFlag( false );
    store.DoSendClusterBatch( "me", stop );
    EXPECT_EQ( store.ClusterQueueCountForTesting(), 0u );
    store.AddToClusterBatch( expected[0] );
    store.StringRetryHandler(
        StringRetryMessageSigned( { { EventID{ What, single }, 0u } }, {}, 0, later ) );
    EXPECT_EQ( store.ClusterQueueCountForTesting(), 0u );
}

class SQLStringHashesClusterTest : public ServerFacadeTest {
protected:
    SQLStringHashesClusterTest() : m_diagnostics( m_clock, m_threads, m_appConfig, 0 ) {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        Run( "insert into sensors ( name, hidden_flag, exclude_from_parse, deleted_flag, "
             "delimiter ) values ( 'OS Name', false, false, 0, null )" );
    }

    std::unique_ptr<SQLStringHashes> Make( ScopedTempDir& folder ) {
        return std::make_unique<SQLStringHashes>( m_clock, m_threads, fixture.network, m_pool,
                                                  folder.GetPath().string(), m_stop, m_diagnostics,
                                                  m_factory );
    }

    void Heartbeat( std::string const& name ) {
        Run( "insert into servers ( name, heart_beat ) values ( '" + name + "', getutcdate() )" );
    }

    static std::string Loopback( unsigned short port ) {
        return "127.0.0.1:" + std::to_string( port );
    }

    // Declared first: pump threads log until they are gone.
    CapturedLog log{ 100 };
    NetworkTest::Fixture fixture;
    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ConnectionFactory m_factory{ fixture.network, fixture.clock, fixture.threadModel, m_stop };
    ScopedTempDir m_folderA;
    ScopedTempDir m_folderB;
};

TEST_F( SQLStringHashesClusterTest, TextsReachAListedPeerInOrderAndAStrangersAreRefused ) {
    unsigned const what = HashedString::Hash( "OS Name" );
    std::unique_ptr<SQLStringHashes> sender = Make( m_folderA );
    std::unique_ptr<SQLStringHashes> receiver = Make( m_folderB );
    ASSERT_TRUE( receiver->WhatHashExists( what ) );
    auto const batches = std::make_shared<BatchReceiver>( *receiver );
    NetworkTest::LoopbackServer receiverListener(
        fixture, std::make_shared<DatagramFilter>( fixture, batches ) );
    NetworkTest::LoopbackServer senderListener( fixture );
    std::string const senderName = Loopback( senderListener.Port() );
    std::string const receiverName = Loopback( receiverListener.Port() );
    std::string const unreachable = "127.0.0.1:" + ClosedPort();
    Heartbeat( senderName );
    Heartbeat( receiverName );
    Heartbeat( unreachable );

    // The receiver has not yet listed its peers: the sender is a stranger to it.
    sender->AddToClusterBatch( FromAgent( "early", what ) );
    sender->DoSendClusterBatch( senderName, m_stop );
    ASSERT_TRUE( Eventually( [&] { return batches->Received().size() == 1; } ) );
    EXPECT_FALSE( receiver->FindStringCache( what )->HasHash( HashedString::Hash( "early" ) ) );
    ServerDiagnosticData data( "Strings", 0 );
    receiver->GetDiagnostics( data );
    EXPECT_EQ( Value( data, "Cluster String Messages From Strangers Dropped" ), "1" );
    // The unreachable peer keeps what it missed; the reached one is not sent it again.
    EXPECT_TRUE( log.Contains( "Null endpoint, skip server: " + unreachable ) );
    EXPECT_EQ( sender->PeerBacklogForTesting( unreachable ), 1u );
    EXPECT_EQ( sender->PeerBacklogForTesting( receiverName ), 0u );

    // Its own run lists the sender, whose texts it then takes, oldest first, marked forwarded.
    receiver->DoSendClusterBatch( receiverName, m_stop );
    std::vector<std::string> const texts = { "Debian 12", "Ubuntu 22.04", "Windows 11" };
    EmptyMessageEndpoint agent( Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 1 ) );
    for ( std::string const& text : texts ) {
        sender->StringHashHandler( FromAgent( text, what ), agent, nullptr );
    }
    sender->DoSendClusterBatch( senderName, m_stop );
    ASSERT_TRUE( Eventually( [&] { return batches->Received().size() == 4; } ) );
    std::vector<StringHashMessage> const received = batches->Received();
    for ( std::size_t i = 0; i < texts.size(); ++i ) {
        SCOPED_TRACE( texts[i] );
        StringHashMessage const& message = received[i + 1];
        EXPECT_EQ( message.text, texts[i] );
        EXPECT_FALSE( message.tryReport );
        EXPECT_EQ( message.ttl, 0u );
        EXPECT_TRUE( message.pluralSet );
        PerSensorStringCache& cache = *receiver->FindStringCache( what );
        EXPECT_TRUE( Eventually( [&] {
            cache.DoFlushAndSwap();
            return cache.HasHash( HashedString::Hash( texts[i] ) );
        } ) );
    }
    EXPECT_EQ( sender->PeerBacklogForTesting( unreachable ), 4u );

    // A text too long for any datagram is dropped and counted; the peer still gets the rest and
    // keeps no backlog that would fail every later run.
    sender->AddToClusterBatch( FromAgent( std::string( 65600, 'x' ), what ) );
    sender->AddToClusterBatch( FromAgent( "after", what ) );
    sender->DoSendClusterBatch( senderName, m_stop );
    ASSERT_TRUE( Eventually( [&] { return batches->Received().size() == 5; } ) );
    EXPECT_EQ( batches->Received()[4].text, "after" );
    EXPECT_TRUE(
        log.Contains( "StringHashMessage too large for a cluster batch, dropped: Hash=" ) );
    EXPECT_FALSE( log.Contains( "Unable to Send to Cluster Server at " ) );
    EXPECT_EQ( sender->PeerBacklogForTesting( receiverName ), 0u );
    ServerDiagnosticData senderData( "Strings", 0 );
    sender->GetDiagnostics( senderData );
    EXPECT_EQ( Value( senderData, "Cluster String Messages Dropped" ), "1" );
}

TEST( BatchMessageSenderAppendTest,
      AFullBufferIsSentBeforeTheNextRecordAndOversizedOnesAreRefused ) {
    Posix::InstallEmptySignalAction( SIGUSR1 );
    NetworkTest::Fixture fixture;
    ManualStopInterface stop;
    ConnectionFactory factory( fixture.network, fixture.clock, fixture.threadModel, stop );
    NetworkTest::LoopbackServer server( fixture );
    ServerConnection connection( factory, "127.0.0.1:" + std::to_string( server.Port() ) );
    connection.Reconnect( fixture.network, stop, fixture.clock, TimeDifference( 5 ) );
    ClientAddress source = ClientAddress::LoopBack();
    HypothesisProtocol_1 const protocol;
    AtomicExchangeable<unsigned> abort;
    BatchMessageSender sender( connection, source, 14000, TimeDifference( 5 ), protocol, stop,
                               fixture.clock, fixture.threadModel, fixture.network, abort );

    StringHashMessage const message = FromAgent( "one text", What );
    std::vector<unsigned char> storage( 200 );
    SplitRange<unsigned char*> buffer(
        Range<unsigned char*>( storage.data(), storage.data() + storage.size() ) );
    buffer = sender.SendBatchMessage( message, buffer, IntendedForHypothesisReporting() );
    std::size_t const record = buffer.Fore().size();
    ASSERT_GT( record, 2u );
    ASSERT_LT( record * 2, storage.size() );
    ASSERT_GT( record * 3, storage.size() );
    // The record is the native-order length and the datagram: label, then the message.
    std::uint16_t length = 0;
    std::memcpy( &length, storage.data(), 2 );
    EXPECT_EQ( length, record - 2 );
    SplitRange<std::uint8_t const*> in(
        Range<std::uint8_t const*>( storage.data() + 2, storage.data() + record ) );
    MessageLabel label;
    in = in >> label;
    StringHashMessage decoded;
    in = FieldOperator<HypothesisProtocol_1, StringHashMessage>::Read( in, protocol, decoded );
    EXPECT_EQ( decoded, message );
    EXPECT_TRUE( in.Aft().empty() );
    EXPECT_EQ( label.from.ToString(), source.ToString() );
    EXPECT_EQ( label.to.ToString(), connection.GetDestinationAddress().ToString() );

    // Two fit; the third sends both whole and starts the buffer over. Nothing went out before.
    buffer = sender.SendBatchMessage( message, buffer, IntendedForHypothesisReporting() );
    ASSERT_TRUE( server.Stream( 0 ) );
    EXPECT_TRUE( server.Stream( 0 )->Received().empty() );
    buffer = sender.SendBatchMessage( message, buffer, IntendedForHypothesisReporting() );
    EXPECT_EQ( buffer.Fore().size(), record );
    EXPECT_TRUE( server.Stream( 0 )->WaitFor(
        [&]( std::string const& received, int ) { return received.size() >= 2 * record; } ) );
    EXPECT_EQ( server.Stream( 0 )->Received().size(), 2 * record );

    // A datagram beyond the limit is refused.
    std::vector<unsigned char> large( 70000 );
    SplitRange<unsigned char*> whole(
        Range<unsigned char*>( large.data(), large.data() + large.size() ) );
    EXPECT_THROW( sender.SendBatchMessage( FromAgent( std::string( 65600, 'x' ), What ), whole,
                                           IntendedForHypothesisReporting() ),
                  StreamDatagramTooBig );
}
