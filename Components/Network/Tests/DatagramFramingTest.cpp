// DatagramFramingTest.cpp - the frame writer, the reader across read boundaries and the
// acknowledgement receiver.

#include "Network/DatagramFraming.h"

#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Range<std::uint8_t const*> View( Bytes const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

Bytes Pattern( std::size_t n, std::uint8_t seed = 0 ) {
    Bytes bytes( n );
    for ( std::size_t i = 0; i < n; ++i ) {
        bytes[i] = static_cast<std::uint8_t>( i * 7 + seed );
    }
    return bytes;
}

Bytes Frame( Bytes const& payload, bool request = false ) {
    Bytes out;
    if ( request ) {
        out = { 0xFF, 0xFF };
    }
    out.push_back( static_cast<std::uint8_t>( payload.size() >> 8 ) );
    out.push_back( static_cast<std::uint8_t>( payload.size() ) );
    out.insert( out.end(), payload.begin(), payload.end() );
    return out;
}

Bytes Join( std::vector<Bytes> const& parts ) {
    Bytes out;
    for ( Bytes const& part : parts ) {
        out.insert( out.end(), part.begin(), part.end() );
    }
    return out;
}

// Records every Send call; optionally forwards the bytes to a stream (the far side).
class RecordingEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        if ( failAfter == 0 ) {
            throw SocketHasBeenClosed();
        }
        --failAfter;
        calls.emplace_back( data.begin(), data.end() );
        if ( farSide != nullptr ) {
            farSide->Receive( data, *this, nullptr );
        }
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return shared; }

    Bytes All() const { return Join( calls ); }

    std::vector<std::size_t> Sizes() const {
        std::vector<std::size_t> sizes;
        for ( Bytes const& call : calls ) {
            sizes.push_back( call.size() );
        }
        return sizes;
    }

    std::vector<Bytes> calls;
    StreamPump::Stream* farSide = nullptr;
    std::size_t failAfter = static_cast<std::size_t>( -1 );
    std::shared_ptr<MessageEndpoint> shared;
};

// Collects datagrams; may answer with a fixed result or throw.
class Collector : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* ) override {
        datagrams.emplace_back( data.begin(), data.end() );
        sendCallsAtDelivery.push_back( dynamic_cast<RecordingEndpoint&>( endpoint ).calls.size() );
        if ( onReceive ) {
            onReceive( data );
        }
        return result;
    }

    std::vector<Bytes> datagrams;
    std::vector<std::size_t> sendCallsAtDelivery;
    std::function<void( Range<std::uint8_t const*> )> onReceive;
    int result = 0;
};

struct Fixture : ::testing::Test {
    Posix::ThreadModel threadModel;
    SimulatedClock clock;
    StopEvent stop;
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
    std::unique_ptr<StreamToDatagramAdapter> reader =
        std::make_unique<StreamToDatagramAdapter>( clock, threadModel, collector, nullptr );
    RecordingEndpoint endpoint;

    int Feed( Bytes const& bytes ) { return reader->Receive( View( bytes ), endpoint, nullptr ); }

    // An empty piece is skipped: to a stream it would mean the end of the connection.
    int Feed( Bytes const& bytes, std::size_t from, std::size_t to ) {
        if ( from == to ) {
            return 0;
        }
        return reader->Receive(
            Range<std::uint8_t const*>( bytes.data() + from, bytes.data() + to ), endpoint,
            nullptr );
    }
};

using WriterTest = Fixture;

