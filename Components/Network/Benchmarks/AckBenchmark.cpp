// AckBenchmark.cpp - acknowledged datagram sends on one loopback connection, through the framing
// and a POSIX pump on each side, against a raw blocking ping-pong of the same bytes.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Network/DatagramFraming.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Network/Tests/NetworkTestSupport.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/StopEvent.h"

namespace {

// Counts the datagrams the reader hands on, so that a lost or merged frame shows.
class CountingHandler : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        bytes.fetch_add( data.size(), std::memory_order_relaxed );
        return 0;
    }

    std::atomic<std::size_t> bytes{ 0 };
};

int Descriptor( StreamSocket& socket ) {
    return static_cast<Posix::StreamSocket&>( socket ).Descriptor().Value();
}

// The frame exactly as the framing writes it: the request, the big-endian length, the payload.
std::vector<std::uint8_t> Frame( std::vector<std::uint8_t> const& payload ) {
    std::vector<std::uint8_t> frame = { 0xFF, 0xFF,
                                        static_cast<std::uint8_t>( payload.size() >> 8 ),
                                        static_cast<std::uint8_t>( payload.size() ) };
    frame.insert( frame.end(), payload.begin(), payload.end() );
    return frame;
}

bool SendAll( int descriptor, std::uint8_t const* bytes, std::size_t size ) {
    while ( size != 0 ) {
        ssize_t const n = ::send( descriptor, bytes, size, MSG_NOSIGNAL );
        if ( n <= 0 ) {
            return false;
        }
        bytes += n;
        size -= std::size_t( n );
    }
    return true;
}

// Reads in pieces of at most `piece` bytes.
bool ReceiveAll( int descriptor, std::uint8_t* bytes, std::size_t size, std::size_t piece ) {
    while ( size != 0 ) {
        ssize_t const n = ::recv( descriptor, bytes, std::min( size, piece ), 0 );
        if ( n <= 0 ) {
            return false;
        }
        bytes += n;
        size -= std::size_t( n );
    }
    return true;
}

// The client's pump feeds the acknowledgement receiver; the server's pump feeds the framing
// reader, which answers each request. The sending thread waits for every answer in turn.
void FramedAckedSends( benchmark::State& state ) {
    Posix::InstallEmptySignalAction( SIGUSR1 );
    NetworkTest::Fixture fixture;
    NetworkTest::Fixture::Pair pair = fixture.Connect( NetworkTest::IP4Loopback() );
    SocketAddress const serverAddress = pair.listener->Address();

    auto handler = std::make_shared<CountingHandler>();
    Posix::StreamPump serverPump( fixture.threadModel, fixture.clock );
    serverPump.Start( OwnedStreamSocket( pair.server.release() ), pair.peer, 600.0,
                      std::make_shared<StreamToDatagramAdapter>( fixture.clock, fixture.threadModel,
                                                                 handler, nullptr ) );
    auto receiver = std::make_shared<DatagramAckReceiver>( fixture.clock, fixture.threadModel );
    Posix::StreamPump clientPump( fixture.threadModel, fixture.clock );
    clientPump.Start( OwnedStreamSocket( pair.client.release() ), serverAddress, 600.0, receiver );
    std::shared_ptr<MessageEndpoint> const endpoint = clientPump.GetSharedEndpoint();

    std::vector<std::uint8_t> const payload( std::size_t( state.range( 0 ) ), 0x5a );
    Range<std::uint8_t const*> const datagram( payload.data(), payload.data() + payload.size() );
    StopEvent stop;
    for ( auto _ : state ) {
        // Made per send, as the message sender does.
        DatagramToStreamAdapter adapter;
        adapter.SendWithAck( *receiver, 10.0, *endpoint, datagram, stop );
    }
    if ( handler->bytes.load() != state.iterations() * payload.size() ) {
        state.SkipWithError( "the reader did not hand on every datagram whole" );
    }
    state.SetItemsProcessed( state.iterations() );
    clientPump.Stop();
    serverPump.Stop();
}

// The baseline: a blocking send of the same frame and a blocking receive of the 2-byte answer,
// against a thread that reads the whole frame, 5,000 bytes at a time, and answers with its
// length.
void RawPingPong( benchmark::State& state ) {
    NetworkTest::Fixture fixture;
    NetworkTest::Fixture::Pair pair = fixture.Connect( NetworkTest::IP4Loopback() );
    int const client = Descriptor( *pair.client );
    int const server = Descriptor( *pair.server );

    std::vector<std::uint8_t> const payload( std::size_t( state.range( 0 ) ), 0x5a );
    std::vector<std::uint8_t> const frame = Frame( payload );
    std::thread answerer( [server, size = frame.size()] {
        std::vector<std::uint8_t> buffer( size );
        // Read as the pump reads, so that both sides make the same receiving calls.
        while ( ReceiveAll( server, buffer.data(), size, Posix::StreamPump::kReceiveBufferSize ) ) {
            std::uint8_t const answer[2] = { buffer[2], buffer[3] };
            if ( !SendAll( server, answer, sizeof answer ) ) {
                return;
            }
        }
    } );
    std::uint8_t answer[2];
    for ( auto _ : state ) {
        if ( !SendAll( client, frame.data(), frame.size() ) ||
             !ReceiveAll( client, answer, sizeof answer, sizeof answer ) ||
             std::memcmp( answer, frame.data() + 2, 2 ) != 0 ) {
            state.SkipWithError( "the ping-pong broke" );
            break;
        }
    }
    state.SetItemsProcessed( state.iterations() );
    pair.client->Shutdown();
    answerer.join();
}

}  // namespace

BENCHMARK( FramedAckedSends )->Arg( 64 )->Arg( 1400 )->Arg( 14000 )->UseRealTime();
BENCHMARK( RawPingPong )->Arg( 64 )->Arg( 1400 )->Arg( 14000 )->UseRealTime();
