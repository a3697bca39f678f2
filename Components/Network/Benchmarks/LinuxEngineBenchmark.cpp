// LinuxEngineBenchmark.cpp - the server engine on epoll against plain epoll loops: accepts per
// second to the accept callback against an accept4 loop, alone and with 1,000 to 15,000
// connections held open, and the echo of 14,000-byte framed datagrams over 1, 100 and 1,000
// connections against a one-thread epoll echo server.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/Tests/Echo/EchoServer.h"
#include "Network/Tests/LinuxEngineSupport.h"

using namespace LinuxEngineTest;

namespace {

// A listening socket on 127.0.0.1 served by one thread on epoll: accept4 until EAGAIN, and,
// when echoing, every byte read goes back on its connection.
class RawEpollServer {
public:
    explicit RawEpollServer( bool echo ) : m_echo( echo ) {
        m_listen = ::socket( AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        ::bind( m_listen, reinterpret_cast<sockaddr*>( &address ), sizeof address );
        ::listen( m_listen, 1024 );
        socklen_t length = sizeof address;
        ::getsockname( m_listen, reinterpret_cast<sockaddr*>( &address ), &length );
        m_port = ntohs( address.sin_port );
        m_epoll = ::epoll_create1( EPOLL_CLOEXEC );
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.fd = m_listen;
        ::epoll_ctl( m_epoll, EPOLL_CTL_ADD, m_listen, &event );
        m_thread = std::thread( [this] { Loop(); } );
    }

    ~RawEpollServer() {
        m_stop.store( true );
        m_thread.join();
        for ( auto& entry : m_pending ) {
            ::close( entry.first );
        }
        ::close( m_epoll );
        ::close( m_listen );
    }

    unsigned short Port() const { return m_port; }

    unsigned Accepted() const { return m_accepted.load(); }

    // Accepted connections not yet closed (echoing only).
    unsigned Open() const { return unsigned( m_open.load() ); }

private:
    void Loop() {
        epoll_event events[256];
        // One shared buffer, as a lean server would keep.
        std::vector<char> buffer( 65536 );
        while ( !m_stop.load() ) {
            int const n = ::epoll_wait( m_epoll, events, 256, 50 );
            for ( int i = 0; i < n; ++i ) {
                int const fd = events[i].data.fd;
                if ( fd == m_listen ) {
                    for ( ;; ) {
                        int const accepted =
                            ::accept4( m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC );
                        if ( accepted < 0 ) {
                            break;
                        }
                        m_accepted.fetch_add( 1 );
                        if ( !m_echo ) {
                            ::close( accepted );
                            continue;
                        }
                        epoll_event event{};
                        event.events = EPOLLIN | EPOLLOUT | EPOLLET;
                        event.data.fd = accepted;
                        ::epoll_ctl( m_epoll, EPOLL_CTL_ADD, accepted, &event );
                        m_pending[accepted];
                        m_open.fetch_add( 1 );
                    }
                    continue;
                }
                Serve( fd, buffer );
            }
        }
    }

    void Serve( int fd, std::vector<char>& buffer ) {
        std::string& pending = m_pending[fd];
        for ( ;; ) {
            ssize_t const n = ::recv( fd, buffer.data(), buffer.size(), 0 );
            if ( n <= 0 ) {
                // The end, or a reset: the connection is over.
                if ( n == 0 || ( errno != EAGAIN && errno != EWOULDBLOCK ) ) {
                    ::close( fd );
                    m_pending.erase( fd );
                    m_open.fetch_sub( 1 );
                    return;
                }
                break;
            }
            pending.append( buffer.data(), std::size_t( n ) );
        }
        while ( !pending.empty() ) {
            ssize_t const n = ::send( fd, pending.data(), pending.size(), MSG_NOSIGNAL );
            if ( n <= 0 ) {
                break;
            }
            pending.erase( 0, std::size_t( n ) );
        }
    }

    bool const m_echo;
    int m_listen = -1;
    int m_epoll = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{ false };
    std::atomic<unsigned> m_accepted{ 0 };
    std::atomic<int> m_open{ 0 };
    std::map<int, std::string> m_pending;
    std::thread m_thread;
};

// Connects count clients one after another and resets each at once (no TIME_WAIT).
void ConnectAndReset( unsigned short port, unsigned count ) {
    for ( unsigned i = 0; i < count; ++i ) {
        int const fd = ConnectClient( port );
        if ( fd >= 0 ) {
            Reset( fd );
        }
    }
}

void WaitFor( std::function<bool()> const& done ) {
    while ( !done() ) {
        std::this_thread::yield();
    }
}

constexpr unsigned kAcceptsPerIteration = 500;

void BM_AcceptRawEpoll( benchmark::State& state ) {
    RawEpollServer server( false );
    unsigned expected = 0;
    for ( auto _ : state ) {
        ConnectAndReset( server.Port(), kAcceptsPerIteration );
        expected += kAcceptsPerIteration;
        WaitFor( [&] { return server.Accepted() >= expected; } );
    }
    state.counters["accepts/s"] = benchmark::Counter(
        double( state.iterations() * kAcceptsPerIteration ), benchmark::Counter::kIsRate );
}

void BM_AcceptEngine( benchmark::State& state ) {
    Engine engine;
    Linux::ConnectionAcceptingPump pump( engine.network );
    std::atomic<unsigned> accepted{ 0 };
    pump.Start(
        Linux::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
        [&accepted]( SocketAddress const&, OwnedStreamSocket ) {
            accepted.fetch_add( 1 );
            return false;
        },
        1024 );
    unsigned short const port = PortOf( pump.GetListeningAddress() );
    unsigned expected = 0;
    for ( auto _ : state ) {
        ConnectAndReset( port, kAcceptsPerIteration );
        expected += kAcceptsPerIteration;
        WaitFor( [&] { return accepted.load() >= expected; } );
    }
    state.counters["accepts/s"] = benchmark::Counter(
        double( state.iterations() * kAcceptsPerIteration ), benchmark::Counter::kIsRate );
    pump.Stop();
}

// A child process that connects and holds the client ends, from 127.0.0.2 and up, so that neither
// process needs more descriptors than the per-process limit allows (15,000 connections are 30,000
// descriptors in all). It keeps at most a window of connections ahead of the accepts that the
// parent publishes, so the backlog never overflows into SYN retransmissions. The child runs only
// system calls that are safe after fork in a threaded process, on memory allocated before the fork.
class ClientProcess {
public:
    static constexpr unsigned kMaxHeld = 16000;
    static constexpr unsigned kWindow = 512;
    static constexpr unsigned kSources = 8;

