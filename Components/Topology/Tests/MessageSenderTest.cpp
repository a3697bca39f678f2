// MessageSenderTest.cpp - labelled sends with their counters and failure logs, acknowledged
// delivery to an independent peer over loopback, and query message batches.

#include "Topology/MessageSender.h"

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Logging/ActivityCounters.h"
#include "Messages/QueryMessage.h"
#include "Messages/RingMessages.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Network/Socket.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Range<std::uint8_t const*> View( Bytes const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

SocketAddress IP4( unsigned char last, unsigned short port = 17472 ) {
    return Posix::MakeIP4SocketAddress( 10, 0, 0, last, port );
}

// Collects the datagrams that a reader reassembles from what was sent.
class Collector : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        datagrams.emplace_back( data.begin(), data.end() );
        return 0;
    }

    std::vector<Bytes> datagrams;
};

class RecordingEndpoint : public MessageEndpoint {
public:
    RecordingEndpoint( ClientAddress const& send, ClientAddress const& destination )
        : MessageEndpoint( send, destination ) {}

    void Send( Range<std::uint8_t const*> data ) override {
        if ( closed ) {
            throw SocketHasBeenClosed();
        }
        ++calls;
        bytes.insert( bytes.end(), data.begin(), data.end() );
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    bool closed = false;
    std::size_t calls = 0;
    Bytes bytes;
};

struct MessageSenderTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent", IP4( 1 ) };
    StopEvent stop;
    MessageSender sender{ config, stop };
    ClientAddress const self{ IP4( 2 ), IP4( 3, 0 ) };
    ClientAddress const peer{ IP4( 4 ), IP4( 4 ) };
    RecordingEndpoint endpoint{ peer, peer };

    MessageSenderTest() { config.CheckAndSetSourceAddress( self ); }

    std::vector<Bytes> Datagrams( Bytes const& wire ) {
        auto collector = std::make_shared<Collector>();
        StreamToDatagramAdapter reader( clock, threadModel, collector, nullptr );
        RecordingEndpoint back( peer, peer );
        reader.Receive( View( wire ), back, nullptr );
        return collector->datagrams;
    }

    static std::array<std::uint32_t, 3> Counters() {
        ActivityCounters& c = TheActivityCounters();
        return { c.Get( ActivityCounters::AllSendAttempts ),
                 c.Get( ActivityCounters::AllSendSuccesses ),
                 c.Get( ActivityCounters::AllSendFailures ) };
    }
};

TEST_F( MessageSenderTest, SendsAreCountedAndFailuresLogged ) {
    struct Case {
        std::size_t size;
        bool closed;
        std::array<std::uint32_t, 3> added;  // attempts, successes, failures
        char const* log;
    } const cases[] = {
        { 0, false, { 0, 0, 0 }, nullptr },
        { 65530, false, { 1, 1, 0 }, nullptr },
        { 65531,
          false,
          { 1, 0, 1 },
          "Failed to send message to 512:17472:10.0.0.4_512:0:10.0.0.4 : " },
        { 10,
          true,
          { 1, 0, 0 },
          "Failed (SocketHasBeenClosed) to send message to 512:17472:10.0.0.4_" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.size );
        CapturedLog log;
        RecordingEndpoint out( peer, peer );
        out.closed = c.closed;
        Bytes const payload( c.size, 0x5A );
        auto const before = Counters();
        if ( c.log == nullptr ) {
            sender.Send( View( payload ), out );
        } else {
            EXPECT_ANY_THROW( sender.Send( View( payload ), out ) );
            EXPECT_TRUE( log.Contains( c.log ) ) << log.AllText();
        }
        auto const after = Counters();
        for ( int i = 0; i < 3; ++i ) {
            EXPECT_EQ( after[i] - before[i], c.added[i] ) << i;
        }
        EXPECT_EQ( out.bytes.empty(), c.size == 0 || c.log != nullptr );
    }
}

TEST_F( MessageSenderTest, LabelCarriesTypeIntentAndBothAddressPairs ) {
    KeepAliveMessage keepAlive;
    keepAlive.ttl = 42;
    keepAlive.address = peer;
    sender.Send( endpoint, IntendedForRingSystemMaintenance(), keepAlive );
    std::vector<Bytes> const datagrams = Datagrams( endpoint.bytes );
    ASSERT_EQ( datagrams.size(), 1u );
    MessageLabel label;
    SplitRange<std::uint8_t const*> in( View( datagrams[0] ) );
    in = in >> label;
    EXPECT_EQ( label.label, SimpleMessageLabel( 1, NameOf<KeepAliveMessage>(),
                                                IntendedForRingSystemMaintenance() ) );
    EXPECT_EQ( label.from, self );
    EXPECT_EQ( label.to, peer );
    KeepAliveMessage read;
    FieldOperator<HypothesisProtocol_1, KeepAliveMessage>::Read( in, HypothesisProtocol_1(), read );
    EXPECT_EQ( read, keepAlive );
}

