// LinuxEngineBenchmark.cpp - the server engine on epoll against plain epoll loops: accepts per
// second to the accept callback against an accept4 loop, and the echo of 14,000-byte framed
// datagrams over 1, 100 and 1,000 connections against a one-thread epoll echo server.

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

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
                        int const accepted = ::accept4( m_listen, nullptr, nullptr,
                                                        SOCK_NONBLOCK | SOCK_CLOEXEC );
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
                if ( n == 0 ) {
                    ::close( fd );
                    m_pending.erase( fd );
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
BENCHMARK( BM_EchoRawEpoll )->Arg( 1 )->Arg( 100 )->Arg( 1000 )->UseRealTime();
BENCHMARK( BM_EchoEngine )->Arg( 1 )->Arg( 100 )->Arg( 1000 )->UseRealTime();