    ClientProcess() : m_held( kMaxHeld, -1 ) {
        void* const shared = ::mmap( nullptr, sizeof( std::atomic<unsigned> ),
                                     PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0 );
        if ( shared == MAP_FAILED || ::pipe2( m_toChild, O_CLOEXEC ) != 0 ||
             ::pipe2( m_toParent, O_CLOEXEC ) != 0 ) {
            throw std::runtime_error( "no client process" );
        }
        m_accepted = new ( shared ) std::atomic<unsigned>( 0 );
        m_pid = ::fork();
        if ( m_pid == 0 ) {
            Serve();
            ::_exit( 0 );
        }
        ::close( m_toChild[0] );
        ::close( m_toParent[1] );
    }

    ~ClientProcess() {
        ::close( m_toChild[1] );
        ::waitpid( m_pid, nullptr, 0 );
        ::close( m_toParent[0] );
        ::munmap( m_accepted, sizeof( std::atomic<unsigned> ) );
    }

    ClientProcess( ClientProcess const& ) = delete;
    ClientProcess& operator=( ClientProcess const& ) = delete;

    // Connects count clients to the port on 127.0.0.1 and keeps them; accepted() must count the
    // server's accepts of them from 0. Returns once every client is connected and accepted.
    void ConnectAll( unsigned short port,
                     unsigned count,
                     std::function<unsigned()> const& accepted ) {
        m_accepted->store( 0 );
        Command const command{ port, count };
        (void)!::write( m_toChild[1], &command, sizeof command );
        pollfd answer{ m_toParent[0], POLLIN, 0 };
        bool answered = false;
        while ( accepted() < count ) {
            m_accepted->store( accepted() );
            // A child that connected fewer than all would leave this waiting for ever.
            if ( !answered && ::poll( &answer, 1, 0 ) == 1 ) {
                answered = true;
                Made( count );
            }
            std::this_thread::yield();
        }
        if ( !answered ) {
            Made( count );
        }
    }

    // Resets every client held (no TIME_WAIT) and returns once done.
    void ResetAll() {
        Command const command{ 0, 0 };
        (void)!::write( m_toChild[1], &command, sizeof command );
        unsigned done = 0;
        (void)!::read( m_toParent[0], &done, sizeof done );
    }

private:
    struct Command {
        unsigned short port;
        unsigned count;
    };

