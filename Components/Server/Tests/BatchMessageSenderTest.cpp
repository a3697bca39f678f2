// BatchMessageSenderTest.cpp - batches written to a peer server over a real loopback
// connection: the frames on the wire, and the log lines of success and of each failure.

#include <gtest/gtest.h>

#include <signal.h>

#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Messages/HypothesisProtocol.h"
#include "Network/ConnectionFactory.h"
#include "Network/Socket.h"
#include "Network/Tests/LoopbackServer.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/StopInterface.h"
#include "Server/Cluster/BatchMessageSender.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Tests/ServerTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

// Records in the batch layout: a native-order 16-bit length, then the bytes.
std::vector<std::uint8_t> Batch( std::vector<std::string> const& records ) {
    std::vector<std::uint8_t> batch;
    for ( std::string const& record : records ) {
        std::uint16_t const length = static_cast<std::uint16_t>( record.size() );
        auto const* lengthBytes = reinterpret_cast<std::uint8_t const*>( &length );
        batch.insert( batch.end(), lengthBytes, lengthBytes + 2 );
        batch.insert( batch.end(), record.begin(), record.end() );
    }
    return batch;
}

class BatchMessageSenderTest : public testing::Test {
protected:
    BatchMessageSenderTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        CryptoTest::InstallCryptosystem();
    }

    BatchMessageSender Sender( ServerConnection& connection ) {
        return BatchMessageSender( connection, m_source, 14000, TimeDifference( 5 ), m_protocol,
                                   m_stop, fixture.clock, fixture.threadModel, fixture.network,
                                   m_abort );
    }

    // Declared first: pump threads log until they are gone.
    CapturedLog log{ 100 };
    NetworkTest::Fixture fixture;
    NeverStopped m_stop;
    ConnectionFactory m_factory{ fixture.network, fixture.clock, fixture.threadModel, m_stop };
    ClientAddress m_source = ClientAddress::LoopBack();
    HypothesisProtocol_1 m_protocol;
    AtomicExchangeable<unsigned> m_abort;
};

}  // namespace

TEST_F( BatchMessageSenderTest, WritesEachRecordAsAFrameOnThePeerConnection ) {
    NetworkTest::LoopbackServer server( fixture );
    ServerConnection connection( m_factory, "127.0.0.1:" + std::to_string( server.Port() ) );
    connection.Reconnect( fixture.network, m_stop, fixture.clock, TimeDifference( 5 ) );
    std::string const address = connection.GetSendAddress().ToString();
    BatchMessageSender sender = Sender( connection );

    // An empty batch writes nothing and is still reported as sent.
    sender.DoSendBatch( Range<std::uint8_t const*>() );
    EXPECT_TRUE( log.Contains( "Sent batch message to server: " + address ) );

    // Three records, a length of 0 among them skipped.
    std::vector<std::uint8_t> const batch = Batch( { "first", "", "second", "3" } );
    sender.DoSendBatch( Range<std::uint8_t const*>( batch.data(), batch.data() + batch.size() ) );
    std::string const expected = std::string( "\x00\x05" "first" "\x00\x06" "second" "\x00\x01" "3", 18 );
    auto const stream = server.Stream( 0 );
    ASSERT_TRUE( stream );
    EXPECT_TRUE( stream->WaitFor( [&]( std::string const& received, int ) {
        return received.size() >= expected.size();
    } ) );
    EXPECT_EQ( expected, stream->Received() );
}

TEST_F( BatchMessageSenderTest, LogsAndRethrowsEachKindOfFailure ) {
    ServerConnection connection( m_factory, "peer:1" );
    BatchMessageSender sender = Sender( connection );
    std::vector<std::uint8_t> const batch = Batch( { "x" } );
    Range<std::uint8_t const*> const bytes( batch.data(), batch.data() + batch.size() );

    connection.SetEndpointForTesting( std::make_shared<FailingEndpoint<SocketHasBeenClosed>>() );
    std::string const address = connection.GetSendAddress().ToString();
    EXPECT_THROW( sender.DoSendBatch( bytes ), SocketHasBeenClosed );
    EXPECT_TRUE( log.Contains( "Failed (SocketHasBeenClosed) to Send To Cluster Server at " + address ) );

    connection.SetEndpointForTesting( std::make_shared<FailingEndpoint<StreamDatagramInvalidData>>() );
    EXPECT_THROW( sender.DoSendBatch( bytes ), StreamDatagramInvalidData );
    EXPECT_TRUE( log.Contains( "Failed to Send to Cluster Server at " + address + " : " +
                               StreamDatagramInvalidData().what() ) );

    connection.SetEndpointForTesting( std::make_shared<FailingEndpoint<std::bad_alloc>>() );
    EXPECT_THROW( sender.DoSendBatch( bytes ), std::bad_alloc );
    EXPECT_TRUE( log.Contains( "Failed to Send to Cluster Server at " + address + " : std::bad_alloc" ) );
}

TEST_F( BatchMessageSenderTest, APeerThatHungUpFailsTheBatch ) {
    NetworkTest::LoopbackServer server( fixture );
    ServerConnection connection( m_factory, "127.0.0.1:" + std::to_string( server.Port() ) );
    connection.Reconnect( fixture.network, m_stop, fixture.clock, TimeDifference( 5 ) );
    BatchMessageSender sender = Sender( connection );
    // The loopback server ends a connection on "bye".
    std::vector<std::uint8_t> const bye = Batch( { "bye" } );
    sender.DoSendBatch( Range<std::uint8_t const*>( bye.data(), bye.data() + bye.size() ) );
    ASSERT_TRUE( server.Stream( 0 )->WaitForText( "bye" ) );
    std::vector<std::uint8_t> const batch = Batch( { std::string( 1000, 'x' ) } );
    EXPECT_TRUE( Eventually( [&] {
        try {
            sender.DoSendBatch( Range<std::uint8_t const*>( batch.data(), batch.data() + batch.size() ) );
            return false;
        } catch ( std::exception const& ) {
            return true;
        }
    } ) );
    EXPECT_TRUE( log.Contains( "Failed to Send to Cluster Server at " +
                               connection.GetSendAddress().ToString() + " : " ) );
}
