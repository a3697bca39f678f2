// AckBenchmark.cpp - acknowledged datagram sends on one loopback connection, through the framing
// and a POSIX pump on each side, against a raw blocking ping-pong of the same bytes.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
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
    std::vector<std::uint8_t> frame( 4 + payload.size() );
    frame[0] = 0xFF;
    frame[1] = 0xFF;
    frame[2] = static_cast<std::uint8_t>( payload.size() >> 8 );
    frame[3] = static_cast<std::uint8_t>( payload.size() );
    std::copy( payload.begin(), payload.end(), frame.begin() + 4 );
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

// The same thread shape as the framed path, without the system's code: both sides wait in poll
// before each recv, and a reader thread on the client hands each answer to the sender through a
// mutex and condition variable. It tells the cost of that shape from the cost of the framing.
void RawPingPongThroughReaderThread( benchmark::State& state ) {
    NetworkTest::Fixture fixture;
    NetworkTest::Fixture::Pair pair = fixture.Connect( NetworkTest::IP4Loopback() );
    int const client = Descriptor( *pair.client );
    int const server = Descriptor( *pair.server );

    std::vector<std::uint8_t> const payload( std::size_t( state.range( 0 ) ), 0x5a );
    std::vector<std::uint8_t> const frame = Frame( payload );
    auto polledReceive = []( int descriptor, std::uint8_t* bytes, std::size_t size ) {
        pollfd wait = { descriptor, POLLIN, 0 };
        if ( ::poll( &wait, 1, 1000 ) <= 0 ) {
            return ssize_t( 0 );
        }
        return ::recv( descriptor, bytes, size, 0 );
    };
    std::thread answerer( [&, size = frame.size()] {
        std::vector<std::uint8_t> buffer( size );
        std::size_t held = 0;
        for ( ;; ) {
            ssize_t const n =
                polledReceive( server, buffer.data() + held,
                               std::min( size - held, Posix::StreamPump::kReceiveBufferSize ) );
            if ( n <= 0 ) {
                return;
            }
            held += std::size_t( n );
            if ( held == size ) {
                held = 0;
                std::uint8_t const answer[2] = { buffer[2], buffer[3] };
                if ( !SendAll( server, answer, sizeof answer ) ) {
                    return;
                }
            }
        }
    } );
    std::mutex mutex;
    std::condition_variable answered;
    std::deque<std::uint16_t> answers;
    bool closed = false;
    std::thread reader( [&] {
        std::uint8_t answer[2];
        while ( polledReceive( client, answer, sizeof answer ) == 2 ) {
            std::lock_guard<std::mutex> const lock( mutex );
            answers.push_back( std::uint16_t( ( answer[0] << 8 ) | answer[1] ) );
            answered.notify_all();
        }
        std::lock_guard<std::mutex> const lock( mutex );
        closed = true;
        answered.notify_all();
    } );
    for ( auto _ : state ) {
        if ( !SendAll( client, frame.data(), frame.size() ) ) {
            state.SkipWithError( "the ping-pong broke" );
            break;
        }
        std::unique_lock<std::mutex> lock( mutex );
        answered.wait( lock, [&] { return !answers.empty() || closed; } );
        if ( answers.empty() || answers.front() != payload.size() ) {
            state.SkipWithError( "the ping-pong broke" );
            break;
        }
        answers.pop_front();
    }
    state.SetItemsProcessed( state.iterations() );
    pair.client->Shutdown();
    answerer.join();
    reader.join();
}

}  // namespace

BENCHMARK( FramedAckedSends )->Arg( 64 )->Arg( 1400 )->Arg( 14000 )->UseRealTime();
BENCHMARK( RawPingPong )->Arg( 64 )->Arg( 1400 )->Arg( 14000 )->UseRealTime();
BENCHMARK( RawPingPongThroughReaderThread )->Arg( 64 )->Arg( 1400 )->Arg( 14000 )->UseRealTime();