TEST_F( WriterTest, PiecesFollowThePerSendLimit ) {
    struct Case {
        unsigned limit;
        std::size_t size;
        bool request;
        std::vector<std::size_t> calls;
    } const cases[] = {
        { 1000, 2500, false, { 1002, 1000, 500 } },
        { 1000, 2500, true, { 1004, 1000, 500 } },
        { 14000, 100, false, { 102 } },
        { 65536, 65530, false, { 65532 } },  // counts as 65,534
        { 65534, 65530, true, { 65534 } },
        { 1, 3, false, { 3, 1, 1 } },
        { 0, 2, false, { 3, 1 } },  // below 1 counts as 1
        { 1000, 0, false, {} },     // an empty datagram writes nothing, not even a header
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.limit ) + "/" + std::to_string( c.size ) );
        RecordingEndpoint out;
        DatagramToStreamAdapter writer( c.limit );
        Bytes const payload = Pattern( c.size );
        if ( c.request ) {
            DatagramAckReceiver receiver( clock, threadModel );
            EXPECT_THROW( writer.SendWithAck( receiver, 0, out, View( payload ), stop ),
                          StreamDatagramNotAcked );
        } else {
            writer.Send( out, View( payload ), stop );
        }
        EXPECT_EQ( out.Sizes(), c.calls );
        EXPECT_EQ( out.All(), c.size == 0 ? Bytes() : Frame( payload, c.request ) );
    }
}

TEST_F( WriterTest, LargestDatagramRoundTripsAndOneMoreIsRefused ) {
    Bytes const largest = Pattern( 65530 );
    DatagramToStreamAdapter writer( 14000 );
    endpoint.farSide = reader.get();
    writer.Send( endpoint, View( largest ), stop );
    ASSERT_EQ( collector->datagrams.size(), 1u );
    EXPECT_EQ( collector->datagrams[0], largest );

    RecordingEndpoint untouched;
    Bytes const tooBig = Pattern( 65531 );
    EXPECT_THROW( writer.Send( untouched, View( tooBig ), stop ), StreamDatagramTooBig );
    EXPECT_TRUE( untouched.calls.empty() );
}

// An independent framer: the wire bytes must match what Python's struct module makes.
TEST_F( WriterTest, MatchesPythonFramer ) {
    std::string const script =
        "import struct,sys\n"
        "out=b''\n"
        "for n in (1,3,300,65530):\n"
        "    p=bytes((i*7)%256 for i in range(n))\n"
        "    out+=b'\\xff\\xff'+struct.pack('>H',n)+p if n==300 else struct.pack('>H',n)+p\n"
        "sys.stdout.write(out.hex())\n";
    FILE* pipe = popen( ( "python3 -c \"" + script + "\"" ).c_str(), "r" );
    ASSERT_NE( pipe, nullptr );
    std::string hex;
    char chunk[4096];
    for ( std::size_t n; ( n = fread( chunk, 1, sizeof chunk, pipe ) ) > 0; ) {
        hex.append( chunk, n );
    }
    ASSERT_EQ( pclose( pipe ), 0 );

    DatagramAckReceiver receiver( clock, threadModel );
    RecordingEndpoint out;
    DatagramToStreamAdapter writer( 14000 );
    for ( std::size_t n : { 1, 3, 300, 65530 } ) {
        Bytes const payload = Pattern( n );
        if ( n == 300 ) {
            EXPECT_THROW( writer.SendWithAck( receiver, 0, out, View( payload ), stop ),
                          StreamDatagramNotAcked );
        } else {
            writer.Send( out, View( payload ), stop );
        }
    }
    std::string ours;
    for ( std::uint8_t byte : out.All() ) {
        char two[3];
        std::snprintf( two, sizeof two, "%02x", byte );
        ours += two;
    }
    EXPECT_EQ( ours, hex );
}

// Records of a consolidated buffer: native-order length, then payload.
Bytes Record( Bytes const& payload ) {
    std::uint16_t const n = static_cast<std::uint16_t>( payload.size() );
    Bytes out( reinterpret_cast<std::uint8_t const*>( &n ),
               reinterpret_cast<std::uint8_t const*>( &n ) + 2 );
    out.insert( out.end(), payload.begin(), payload.end() );
    return out;
}

