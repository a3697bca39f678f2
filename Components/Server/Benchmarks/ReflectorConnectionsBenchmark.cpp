// ReflectorConnectionsBenchmark.cpp - a long run, by hand: a child process opens real reflection
// connections from distinct loopback addresses to a reflector behind the server engine's acceptor
// and demultiplexer, and both passes run once a second for a set time; reported are the server
// process's CPU seconds and its resident memory per connection. scripts/measure-reflector.py runs
// it; KORVEL_REFLECTOR_CONNECTIONS (10,000) and KORVEL_REFLECTOR_SECONDS (10) set its size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Config/GetterFunc.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/PeriodicJobThread.h"
#include "Server/Benchmarks/ResidentMemory.h"
#include "Server/Core/MessageReflector.h"
#include "Server/Tests/ReflectionRequest.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"

namespace {

// Keep-alives only: a server hash message needs the registration service's signature.
class NoServerHashMessage : public GetServerHashMessageInterface {
public:
    bool Get( std::pair<ServerHashMessageClear, ServerHashMessageSigned>&,
              AuthenticatedBlock& ) override {
        return false;
    }
};

unsigned EnvironmentNumber( char const* name, unsigned fallback ) {
    char const* const text = std::getenv( name );
    return text != nullptr && *text != '\0' ? unsigned( std::strtoul( text, nullptr, 10 ) ) : fallback;
}

double CPUSeconds( int who ) {
    rusage usage{};
    getrusage( who, &usage );
    return double( usage.ru_utime.tv_sec + usage.ru_stime.tv_sec ) +
           double( usage.ru_utime.tv_usec + usage.ru_stime.tv_usec ) / 1e6;
}

// Agent i's source address: 127.1.0.1 and up, skipping host parts 0 and 255.
std::uint32_t AgentAddress( unsigned i ) {
    return ( 127u << 24 ) | ( 1u << 16 ) | ( ( i / 254 ) << 8 ) | ( i % 254 + 1 );
}

// The reflection request an agent sends first, as the agents' acceptor builds it; the server
// keys the connection by its real source address, so the announced one is only plausible.
std::string ReflectionRequestFrom( std::uint32_t host ) {
    ClientAddress const announced( Posix::MakeIP4SocketAddress( host, 0 ),
                                   Posix::MakeIP4SocketAddress( host, 0 ) );
    return LinuxEngineTest::Frame( ReflectionRequestDatagram( announced ) );
}

// What the agents' process saw, written to the parent when it is told to end.
struct AgentCounts {
    std::uint64_t connected = 0;
    std::uint64_t bytes = 0;
    std::uint64_t ended = 0;
    // The first datagram's size with its length, which every keep-alive of the run shares.
    std::uint64_t frameBytes = 0;
};

// The agents' process, forked from a threaded one: system calls and memory allocated before the
// fork only. Connects every agent, sends its request, then reads and counts until the control
// pipe closes.
[[noreturn]] void RunAgents( std::vector<std::string> const& requests,
                             std::vector<int>& fds,
                             std::vector<epoll_event>& events,
                             unsigned short port,
                             int control,
                             int results ) {
    AgentCounts counts;
    int const poller = epoll_create1( EPOLL_CLOEXEC );
    for ( std::size_t i = 0; i < requests.size(); ++i ) {
        int const fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl( AgentAddress( unsigned( i ) ) );
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons( port );
        server.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        if ( fd < 0 || ::bind( fd, reinterpret_cast<sockaddr*>( &source ), sizeof source ) != 0 ||
             ::connect( fd, reinterpret_cast<sockaddr*>( &server ), sizeof server ) != 0 ||
             !LinuxEngineTest::SendAll( fd, requests[i] ) ) {
            if ( fd >= 0 ) {
                ::close( fd );
            }
            fds[i] = -1;
            continue;
        }
        fds[i] = fd;
        ++counts.connected;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl( poller, EPOLL_CTL_ADD, fd, &event );
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = control;
    epoll_ctl( poller, EPOLL_CTL_ADD, control, &event );
    char buffer[4096];
    for ( ;; ) {
        int const ready = epoll_wait( poller, events.data(), int( events.size() ), 1000 );
        for ( int e = 0; e < ready; ++e ) {
            int const fd = events[std::size_t( e )].data.fd;
            if ( fd == control ) {
                ::write( results, &counts, sizeof counts );
                _exit( 0 );
            }
            ssize_t const n = ::recv( fd, buffer, sizeof buffer, MSG_DONTWAIT );
            if ( n > 0 ) {
                if ( counts.frameBytes == 0 && n >= 2 ) {
                    counts.frameBytes = 2 + ( std::uint64_t( std::uint8_t( buffer[0] ) ) << 8 ) +
                                        std::uint8_t( buffer[1] );
                }
                counts.bytes += std::uint64_t( n );
            } else if ( n == 0 ) {
                ++counts.ended;
                epoll_ctl( poller, EPOLL_CTL_DEL, fd, nullptr );
            }
        }
    }
}

// The server's side: the engine's acceptor hands reflection requests to the reflector, whose
// two passes run as the server's periodic jobs do, once a second, with the default keep-alive
// interval of 30 s; the shutdown period is a day so connections stay for the whole run.
struct ReflectorServer {
    ReflectorServer()
        : pumps( engine.network, engine.threadModel, engine.clock, 0, 100 ),
          reflector( engine.clock, engine.threadModel, engine.network, config, serverHash, stop ),
          acceptor( engine.clock, 7, engine.threadModel, engine.network, config, pumps,
                    OptionalRef<ConnectionFactories>(), demultiplexer, stop, false ),
          listener( engine.network ) {
        config.SetKeepAliveTTL( 100 );
        config.SetKeepAliveHopsPerReport( 0 );
        config.SetKeepAliveInterval( TimeDifference( 30 ) );
        config.SetReflectionShutdownPeriod( TimeDifference( 86400 ) );
        config.SetMaxBytesPerSend( 16384 );
        demultiplexer->SetReflectionHandler( &reflector );
        listener.Start( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                        [this]( SocketAddress const& from, OwnedStreamSocket socket ) {
                            return acceptor.Accept( from, std::move( socket ) );
                        },
                        4096 );
    }

    ~ReflectorServer() {
        demultiplexer->SetReflectionHandler( nullptr );
        listener.Stop();
        reflector.StopReflection();
        reflector.ResetReflection();
        pumps.SetStopWait( TimeDifference( 5.0 ) );
        pumps.Stop();
    }

    void Passes() {
        CachedGetterFunc<unsigned> const interval( [] { return 10u; } );
        CachedGetterFunc<TimeDifference> const isolatedInterval( [] { return TimeDifference( 10 ); } );
        CachedGetterFunc<unsigned> const perPass( [] { return 0u; } );
        reflector.SendKeepAlivesCallback( config, interval, perPass, stop );
        reflector.SendIsolatedCallback( config, isolatedInterval, perPass, stop );
    }

    LinuxEngineTest::Engine engine;
    NetworkConfig config{ engine.clock, engine.network, engine.threadModel, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) };
    ManualStopInterface stop;
    NoServerHashMessage serverHash;
    Linux::StreamPumpFactory pumps;
    std::shared_ptr<MessageDemultiplexer> demultiplexer = std::make_shared<MessageDemultiplexer>();
    MessageReflector reflector;
    DatagramOnStreamAcceptor acceptor;
    Linux::ConnectionAcceptingPump listener;
};

void BM_ReflectorHeldConnections( benchmark::State& state ) {
    unsigned const connections = EnvironmentNumber( "KORVEL_REFLECTOR_CONNECTIONS", 10000 );
    unsigned const seconds = EnvironmentNumber( "KORVEL_REFLECTOR_SECONDS", 10 );
    // Both ends hold a descriptor per connection, each in its own process.
    if ( LinuxEngineTest::RaiseDescriptorLimit() < connections + 200 ) {
        state.SkipWithError( "the descriptor limit is below the connection count" );
        return;
    }
    if ( connections > 254 * 256 ) {
        state.SkipWithError( "at most 65,024 agents' source addresses" );
        return;
    }
    signal( SIGPIPE, SIG_IGN );
    for ( auto _ : state ) {
        ReflectorServer server;
        std::vector<std::string> requests;
        for ( unsigned i = 0; i < connections; ++i ) {
            requests.push_back( ReflectionRequestFrom( AgentAddress( i ) ) );
        }
        std::vector<int> fds( connections, -1 );
        std::vector<epoll_event> events( 1024 );
        int control[2];
        int results[2];
        if ( ::pipe2( control, O_CLOEXEC ) != 0 || ::pipe2( results, O_CLOEXEC ) != 0 ) {
            state.SkipWithError( "no pipes" );
            return;
        }
        unsigned short const port = LinuxEngineTest::PortOf( server.listener.GetListeningAddress() );
        std::size_t const residentBefore = ResidentMemoryBytes();
        pid_t const child = ::fork();
        if ( child == 0 ) {
            ::close( control[1] );
            ::close( results[0] );
            RunAgents( requests, fds, events, port, control[0], results[1] );
        }
        ::close( control[0] );
        ::close( results[1] );

        // Every connection in its slot: the passes enter what the acceptor queued.
        auto const entering = std::chrono::steady_clock::now();
        while ( server.reflector.GetConnectionCount() < connections &&
                std::chrono::steady_clock::now() - entering < std::chrono::seconds( 120 ) ) {
            std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
            server.Passes();
        }
        unsigned const held = server.reflector.GetConnectionCount();
        std::size_t const residentHeld = ResidentMemoryBytes();

        double const cpuBefore = CPUSeconds( RUSAGE_SELF );
        auto const start = std::chrono::steady_clock::now();
        auto next = start;
        while ( std::chrono::steady_clock::now() - start < std::chrono::seconds( seconds ) ) {
            next += std::chrono::seconds( 1 );
            std::this_thread::sleep_until( next );
            server.Passes();
        }
        double const cpu = CPUSeconds( RUSAGE_SELF ) - cpuBefore;
        std::size_t const residentEnd = ResidentMemoryBytes();

        ::close( control[1] );
        AgentCounts counts;
        if ( ::read( results[0], &counts, sizeof counts ) != ssize_t( sizeof counts ) ) {
            state.SkipWithError( "the agents' process gave no counts" );
        }
        ::close( results[0] );
        int status = 0;
        ::waitpid( child, &status, 0 );

        if ( held != connections || counts.connected != connections ) {
            state.SkipWithError( "not every connection was held" );
        }
        state.counters["connections"] = double( held );
        state.counters["seconds"] = double( seconds );
        state.counters["cpu_s"] = cpu;
        state.counters["cpu_percent"] = 100.0 * cpu / double( seconds );
        state.counters["bytes_per_conn"] = double( residentHeld - residentBefore ) / double( connections );
        state.counters["bytes_per_conn_end"] =
            double( residentEnd > residentBefore ? residentEnd - residentBefore : 0 ) / double( connections );
        state.counters["agent_bytes_heard"] = double( counts.bytes );
        state.counters["keepalives_heard"] =
            counts.frameBytes == 0 ? 0.0 : double( counts.bytes ) / double( counts.frameBytes );
        state.counters["agents_ended"] = double( counts.ended );
    }
}
BENCHMARK( BM_ReflectorHeldConnections )->Iterations( 1 )->Unit( benchmark::kSecond )->UseRealTime();

}  // namespace
