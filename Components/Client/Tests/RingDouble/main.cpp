// main.cpp - a registration server double for agents run by hand on one machine: it writes a
// server key for them, then answers every registration with a ring of the given listen ports on
// 127.0.0.1. Prints its port, then one line per request with the wall-clock time of arrival.
//
// Usage: RingRegistrationDouble <key folder> <listen port>...

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Client/Tests/RegistrationServerDouble.h"
#include "Client/Tests/ServerKeyFile.h"
#include "Network/SocketAddress.h"
#include "Runtime/AbsoluteTime.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal( int ) {
    g_stop = 1;
}

double WallSeconds() {
    return std::chrono::duration<double>( std::chrono::system_clock::now().time_since_epoch() )
        .count();
}

}  // namespace

int main( int argc, char** argv ) {
    if ( argc < 3 ) {
        std::cerr << "Usage: RingRegistrationDouble <key folder> <listen port>..." << std::endl;
        return 1;
    }
    WriteServerPublicKey( argv[1] );
    std::vector<SocketAddress> ring;
    for ( int i = 2; i < argc; ++i ) {
        ring.push_back( Posix::MakeIP4SocketAddress(
            127, 0, 0, 1, static_cast<unsigned short>( std::stoi( argv[i] ) ) ) );
    }
    ::signal( SIGINT, OnSignal );
    ::signal( SIGTERM, OnSignal );
    RegistrationDouble::Server server;
    std::printf( "port %u\n", server.Port() );
    std::fflush( stdout );
    RegistrationDouble::ServeRing( server, ring,
                                   [] { return Time_t_to_AbsoluteTime( ::time( nullptr ) ); } );
    std::size_t reported = 0;
    while ( g_stop == 0 ) {
        std::this_thread::sleep_for( std::chrono::milliseconds( 20 ) );
        std::size_t const count = server.Requests().size();
        for ( ; reported < count; ++reported ) {
            std::optional<SocketAddress> const agent = server.RequestAddress( reported );
            std::printf( "%s %.3f %s\n", agent ? "request" : "other", WallSeconds(),
                         agent ? agent->ToString().c_str() : "-" );
        }
        std::fflush( stdout );
    }
    return 0;
}