TEST_F( WriterTest, ConsolidatedBufferPacksFramesAndSkipsEmptyRecords ) {
    std::vector<Bytes> const payloads = { Pattern( 5, 1 ), Pattern( 0 ),      Pattern( 2500, 2 ),
                                          Pattern( 1, 3 ), Pattern( 998, 4 ), Pattern( 4000, 5 ) };
    std::vector<Bytes> records;
    std::vector<Bytes> frames;
    for ( Bytes const& p : payloads ) {
        records.push_back( Record( p ) );
        if ( !p.empty() ) {
            frames.push_back( Frame( p ) );
        }
    }
    for ( unsigned limit : { 1u, 3u, 7u, 1000u, 65536u } ) {
        SCOPED_TRACE( limit );
        RecordingEndpoint out;
        DatagramToStreamAdapter( limit ).SendMultiple( out, View( Join( records ) ), stop );
        EXPECT_EQ( out.All(), Join( frames ) );
        for ( Bytes const& call : out.calls ) {
            EXPECT_LE( call.size(), std::max( limit, 3u ) );
        }
    }
    RecordingEndpoint packed;
    DatagramToStreamAdapter( 1000 ).SendMultiple( packed, View( Join( records ) ), stop );
    EXPECT_EQ( packed.Sizes(),
               ( std::vector<std::size_t>{ 1000, 1000, 1000, 1000, 1000, 1000, 1000, 514 } ) );
}

TEST_F( WriterTest, BrokenConsolidatedBufferSendsOnlyFinishedPieces ) {
    Bytes const first = Record( Pattern( 1500 ) );
    Bytes truncated = Record( Pattern( 10 ) );
    truncated.pop_back();
    RecordingEndpoint out;
    EXPECT_THROW( DatagramToStreamAdapter( 1000 ).SendMultiple(
                      out, View( Join( { first, truncated } ) ), stop ),
                  StreamDatagramInvalidData );
    // The first full piece went out; the rest of the first frame sat in the unsent piece.
    EXPECT_EQ( out.Sizes(), std::vector<std::size_t>{ 1000 } );

    Bytes oneByte = first;
    oneByte.push_back( 0 );
    RecordingEndpoint out2;
    EXPECT_THROW( DatagramToStreamAdapter( 1000 ).SendMultiple( out2, View( oneByte ), stop ),
                  StreamDatagramInvalidData );

    std::uint16_t const huge = 65531;
    Bytes tooBig( reinterpret_cast<std::uint8_t const*>( &huge ),
                  reinterpret_cast<std::uint8_t const*>( &huge ) + 2 );
    RecordingEndpoint out3;
    EXPECT_THROW( DatagramToStreamAdapter( 1000 ).SendMultiple( out3, View( tooBig ), stop ),
                  StreamDatagramTooBig );
    EXPECT_TRUE( out3.calls.empty() );
}

using ReaderTest = Fixture;

// A server keeps one reader per idle connection: the frame buffer must not live in the object.
static_assert( sizeof( StreamToDatagramAdapter ) < 1024 );

TEST_F( ReaderTest, EverySplitOfTheStreamDeliversTheSameDatagramsOnce ) {
    // A plain frame, a frame with a request and one whose length bytes are FF-free edge values.
    Bytes const a = Pattern( 3 );
    Bytes const b = Pattern( 256, 9 );
    Bytes const c = Pattern( 1, 0xFF );
    Bytes const stream = Join( { Frame( a ), Frame( b, true ), Frame( c ) } );
    std::size_t const n = stream.size();
    for ( std::size_t i = 0; i <= n; ++i ) {
        for ( std::size_t j = i; j <= n; j += ( j < i + 8 || j + 8 > n ) ? 1 : 37 ) {
            SCOPED_TRACE( std::to_string( i ) + "," + std::to_string( j ) );
            collector->datagrams.clear();
            endpoint.calls.clear();
            reader->Reset();
            EXPECT_EQ( Feed( stream, 0, i ), 0 );
            EXPECT_EQ( Feed( stream, i, j ), 0 );
            EXPECT_EQ( Feed( stream, j, n ), 0 );
            ASSERT_EQ( collector->datagrams, ( std::vector<Bytes>{ a, b, c } ) );
            EXPECT_EQ( endpoint.calls, ( std::vector<Bytes>{ { 0x01, 0x00 } } ) );
        }
    }
}

