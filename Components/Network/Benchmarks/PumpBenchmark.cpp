// PumpBenchmark.cpp - the POSIX stream pump moving 14,000-byte datagrams over loopback against a
// thread of raw poll and recv(5000), and the recyclable pool against new and delete of 64 KiB.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Network/RecyclablePool.h"
#include "Network/Tests/NetworkTestSupport.h"
#include "Runtime/Posix/SignalAction.h"

namespace {

constexpr std::size_t kDatagram = 14000;

// Sends one datagram per iteration and waits until the receiving side has counted it.
void SendAndAwait( benchmark::State& state,
                   StreamSocket& client,
                   std::atomic<std::size_t>& received ) {
    std::vector<std::uint8_t> const datagram( kDatagram, 0x5a );
    std::size_t expected = 0;
    for ( auto _ : state ) {
        client.Send(
            Range<std::uint8_t const*>( datagram.data(), datagram.data() + datagram.size() ) );
        expected += kDatagram;
        while ( received.load( std::memory_order_acquire ) < expected ) {
        }
    }
    state.SetBytesProcessed( std::int64_t( expected ) );
}

class CountingStream : public StreamPump::Stream {
public:
    explicit CountingStream( std::atomic<std::size_t>& received ) : m_received( received ) {}

    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        m_received.fetch_add( data.size(), std::memory_order_release );
        return 0;
    }

private:
    std::atomic<std::size_t>& m_received;
};

void PumpDatagrams( benchmark::State& state ) {
    Posix::InstallEmptySignalAction( SIGUSR1 );
    NetworkTest::Fixture fixture;
    NetworkTest::Fixture::Pair pair = fixture.Connect( NetworkTest::IP4Loopback() );
    std::atomic<std::size_t> received{ 0 };
    Posix::StreamPump pump( fixture.threadModel, fixture.clock );
    pump.Start( OwnedStreamSocket( pair.server.release() ), pair.peer, 600.0,
                std::make_shared<CountingStream>( received ) );
    SendAndAwait( state, *pair.client, received );
    pump.Stop();
}

// The baseline: a plain thread waiting in poll and reading 5000 bytes at a time.
void RawPollRecvDatagrams( benchmark::State& state ) {
    NetworkTest::Fixture fixture;
    NetworkTest::Fixture::Pair pair = fixture.Connect( NetworkTest::IP4Loopback() );
    int const descriptor = static_cast<Posix::StreamSocket&>( *pair.server ).Descriptor().Value();
    std::atomic<std::size_t> received{ 0 };
    std::atomic<bool> stop{ false };
    std::thread receiver( [&] {
        std::uint8_t buffer[5000];
        while ( !stop.load() ) {
            pollfd wait = { descriptor, POLLIN, 0 };
            if ( ::poll( &wait, 1, 1000 ) > 0 ) {
                ssize_t const n = ::recv( descriptor, buffer, sizeof buffer, 0 );
                if ( n <= 0 ) {
                    return;
                }
                received.fetch_add( std::size_t( n ), std::memory_order_release );
            }
        }
    } );
    SendAndAwait( state, *pair.client, received );
    stop = true;
    pair.client->Shutdown();
    receiver.join();
}

// About the size of the framing reader the pool lends.
struct Block {
    virtual ~Block() = default;

    void Reset() { used = 0; }

    std::size_t used = 0;
    std::uint8_t bytes[64 * 1024];
};

Posix::ThreadModel g_threadModel;
RecyclablePool<Block> g_pool( g_threadModel, [] { return new Block; } );

void PoolGetRelease( benchmark::State& state ) {
    for ( auto _ : state ) {
        std::shared_ptr<Block> block = g_pool.Get();
        benchmark::DoNotOptimize( block.get() );
    }
    state.SetItemsProcessed( state.iterations() );
}

// The baseline: a fresh 64 KiB object each time.
void NewDeleteBlock( benchmark::State& state ) {
    for ( auto _ : state ) {
        std::unique_ptr<Block> block( new Block );
        benchmark::DoNotOptimize( block.get() );
    }
    state.SetItemsProcessed( state.iterations() );
}

// A fresh object made ready for use: the work the pool saves its borrowers.
void NewZeroedBlock( benchmark::State& state ) {
    for ( auto _ : state ) {
        std::unique_ptr<Block> block( new Block() );
        benchmark::DoNotOptimize( block.get() );
    }
    state.SetItemsProcessed( state.iterations() );
}

}  // namespace

BENCHMARK( PumpDatagrams )->UseRealTime();
BENCHMARK( RawPollRecvDatagrams )->UseRealTime();
BENCHMARK( PoolGetRelease )->Threads( 1 )->Threads( 4 )->Threads( 8 )->UseRealTime();
BENCHMARK( NewDeleteBlock )->Threads( 1 )->Threads( 4 )->Threads( 8 )->UseRealTime();
BENCHMARK( NewZeroedBlock )->Threads( 1 )->Threads( 4 )->Threads( 8 )->UseRealTime();