    // A blocking client from 127.0.0.2 and up to the port on 127.0.0.1; -1 on failure. Each
    // source address has its own ephemeral ports: from one, the kernel's search for a free port
    // grows with the connections already open (it tries even ports first, and 15,000 are more
    // than the even ports of the usual range) and the clients, not the server, would set the
    // rate.
    static int ConnectFrom( unsigned source, unsigned short port ) {
        int const fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
        if ( fd < 0 ) {
            return -1;
        }
        int const on = 1;
        ::setsockopt( fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK + 1 + source );
        if ( ::bind( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address ) != 0 ) {
            ::close( fd );
            return -1;
        }
        address.sin_port = htons( port );
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        if ( ::connect( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address ) != 0 ) {
            ::close( fd );
            return -1;
        }
        return fd;
    }

    // Reads the child's answer to a connect command.
    void Made( unsigned count ) {
        unsigned made = 0;
        (void)!::read( m_toParent[0], &made, sizeof made );
        if ( made != count ) {
            throw std::runtime_error( "a client failed to connect" );
        }
    }

    void Serve() {
        ::close( m_toChild[1] );
        ::close( m_toParent[0] );
        unsigned held = 0;
        Command command{};
        while ( ::read( m_toChild[0], &command, sizeof command ) == sizeof command ) {
            unsigned answer = 0;
            if ( command.port == 0 ) {
                for ( unsigned i = 0; i < held; ++i ) {
                    Reset( m_held[i] );
                }
                held = 0;
            } else {
                unsigned const first = held;
                while ( held - first < command.count && held < kMaxHeld ) {
                    while ( held - first >= m_accepted->load() + kWindow ) {
                        ::sched_yield();
                    }
                    int const fd = ConnectFrom( held % kSources, command.port );
                    if ( fd < 0 ) {
                        break;
                    }
                    m_held[held++] = fd;
                }
                answer = held - first;
            }
            (void)!::write( m_toParent[1], &answer, sizeof answer );
        }
    }

    std::vector<int> m_held;
    std::atomic<unsigned>* m_accepted = nullptr;
    int m_toChild[2] = { -1, -1 };
    int m_toParent[2] = { -1, -1 };
    pid_t m_pid = -1;
};

// Accepts per second while the connections accepted so far stay open: each iteration connects
// the argument's number of clients from another process and times until the server has accepted
// them all; the clients are reset and the server back to no connection between iterations. A
// rate that stays the same from 1,000 to 15,000 connections means accepting is linear.
template <typename Server>
void AcceptHeld( benchmark::State& state, ClientProcess& clients, Server& server ) {
    unsigned const count = unsigned( state.range( 0 ) );
    auto const round = [&] {
        unsigned const before = server.Accepted();
        clients.ConnectAll( server.Port(), count, [&] { return server.Accepted() - before; } );
    };
    // Untimed: a first round fills the server's pools, as a running server's are.
    round();
    clients.ResetAll();
    server.CloseAll();
    for ( auto _ : state ) {
        round();
        state.PauseTiming();
        clients.ResetAll();
        server.CloseAll();
        state.ResumeTiming();
    }
    state.counters["accepts/s"] =
        benchmark::Counter( double( state.iterations() * count ), benchmark::Counter::kIsRate );
}

// The raw accept4 loop, each connection registered with epoll as an echo server's would be.
struct HeldRawServer {
    unsigned short Port() const { return server.Port(); }

    unsigned Accepted() const { return server.Accepted(); }

    void CloseAll() {
        WaitFor( [&] { return server.Open() == 0; } );
    }

    RawEpollServer server{ true };
};

// The engine's accepting pump; the callback keeps each connection.
struct HeldEngineServer {
    HeldEngineServer() {
        pump.Start(
            Linux::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
            [this]( SocketAddress const&, OwnedStreamSocket socket ) {
                std::lock_guard<std::mutex> lock( mutex );
                held.push_back( std::move( socket ) );
                accepted.fetch_add( 1 );
                return false;
            },
            1024 );
    }

    ~HeldEngineServer() { pump.Stop(); }

    unsigned short Port() { return PortOf( pump.GetListeningAddress() ); }

    unsigned Accepted() const { return accepted.load(); }

    void CloseAll() {
        std::vector<OwnedStreamSocket> old;
        {
            std::lock_guard<std::mutex> lock( mutex );
            old.swap( held );
        }
    }