TEST_F( ReaderTest, OneByteAtATimeAcknowledgesAfterTheHandler ) {
    Bytes const payload = Pattern( 40 );
    Bytes const stream = Frame( payload, true );
    for ( std::size_t i = 0; i < stream.size(); ++i ) {
        EXPECT_EQ( Feed( stream, i, i + 1 ), 0 );
        if ( i + 1 < stream.size() ) {
            EXPECT_TRUE( collector->datagrams.empty() );
        }
    }
    ASSERT_EQ( collector->datagrams, std::vector<Bytes>{ payload } );
    EXPECT_EQ( collector->sendCallsAtDelivery, std::vector<std::size_t>{ 0 } );
    EXPECT_EQ( endpoint.calls, ( std::vector<Bytes>{ { 0x00, 40 } } ) );
}

TEST_F( ReaderTest, ThreeFramesInOneCallArriveInOrderWithinIt ) {
    Bytes const stream =
        Join( { Frame( Pattern( 1, 1 ) ), Frame( Pattern( 2, 2 ) ), Frame( Pattern( 3, 3 ) ) } );
    EXPECT_EQ( Feed( stream ), 0 );
    EXPECT_EQ( collector->datagrams,
               ( std::vector<Bytes>{ Pattern( 1, 1 ), Pattern( 2, 2 ), Pattern( 3, 3 ) } ) );
}

TEST_F( ReaderTest, ZeroLengthFramesAreSkippedAndStillAcknowledged ) {
    Bytes const stream =
        Join( { { 0, 0 }, { 0xFF, 0xFF, 0, 0 }, Frame( Pattern( 2 ) ), { 0, 0 } } );
    for ( std::size_t split = 0; split <= stream.size(); ++split ) {
        SCOPED_TRACE( split );
        reader->Reset();
        collector->datagrams.clear();
        endpoint.calls.clear();
        EXPECT_EQ( Feed( stream, 0, split ), 0 );
        EXPECT_EQ( Feed( stream, split, stream.size() ), 0 );
        EXPECT_EQ( collector->datagrams, std::vector<Bytes>{ Pattern( 2 ) } );
        EXPECT_EQ( endpoint.calls, ( std::vector<Bytes>{ { 0, 0 } } ) );
    }
}

TEST_F( ReaderTest, BadLengthsEndTheConnection ) {
    struct Case {
        Bytes stream;
        bool tooBig;
    } const cases[] = {
        { { 0xFF, 0xFF, 0xFF, 0xFF }, false },  // a second request
        { { 0xFF, 0xFB, 1 }, true },            // 65,531
        { { 0xFF, 0xFC }, true },
        { { 0xFF, 0xFD, 0 }, true },
        { { 0xFF, 0xFE }, true },
        { { 0xFF, 0xFF, 0xFF, 0xFE }, true },  // request, then 65,534
    };

    for ( Case const& c : cases ) {
        for ( std::size_t split = 0; split <= c.stream.size(); ++split ) {
            SCOPED_TRACE( split );
            reader->Reset();
            auto feed = [&] {
                Feed( c.stream, 0, split );
                Feed( c.stream, split, c.stream.size() );
            };
            if ( c.tooBig ) {
                EXPECT_THROW( feed(), StreamDatagramTooBig );
            } else {
                EXPECT_THROW( feed(), StreamDatagramInvalidData );
            }
        }
    }
}

TEST_F( ReaderTest, RequestAloneAtTheEndOfACallWaitsForItsFrame ) {
    EXPECT_EQ( Feed( Bytes{ 0xFF, 0xFF } ), 0 );
    EXPECT_EQ( Feed( Frame( Pattern( 4 ) ) ), 0 );
    EXPECT_EQ( collector->datagrams.size(), 1u );
    EXPECT_EQ( endpoint.calls, ( std::vector<Bytes>{ { 0, 4 } } ) );
}

TEST_F( ReaderTest, TLSHelloOnlyAtTheFirstIncompleteDatagram ) {
    Bytes const hello = { 0x16, 0x03, 0x01, 0x02, 0x00 };
    EXPECT_EQ( Feed( hello ), 1 );

    reader->Reset();
    EXPECT_EQ( Feed( Bytes{ 0x00, 0x05, 1, 2 } ),
               0 );  // an earlier incomplete datagram used the check
    EXPECT_EQ( Feed( Bytes{ 3, 4, 5 } ), 0 );
    EXPECT_EQ( Feed( hello ), 0 );

    // Length bytes split over two calls do not count.
    reader->Reset();
    EXPECT_EQ( Feed( Bytes{ 0x16 } ), 0 );
    EXPECT_EQ( Feed( Bytes{ 0x03, 0x01 } ), 0 );
}

