// main.cpp - the echo server run by hand (scripts/measure-connections.py): listens on the given
// address and port over the server's engine (or, with --posix, the agent's POSIX back end; with
// --bytes, echoing bytes without the datagram acceptor and its readers),
// prints "port <n>", then answers each line read from standard input with
// "accepted <n> echoed <n>" and ends at the end of its input.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <algorithm>
#include <atomic>

#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Network/Tests/Echo/EchoServer.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

void RaiseDescriptorLimit() {
    rlimit limit{};
    if ( getrlimit( RLIMIT_NOFILE, &limit ) == 0 ) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit( RLIMIT_NOFILE, &limit );
    }
}

struct NeverStopped : StopInterface {
    bool IsStopped() const override { return false; }
};

// Without framing or acceptor: each connection's pump sends back what it receives, so the memory
// per connection is the engine's own.
class ByteEchoServer {
public:
    ByteEchoServer( ConnectionAcceptingPump& acceptingPump, StreamPumpFactory& pumpFactory )
        : m_acceptingPump( acceptingPump ),
          m_pumpFactory( pumpFactory ),
          m_stream( std::make_shared<ByteEcho>( m_echoed ) ) {}

    void Start( SocketAddress const& address, unsigned backlog ) {
        m_acceptingPump.Start(
            address,
            [this]( SocketAddress const& from, OwnedStreamSocket socket ) {
                m_accepted.fetch_add( 1 );
                m_pumpFactory.GetStreamPump()->Start( std::move( socket ), from,
                                                      TimeDifference( 3600.0 ), m_stream );
                return false;
            },
            backlog );
    }

    void Stop() {
        m_acceptingPump.Stop();
        m_pumpFactory.Stop();
    }

    unsigned AcceptedCount() const { return m_accepted.load(); }

    unsigned EchoedCount() const { return m_echoed.load(); }

private:
    struct ByteEcho : StreamPump::Stream {
        explicit ByteEcho( std::atomic<unsigned>& echoed ) : m_echoed( echoed ) {}

        int Receive( Range<std::uint8_t const*> data, MessageEndpoint& endpoint, StopInterface* )
            override {
            if ( data.empty() ) {
                return 1;
            }
            endpoint.Send( data );
            m_echoed.fetch_add( 1 );
            return 0;
        }

        std::atomic<unsigned>& m_echoed;
    };

    ConnectionAcceptingPump& m_acceptingPump;
    StreamPumpFactory& m_pumpFactory;
    std::atomic<unsigned> m_accepted{ 0 };
    std::atomic<unsigned> m_echoed{ 0 };
    std::shared_ptr<ByteEcho> m_stream;
};

// The address function answers the bound address once the server listens.
template <typename Server, typename AddressFunction>
int Serve( Server& server,
           SocketAddress const& listen,
           AddressFunction const& address ) {
    server.Start( listen, 1024 );
    std::cout << "port " << ntohs( GetAddressPort( address() ) ) << std::endl;
    std::string line;
    while ( std::getline( std::cin, line ) ) {
        std::cout << "accepted " << server.AcceptedCount() << " echoed " << server.EchoedCount()
                  << std::endl;
    }
    server.Stop();
    return 0;
}

int Usage() {
    std::cerr << "usage: NetworkEchoServer [--posix | --bytes] [address [port]]\n";
    return 2;
}

}  // namespace

int main( int argc, char** argv ) {
    std::string address = "0.0.0.0";
    unsigned port = 0;
    bool posix = false;
    bool bytes = false;
    int position = 0;
    for ( int i = 1; i < argc; ++i ) {
        std::string const arg = argv[i];
        if ( arg == "--posix" ) {
            posix = true;
        } else if ( arg == "--bytes" ) {
            bytes = true;
        } else if ( position == 0 ) {
            address = arg;
            ++position;
        } else if ( position == 1 ) {
            port = unsigned( std::stoul( arg ) );
            ++position;
        } else {
            return Usage();
        }
    }
    RaiseDescriptorLimit();
    std::signal( SIGPIPE, SIG_IGN );
    Posix::InstallEmptySignalAction( SIGUSR1 );

    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network posixNetwork( threadModel, clock );
    SocketAddress listen;
    sockaddr_in ip4{};
    sockaddr_in6 ip6{};
    if ( inet_pton( AF_INET, address.c_str(), &ip4.sin_addr ) == 1 ) {
        ip4.sin_family = AF_INET;
        ip4.sin_port = htons( std::uint16_t( port ) );
        listen = Posix::MakeSocketAddress( ip4 );
    } else if ( inet_pton( AF_INET6, address.c_str(), &ip6.sin6_addr ) == 1 ) {
        ip6.sin6_family = AF_INET6;
        ip6.sin6_port = htons( std::uint16_t( port ) );
        listen = Posix::MakeSocketAddress( ip6 );
    } else {
        return Usage();
    }
    if ( posix ) {
        Posix::ConnectionAcceptingPump acceptingPump( posixNetwork, threadModel, clock,
                                                      [] { return false; } );
        Posix::StreamPumpFactory pumpFactory( posixNetwork, threadModel );
        EchoTest::EchoServer server( clock, threadModel, posixNetwork, acceptingPump,
                                     pumpFactory, 250000 );
        return Serve( server, listen,
                      [&] { return acceptingPump.GetListeningAddress(); } );
    }
    NeverStopped stop;
    Linux::Network network( 16384, clock, threadModel, 0x5eed, 30, 400000, 64,
                            "/nonexistent/ThrottleSubnets.txt", 0, 30, 10, stop );
    network.SetThrottleDisabledFlag( true );
    unsigned const processors = std::max( 2u, std::thread::hardware_concurrency() );
    network.SetConcurrency( processors, processors, 0, 1000, 2 * processors, 256, 1000, 1,
                            std::max( 1u, processors / 2 ) );
    network.Start();
    // No retries: each retry of an empty free list sleeps 1 ms on the accept path while the pool
    // grows.
    Linux::StreamPumpFactory pumpFactory( network, threadModel, clock, 0, 100 );
    Linux::ConnectionAcceptingPump acceptingPump( network );
    auto const bound = [&] { return acceptingPump.GetListeningAddress(); };
    int result = 0;
    if ( bytes ) {
        ByteEchoServer server( acceptingPump, pumpFactory );
        result = Serve( server, listen, bound );
    } else {
        EchoTest::EchoServer server( clock, threadModel, network, acceptingPump, pumpFactory,
                                     250000 );
        result = Serve( server, listen, bound );
    }
    network.Stop( false );
    return result;
}