    Engine engine;
    Linux::ConnectionAcceptingPump pump{ engine.network };
    std::mutex mutex;
    std::vector<OwnedStreamSocket> held;
    std::atomic<unsigned> accepted{ 0 };
};

// The engine's accepting pump into the agents' datagram acceptor, a pump and a read per
// connection, as the echo server serves them.
struct HeldEchoServer {
    HeldEchoServer() { server.Start( Linux::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), 1024 ); }

    ~HeldEchoServer() { server.Stop(); }

    unsigned short Port() { return PortOf( pump.GetListeningAddress() ); }

    unsigned Accepted() const { return server.AcceptedCount(); }

    void CloseAll() {
        WaitFor( [&] { return factory.GetConnectionCount() == 0; } );
    }

    Engine engine;
    Linux::StreamPumpFactory factory{ engine.network, engine.threadModel, engine.clock, 0, 100 };
    Linux::ConnectionAcceptingPump pump{ engine.network };
    EchoTest::EchoServer server{ engine.clock, engine.threadModel, engine.network, pump, factory,
                                 250000 };
};

void BM_AcceptHeldRawEpoll( benchmark::State& state ) {
    RaiseDescriptorLimit();
    // Forked before the server opens its descriptors and starts its threads.
    ClientProcess clients;
    HeldRawServer server;
    AcceptHeld( state, clients, server );
}

void BM_AcceptHeldEngine( benchmark::State& state ) {
    RaiseDescriptorLimit();
    // Forked before the server opens its descriptors and starts its threads.
    ClientProcess clients;
    HeldEngineServer server;
    AcceptHeld( state, clients, server );
}

void BM_AcceptHeldEchoServer( benchmark::State& state ) {
    RaiseDescriptorLimit();
    // Forked before the server opens its descriptors and starts its threads.
    ClientProcess clients;
    HeldEchoServer server;
    AcceptHeld( state, clients, server );
}

// Each connection sends one framed datagram and reads its echo, all connections in turn.
void EchoRound( std::vector<int> const& clients, std::string const& frame ) {
    for ( int fd : clients ) {
        SendAll( fd, frame );
    }
    for ( int fd : clients ) {
        ReceiveUpTo( fd, frame.size() );
    }
}

void RunEcho( benchmark::State& state, unsigned short port ) {
    std::vector<int> clients;
    for ( int64_t i = 0; i < state.range( 0 ); ++i ) {
        clients.push_back( ConnectClient( port ) );
    }
    std::string const frame = Frame( Pattern( 14000, 7 ) );
    // Untimed: every connection accepted and its reader made.
    EchoRound( clients, frame );
    for ( auto _ : state ) {
        EchoRound( clients, frame );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 0 ) * 14000 );
    for ( int fd : clients ) {
        ::close( fd );
    }
}

void BM_EchoRawEpoll( benchmark::State& state ) {
    RaiseDescriptorLimit();
    RawEpollServer server( true );
    RunEcho( state, server.Port() );
}

void BM_EchoEngine( benchmark::State& state ) {
    RaiseDescriptorLimit();
    Engine engine;
    Linux::StreamPumpFactory factory( engine.network, engine.threadModel, engine.clock, 0, 100 );
    Linux::ConnectionAcceptingPump pump( engine.network );
    EchoTest::EchoServer server( engine.clock, engine.threadModel, engine.network, pump, factory,
                                 250000 );
    server.Start( Linux::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), 1024 );
    RunEcho( state, PortOf( pump.GetListeningAddress() ) );
    server.Stop();
}

}  // namespace

BENCHMARK( BM_AcceptRawEpoll )->UseRealTime();
BENCHMARK( BM_AcceptEngine )->UseRealTime();
BENCHMARK( BM_AcceptHeldRawEpoll )->Arg( 1000 )->Arg( 5000 )->Arg( 15000 )->UseRealTime();
BENCHMARK( BM_AcceptHeldEngine )->Arg( 1000 )->Arg( 5000 )->Arg( 15000 )->UseRealTime();
// The agents' acceptor looks at every connection that has not yet sent a datagram on each accept:
// 15,000 idle connections would take minutes.
BENCHMARK( BM_AcceptHeldEchoServer )->Arg( 1000 )->Arg( 5000 )->UseRealTime();
BENCHMARK( BM_EchoRawEpoll )->Arg( 1 )->Arg( 100 )->Arg( 1000 )->UseRealTime();
BENCHMARK( BM_EchoEngine )->Arg( 1 )->Arg( 100 )->Arg( 1000 )->UseRealTime();
