// ConnectBenchmark.cpp - connect, accept and close on the loopback address through the POSIX
// network against the same system calls made directly.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

void ConnectAcceptClose( benchmark::State& state ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network( threadModel, clock );
    std::unique_ptr<ListeningSocket> listener(
        network.NewListeningSocket( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), 128 ) );
    SocketAddress const address = listener->Address();
    for ( auto _ : state ) {
        OwnedStreamSocket client( network.NewStreamSocket( address, 5.0 ) );
        SocketAddress peer;
        OwnedStreamSocket server( listener->NewAcceptedConnection( peer ) );
    }
    state.SetItemsProcessed( state.iterations() );
}

// The baseline: socket, connect, accept and close with no time-out, options or objects.
void RawConnectAcceptClose( benchmark::State& state ) {
    int const listener = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t length = sizeof address;
    bind( listener, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    listen( listener, 128 );
    getsockname( listener, reinterpret_cast<sockaddr*>( &address ), &length );
    for ( auto _ : state ) {
        int const client = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
        connect( client, reinterpret_cast<sockaddr*>( &address ), sizeof address );
        int const server = accept4( listener, nullptr, nullptr, SOCK_CLOEXEC );
        shutdown( server, SHUT_RDWR );
        close( server );
        shutdown( client, SHUT_RDWR );
        close( client );
    }
    close( listener );
    state.SetItemsProcessed( state.iterations() );
}

}  // namespace

BENCHMARK( ConnectAcceptClose );
BENCHMARK( RawConnectAcceptClose );
