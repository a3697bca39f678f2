// AcceptorBenchmark.cpp - connections accepted and carried up to their first datagram through the
// datagram acceptor and its accepting pump, against a raw accept of the same connections.

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"

namespace {

SocketAddress Loopback( unsigned short port = 0 ) {
    return Posix::MakeIP4SocketAddress( 127, 0, 0, 1, port );
}

std::uint8_t const kFrame[] = { 0, 4, 'p', 'i', 'n', 'g' };

// Baseline: connect, accept, one datagram's bytes read by the test thread itself.
void RawAccept( benchmark::State& state ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network( threadModel, clock );
    std::unique_ptr<ListeningSocket> listener( network.NewListeningSocket( Loopback(), 128 ) );
    SocketAddress const address = listener->Address();
    std::uint8_t buffer[16];
    for ( auto _ : state ) {
        OwnedStreamSocket client( network.NewStreamSocket( address, 5.0 ) );
        SocketAddress peer;
        OwnedStreamSocket server( listener->NewAcceptedConnection( peer ) );
        client->Send( Range<std::uint8_t const*>( kFrame, kFrame + sizeof kFrame ) );
        std::size_t got = 0;
        while ( got < sizeof kFrame ) {
            SplitRange<std::uint8_t*> const read = server->Receive( SplitRange<std::uint8_t*>(
                Range<std::uint8_t*>( buffer, buffer + sizeof buffer ) ) );
            got += read.Fore().size();
        }
    }
    state.SetItemsProcessed( state.iterations() );
}

class Counter : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        if ( data.empty() ) {
            return 1;
        }
        count.fetch_add( 1, std::memory_order_release );
        return 0;
    }

    std::atomic<unsigned> count{ 0 };
};

// The acceptor's road: accepting pump thread, pooled reader, a pump thread per connection, the
// datagram handed to the handler.
void AcceptorUpToFirstDatagram( benchmark::State& state ) {
    Posix::InstallEmptySignalAction( SIGUSR1 );
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network( threadModel, clock );
    ManualStopInterface stop;
    NetworkConfig config( clock, network, threadModel, "/nonexistent", Loopback( 1 ) );
    Posix::StreamPumpFactory pumps( network, threadModel );
    auto counter = std::make_shared<Counter>();
    DatagramOnStreamAcceptor acceptor( clock, 1, threadModel, network, config, pumps,
                                       OptionalRef<ConnectionFactories>(), counter, stop, false );
    Posix::ConnectionAcceptingPump accepting( network, threadModel, clock,
                                              [&] { return acceptor.LimitConnections(); } );
    SocketAddress address;
    {
        std::unique_ptr<ListeningSocket> probe( network.NewListeningSocket( Loopback(), 1 ) );
        address = probe->Address();
    }
    accepting.Start(
        address,
        [&]( SocketAddress const& from, OwnedStreamSocket socket ) {
            return acceptor.Accept( from, std::move( socket ) );
        },
        1024 );
    unsigned expected = 0;
    for ( auto _ : state ) {
        OwnedStreamSocket client( network.NewStreamSocket( address, 5.0 ) );
        client->Send( Range<std::uint8_t const*>( kFrame, kFrame + sizeof kFrame ) );
        ++expected;
        while ( counter->count.load( std::memory_order_acquire ) < expected ) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed( state.iterations() );
    accepting.Stop();
    pumps.Stop();
}

BENCHMARK( RawAccept )->UseRealTime();
BENCHMARK( AcceptorUpToFirstDatagram )->UseRealTime();

}  // namespace