TEST_F( ReaderTest, HandlerResultEndsTheConnectionAfterTheAcknowledgement ) {
    collector->result = 1;
    Bytes const stream = Join( { Frame( Pattern( 2 ), true ), Frame( Pattern( 3 ) ) } );
    EXPECT_EQ( Feed( stream ), 1 );
    EXPECT_EQ( collector->datagrams.size(), 1u );
    EXPECT_EQ( endpoint.calls, ( std::vector<Bytes>{ { 0, 2 } } ) );
    EXPECT_EQ( Feed( Bytes() ), 1 );
}

class SwitchToReflection : public DatagramReflectionSwitch {
public:
    explicit SwitchToReflection( std::shared_ptr<DatagramAckReceiver>* taken ) : m_taken( taken ) {}

    void TakeOver( std::shared_ptr<MessageEndpoint>,
                   std::shared_ptr<DatagramAckReceiver> receiver ) const override {
        *m_taken = receiver;
    }

private:
    std::shared_ptr<DatagramAckReceiver>* m_taken;
};

TEST_F( ReaderTest, ReflectionSwitchTurnsLaterBytesIntoAcknowledgements ) {
    std::shared_ptr<DatagramAckReceiver> taken;
    collector->onReceive = [&]( Range<std::uint8_t const*> data ) {
        if ( data.size() == 7 ) {
            throw SwitchToReflection( &taken );
        }
    };
    Bytes const stream = Join( { Frame( Pattern( 7 ), true ), Frame( Pattern( 3 ) ) } );
    EXPECT_EQ( Feed( stream ), 0 );
    ASSERT_TRUE( taken );
    EXPECT_TRUE( reader->IsReflecting() );
    EXPECT_EQ( collector->datagrams.size(), 1u );  // the frame after the switch was dropped
    EXPECT_TRUE( endpoint.calls.empty() );         // and the switching datagram is not acknowledged
    EXPECT_EQ( Feed( Bytes{ 0x00, 0x09 } ), 0 );
    EXPECT_EQ( taken->WaitForAck( 0 ), Potential<unsigned short>( 9 ) );
    EXPECT_EQ( Feed( Bytes() ), 1 );
    EXPECT_TRUE( taken->IsClosedForTesting() );
}

using AckReceiverTest = Fixture;

TEST_F( AckReceiverTest, SplitAcknowledgementsQueueOnceInOrder ) {
    DatagramAckReceiver receiver( clock, threadModel );
    EXPECT_EQ( receiver.Receive( View( Bytes{ 0x01 } ), endpoint, nullptr ), 0 );
    EXPECT_EQ( receiver.WaitForAck( 0 ), Potential<unsigned short>() );
    EXPECT_EQ( receiver.Receive( View( Bytes{ 0x02, 0x00, 0x07, 0xAB } ), endpoint, nullptr ), 0 );
    EXPECT_EQ( receiver.Receive( View( Bytes{ 0xCD } ), endpoint, nullptr ), 0 );
    EXPECT_EQ( receiver.WaitForAck( 0 ), Potential<unsigned short>( 0x0102 ) );
    EXPECT_EQ( receiver.WaitForAck( 0 ), Potential<unsigned short>( 7 ) );
    EXPECT_EQ( receiver.WaitForAck( 0 ), Potential<unsigned short>( 0xABCD ) );
    EXPECT_EQ( receiver.WaitForAck( 0 ), Potential<unsigned short>() );
}