TEST_F( MessageSenderTest, MessageThatDoesNotFitIsLoggedAndLeftOut ) {
    CapturedLog log;
    Bytes buffer( 10 );
    SplitRange<std::uint8_t*> const range(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    SplitRange<std::uint8_t*> const result =
        sender.BuildPayload( endpoint, IntendedForClientControl(), KeepAliveMessage(), range );
    EXPECT_EQ( result.Split(), range.Split() );
    EXPECT_TRUE( log.Contains( "Failed to create message to send: " ) );
    EXPECT_EQ(
        sender
            .BuildPayloadWithSize( endpoint, IntendedForClientControl(), KeepAliveMessage(), range )
            .Split(),
        range.Split() );
}

TEST_F( MessageSenderTest, QueryBatchesFlushPastOneDatagramAndOnRequest ) {
    QueryMessageSender batch( sender, endpoint );
    batch.Flush();
    EXPECT_EQ( endpoint.calls, 0u );

    QueryMessage question;
    std::size_t received = 0;
    std::size_t largestKept = 0;
    while ( endpoint.calls == 0 ) {
        batch.Receive( question );
        ++received;
        largestKept = std::max( largestKept, batch.GetBatchSizeForTesting() );
    }
    EXPECT_LE( largestKept, MAX_DATAGRAM_ON_STREAM_SIZE );
    EXPECT_EQ( batch.GetBatchSizeForTesting(), 0u );
    batch.Receive( question );
    batch.Flush();
    EXPECT_EQ( Datagrams( endpoint.bytes ).size(), received + 1 );

    // With consolidation off nothing joins the batch.
    config.disablePacketConsolidationFlag.Set( true );
    batch.Receive( question );
    EXPECT_EQ( batch.GetBatchSizeForTesting(), 0u );
}

// A connected socket seen as an endpoint.
class SocketEndpoint : public MessageEndpoint {
public:
    explicit SocketEndpoint( StreamSocket& socket ) : m_socket( socket ) {}

    void Send( Range<std::uint8_t const*> data ) override { m_socket.Send( data ); }

    void Shutdown() override { m_socket.Shutdown(); }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

private:
    StreamSocket& m_socket;
};

// An independent peer in Python: reads frames and acknowledges requested ones, except those
// whose last byte is 0.
char const* const PEER = R"(
import socket, struct, sys
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
buf = b''
def take(n):
    global buf
    while len(buf) < n:
        d = c.recv(65536)
        if not d: sys.exit(0)
        buf += d
    out, buf = buf[:n], buf[n:]
    return out
while True:
    (n,) = struct.unpack('>H', take(2)); req = n == 0xFFFF
    if req: (n,) = struct.unpack('>H', take(2))
    p = take(n)
    if req and p[-1] != 0: c.sendall(struct.pack('>H', n))
)";

TEST_F( MessageSenderTest, AcknowledgedDeliveryToAPeerOverLoopback ) {
    std::string script = PEER;
    FILE* python = popen( ( "python3 -c \"" + script + "\"" ).c_str(), "r" );
    ASSERT_NE( python, nullptr );
    unsigned port = 0;
    ASSERT_EQ( fscanf( python, "%u", &port ), 1 );
    std::unique_ptr<StreamSocket> socket( network.NewStreamSocket(
        Posix::MakeIP4SocketAddress( 127, 0, 0, 1, static_cast<unsigned short>( port ) ), 5.0 ) );
    SocketEndpoint out( *socket );
    auto receiver = std::make_shared<DatagramAckReceiver>( clock, threadModel );
    std::thread reading( [&] {
        Bytes buffer( 4096 );
        for ( ;; ) {
            SplitRange<std::uint8_t*> const read = socket->Receive( SplitRange<std::uint8_t*>(
                Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) ) );
            if ( receiver->Receive( Range<std::uint8_t const*>( read.Fore() ), out, nullptr ) !=
                 0 ) {
                break;
            }
        }
    } );

    auto const before = Counters();
    for ( std::size_t n : { 1, 100, 14000, 65530 } ) {
        Bytes const payload( n, 7 );
        sender.SendWithAck( *receiver, 5.0, View( payload ), out );
    }
    Bytes silent( 50, 0 );
    EXPECT_THROW( sender.SendWithAck( *receiver, 0.05, View( silent ), out ),
                  StreamDatagramNotAcked );
    auto const after = Counters();
    EXPECT_EQ( after[0] - before[0], 5u );
    EXPECT_EQ( after[1] - before[1], 4u );
    EXPECT_EQ( after[2] - before[2], 1u );

    socket->Shutdown();
    reading.join();
    pclose( python );
}

}  // namespace