TEST_F( AckReceiverTest, ClosedReceiverHandsOutWhatItHasThenNothing ) {
    DatagramAckReceiver receiver( clock, threadModel );
    receiver.Receive( View( Bytes{ 0, 5 } ), endpoint, nullptr );
    EXPECT_EQ( receiver.Receive( View( Bytes() ), endpoint, nullptr ), 1 );
    EXPECT_EQ( receiver.WaitForAck( 1000 ), Potential<unsigned short>( 5 ) );
    EXPECT_EQ( receiver.WaitForAck( 1000 ), Potential<unsigned short>() );  // at once: closed
}

// The deadline is read on the injected clock: a simulated clock that does not move makes the
// wait end by the condition's own time-out.
TEST_F( AckReceiverTest, AcknowledgedSendsCountAndTimeOut ) {
    CapturedLog log;
    DatagramAckReceiver receiver( clock, threadModel );
    // The reader answers on its endpoint, which feeds the receiver.
    RecordingEndpoint back;
    back.farSide = &receiver;

    struct Loop : RecordingEndpoint {
        StreamPump::Stream* reader;
        RecordingEndpoint* back;

        void Send( Range<std::uint8_t const*> data ) override {
            RecordingEndpoint::Send( data );
            reader->Receive( data, *back, nullptr );
        }
    } loop;

    loop.reader = reader.get();
    loop.back = &back;

    DatagramToStreamAdapter writer( 14000 );
    for ( std::size_t n : { 1, 100, 14000, 65530 } ) {
        Bytes const payload = Pattern( n );
        writer.SendWithAck( receiver, 0.001, loop, View( payload ), stop );
    }
    EXPECT_EQ( collector->datagrams.size(), 4u );

    // A stale acknowledgement is taken by the next send, which then sees the wrong value.
    receiver.Receive( View( Bytes{ 0, 3 } ), endpoint, nullptr );
    Bytes const two = Pattern( 2 );
    RecordingEndpoint unanswered;
    EXPECT_THROW( writer.SendWithAck( receiver, 0.001, unanswered, View( two ), stop ),
                  StreamDatagramBadAck );
    EXPECT_TRUE( log.Contains( "Size acknowledgement value was not correct (3!=2)" ) );
    EXPECT_THROW( writer.SendWithAck( receiver, 0.01, unanswered, View( two ), stop ),
                  StreamDatagramNotAcked );
    EXPECT_TRUE( log.Contains( "Timed out trying to get size acknowledgement" ) );
}

TEST_F( AckReceiverTest, FloodingPeerIsCutOff ) {
    DatagramAckReceiver receiver( clock, threadModel );
    Bytes const queueFull( 2 * DatagramAckReceiver::MAX_QUEUED_ACKS, 0 );
    EXPECT_EQ( receiver.Receive( View( queueFull ), endpoint, nullptr ), 0 );
    EXPECT_FALSE( receiver.IsClosedForTesting() );
    EXPECT_EQ( receiver.Receive( View( Bytes{ 0, 1 } ), endpoint, nullptr ), 1 );
    EXPECT_TRUE( receiver.IsClosedForTesting() );
    // What was queued is still handed out, then nothing.
    for ( std::size_t i = 0; i < DatagramAckReceiver::MAX_QUEUED_ACKS; ++i ) {
        EXPECT_TRUE( receiver.WaitForAck( 0 ).Exists() );
    }
    EXPECT_FALSE( receiver.WaitForAck( 10 ).Exists() );
}

TEST( DatagramCopyTest, CopiesIntoBufferOrNewArray ) {
    Bytes const bytes = Pattern( 10 );
    Datagram const original{ SocketAddress(), View( bytes ) };
    Bytes buffer( 10 );
    Datagram const copy =
        CopyDatagram( original, Range<std::uint8_t*>( buffer.data(), buffer.data() + 10 ) );
    EXPECT_EQ( copy.bytes.begin(), buffer.data() );
    EXPECT_EQ( buffer, bytes );
    EXPECT_THROW(
        CopyDatagram( original, Range<std::uint8_t*>( buffer.data(), buffer.data() + 9 ) ),
        OutputRangeTooSmall );
    OwnedDatagram const owned = CopyDatagram( original );
    EXPECT_EQ( Bytes( owned.Get().bytes.begin(), owned.Get().bytes.end() ), bytes );
}

}  // namespace
