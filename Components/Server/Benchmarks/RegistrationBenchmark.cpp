// RegistrationBenchmark.cpp - a periodic registration with nothing new for the agent (its window
// of 20 peers and the end message) answered in process, against decoding the same request and
// copying the same reply octets; and the same registration over a loopback connection to the
// server's acceptor and demultiplexer, against a bare socket exchange of the same octets.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Config/MockAppConfig.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/ReportMessages.h"
#include "Messages/TimeCodecs.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Server/Benchmarks/IntakeBenchmarkEnvironment.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "Topology/DatagramOnStreamAcceptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts what is sent; keeps a copy only when asked.
class CountingEndpoint : public MessageEndpoint {
public:
    explicit CountingEndpoint( ClientAddress const& peer ) : MessageEndpoint( peer, peer ) {}

    void Send( Range<std::uint8_t const*> data ) override {
        sent += data.size();
        if ( keep ) {
            kept.insert( kept.end(), data.begin(), data.end() );
        }
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::size_t sent = 0;
    bool keep = false;
    Bytes kept;
};

SocketAddress Agent( unsigned i ) {
    return Posix::MakeIP4SocketAddress( 10, 0, static_cast<unsigned char>( i / 250 ),
                                        static_cast<unsigned char>( 1 + i % 250 ), 17472 );
}

// A server whose ring holds 1,000 agents, and the datagram one of them registers with.
struct Fixture {
    Fixture()
        // A fresh database with the server's schema: the string store reads it when made.
        : env( FreshPostgresStrings( ServerSchema() ) ),
          diagnostics( env.clock, env.threads, appConfig, 0 ),
          facade( env.clock, env.threads, appConfig, env.network, env.networkConfig, "/nonexistent",
                  *env.key, *env.key, env.pool, env.stop, 1, 2, diagnostics, env.sensorStats,
                  env.factory ),
          endpoint( ClientAddress( Agent( 500 ), Agent( 500 ) ) ) {
        // A server's usual verbosity: failures only, no line per registration step.
        SetDynamicLogThreshold( 0 );
        FillRing();
        facade.SetRegistrationAddressCountForTesting( 20 );
        ActivityCounters counters;
        RequestNetConfigMessage const request( Agent( 500 ), MakeUTF8Text( "agent500" ),
                                               TheMinClientVersion(), counters, true, 7, 8, 9, 10,
                                               SensorHashSet(), 0, 0, 0, 0 );
        datagram.resize( MAX_DATAGRAM_ON_STREAM_SIZE );
        SplitRange<std::uint8_t*> out =
            SplitRange<std::uint8_t*>( AllAsArray( datagram ) )
            << MessageLabel( SimpleMessageLabel( 1, NameOf<RequestNetConfigMessage>(),
                                                 IntendedForClientControl() ) );
        out = FieldOperator<HypothesisProtocol_1, RequestNetConfigMessage>::Write(
            out, HypothesisProtocol_1(), request );
        datagram.resize( out.Fore().size() );
        // The reply once, for the baseline to copy.
        endpoint.keep = true;
        Register();
        endpoint.keep = false;
        reply = endpoint.kept;
    }

    // The 1,000 agents, and after them the extra ones.
    void FillRing( std::vector<ClientAddress> const& extra = {} ) {
        env.networkConfig.ClearPendingAddresses();
        for ( unsigned i = 0; i < 1000; ++i ) {
            env.networkConfig.AddPendingAddressPair( { ClientAddress( Agent( i ), Agent( i ) ), 0 },
                                                     i, AbsoluteTime( 0 ) );
        }
        for ( unsigned i = 0; i < extra.size(); ++i ) {
            env.networkConfig.AddPendingAddressPair( { extra[i], 0 }, 1000 + i, AbsoluteTime( 0 ) );
        }
        env.networkConfig.EndAddingPendingAddresses();
        env.networkConfig.SwapPendingAddresses();
    }

    RequestNetConfigMessage Decode() const {
        SplitRange<std::uint8_t const*> in( AllAsArray( datagram ) );
        MessageLabel label;
        in = in >> label;
        RequestNetConfigMessage request;
        FieldOperator<HypothesisProtocol_1, RequestNetConfigMessage>::Read(
            in, HypothesisProtocol_1(), request );
        return request;
    }

    void Register() {
        SQLNetConfig& service = facade;
        service.RequestNetConfigHandler( Decode(), endpoint, nullptr );
    }

    IntakeBenchmarkEnvironment env;
    MockAppConfig appConfig;
    ServerDiagnostics diagnostics;
    SQLDatabaseInterface facade;
    CountingEndpoint endpoint;
    Bytes datagram;
    Bytes reply;
};

Fixture& Registration() {
    static Fixture fixture;
    return fixture;
}

void BM_BaselineDecodeAndCopyReply( benchmark::State& state ) {
    Fixture& fixture = Registration();
    Bytes out( fixture.reply.size() );
    for ( auto _ : state ) {
        RequestNetConfigMessage const request = fixture.Decode();
        benchmark::DoNotOptimize( request.version );
        std::memcpy( out.data(), fixture.reply.data(), fixture.reply.size() );
        benchmark::ClobberMemory();
    }
    state.counters["replyBytes"] = static_cast<double>( fixture.reply.size() );
    state.counters["rate"] = benchmark::Counter( static_cast<double>( state.iterations() ),
                                                 benchmark::Counter::kIsRate );
}
BENCHMARK( BM_BaselineDecodeAndCopyReply );

// What the network model alone costs a registration: the agent's window and its node count.
void BM_NetworkModelWindow( benchmark::State& state ) {
    Fixture& fixture = Registration();
    ClientAddress const agent( Agent( 500 ), Agent( 500 ) );
    for ( auto _ : state ) {
        AddressVector const window = fixture.env.networkConfig.GetCopyOfAddressVector( agent, 20 );
        benchmark::DoNotOptimize( window.size() );
        benchmark::DoNotOptimize( fixture.env.networkConfig.GetNodeCount( agent ) );
    }
}
BENCHMARK( BM_NetworkModelWindow );

void BM_RegistrationWithNothingNew( benchmark::State& state ) {
    Fixture& fixture = Registration();
    for ( auto _ : state ) {
        fixture.Register();
    }
    state.counters["rate"] = benchmark::Counter( static_cast<double>( state.iterations() ),
                                                 benchmark::Counter::kIsRate );
}
BENCHMARK( BM_RegistrationWithNothingNew );

// ---- Over loopback: one connection per registration, as an agent makes it

// The request framed as on a connection: its length in two octets, then the datagram.
std::string FramedRequest( Bytes const& datagram ) {
    std::string framed{ char( datagram.size() >> 8 ), char( datagram.size() & 0xFF ) };
    framed.append( datagram.begin(), datagram.end() );
    return framed;
}

// Sends the request on a new connection to port from localPort and reads until the peer closes;
// the octets read, or nothing when the exchange failed. The server sees the same agent every
// time only from the same port; the connection is reset after the peer's close so that neither
// side keeps it in TIME_WAIT and the next one can reuse the port at once.
std::string ExchangeOverLoopback( unsigned short port,
                                  unsigned short localPort,
                                  std::string const& request ) {
    int const fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    if ( fd < 0 ) {
        return {};
    }
    int const on = 1;
    ::setsockopt( fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    address.sin_port = htons( localPort );
    sockaddr_in server = address;
    server.sin_port = htons( port );
    timeval timeout{ 20, 0 };
    ::setsockopt( fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout );
    std::string reply;
    if ( ::bind( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address ) == 0 &&
         ::connect( fd, reinterpret_cast<sockaddr*>( &server ), sizeof server ) == 0 &&
         LinuxEngineTest::SendAll( fd, request ) ) {
        char buffer[65536];
        for ( ;; ) {
            ssize_t const n = ::recv( fd, buffer, sizeof buffer, 0 );
            if ( n < 0 ) {
                reply.clear();
                break;
            }
            if ( n == 0 ) {
                break;
            }
            reply.append( buffer, std::size_t( n ) );
        }
    }
    linger const reset{ 1, 0 };
    ::setsockopt( fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset );
    ::close( fd );
    return reply;
}

// Loopback ports free a moment ago, all distinct.
std::vector<unsigned short> FreeLoopbackPorts( unsigned count ) {
    std::vector<int> probes;
    std::vector<unsigned short> ports;
    for ( unsigned i = 0; i < count; ++i ) {
        int const probe = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        ::bind( probe, reinterpret_cast<sockaddr*>( &address ), sizeof address );
        socklen_t size = sizeof address;
        ::getsockname( probe, reinterpret_cast<sockaddr*>( &address ), &size );
        probes.push_back( probe );
        ports.push_back( ntohs( address.sin_port ) );
    }
    for ( int const probe : probes ) {
        ::close( probe );
    }
    return ports;
}

// The in-process fixture's registration service behind the server's acceptor and demultiplexer,
// listening on 127.0.0.1, and the reply of one registration over it.
struct LoopbackRegistration {
    LoopbackRegistration()
        : fixture( Registration() ),
          pumps( engine.network, engine.threadModel, engine.clock, 0, 64 ),
          acceptor( engine.clock, 7, engine.threadModel, engine.network, fixture.env.networkConfig,
                    pumps, OptionalRef<ConnectionFactories>(), demultiplexer, stop, false ) {
        LinuxEngineTest::RaiseDescriptorLimit();
        SQLDatabaseInterface& service = fixture.facade;
        demultiplexer->InstallHandler<HypothesisProtocol_1, RequestNetConfigMessage>(
            HypothesisProtocol_1(), IntendedForClientControl(),
            [&service]( RequestNetConfigMessage const& message, MessageEndpoint& endpoint,
                        StopInterface* stopping ) {
                service.RequestNetConfigHandler( message, endpoint, stopping );
            } );
        listener.Start( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                        [this]( SocketAddress const& from, OwnedStreamSocket socket ) {
                            return acceptor.Accept( from, std::move( socket ) );
                        },
                        1024 );
        port = LinuxEngineTest::PortOf( listener.GetListeningAddress() );
        // The agent as the server sees it from each of the local ports is in the ring: nothing
        // new. Connections take the ports in turn, so that a port's last connection is long
        // gone on both sides when it comes round again.
        std::vector<ClientAddress> agents;
        for ( unsigned short const local : localPorts ) {
            agents.emplace_back( Agent( 500 ), Posix::MakeIP4SocketAddress( 127, 0, 0, 1, local ) );
        }
        fixture.FillRing( agents );
        request = FramedRequest( fixture.datagram );
        reply = ExchangeOverLoopback( port, localPorts[0], request );
    }

    ~LoopbackRegistration() {
        listener.Stop();
        acceptor.Stop();
        pumps.SetStopWait( TimeDifference( 5.0 ) );
        pumps.Stop();
    }

    Fixture& fixture;
    LinuxEngineTest::Engine engine;
    ManualStopInterface stop;
    Linux::StreamPumpFactory pumps;
    std::shared_ptr<MessageDemultiplexer> demultiplexer = std::make_shared<MessageDemultiplexer>();
    DatagramOnStreamAcceptor acceptor;
    Linux::ConnectionAcceptingPump listener{ engine.network };
    unsigned short port = 0;
    std::vector<unsigned short> const localPorts = FreeLoopbackPorts( 64 );
    std::string request;
    std::string reply;
};

LoopbackRegistration& Loopback() {
    static LoopbackRegistration loopback;
    return loopback;
}

// A thread that answers each connection on 127.0.0.1 by reading a request of the given length,
// writing the given reply and closing.
class RecordedReplyServer {
public:
    RecordedReplyServer( std::size_t requestSize, std::string reply )
        : m_requestSize( requestSize ), m_reply( std::move( reply ) ) {
        m_listener = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        ::bind( m_listener, reinterpret_cast<sockaddr*>( &address ), sizeof address );
        ::listen( m_listener, 1024 );
        socklen_t size = sizeof address;
        ::getsockname( m_listener, reinterpret_cast<sockaddr*>( &address ), &size );
        m_port = ntohs( address.sin_port );
        m_thread = std::thread( [this] { Serve(); } );
    }

    ~RecordedReplyServer() {
        // Wakes the blocked accept.
        ::shutdown( m_listener, SHUT_RDWR );
        m_thread.join();
        ::close( m_listener );
    }

    RecordedReplyServer( RecordedReplyServer const& ) = delete;
    RecordedReplyServer& operator=( RecordedReplyServer const& ) = delete;

    unsigned short Port() const { return m_port; }

private:
    void Serve() {
        std::vector<char> request( m_requestSize );
        for ( ;; ) {
            int const connection = ::accept4( m_listener, nullptr, nullptr, SOCK_CLOEXEC );
            if ( connection < 0 ) {
                return;
            }
            std::size_t done = 0;
            while ( done < request.size() ) {
                ssize_t const n = ::recv( connection, request.data() + done, request.size() - done, 0 );
                if ( n <= 0 ) {
                    break;
                }
                done += std::size_t( n );
            }
            LinuxEngineTest::SendAll( connection, m_reply );
            ::close( connection );
        }
    }

    std::size_t m_requestSize;
    std::string m_reply;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
};

void ReportExchanges( benchmark::State& state, std::string const& reply ) {
    state.counters["replyBytes"] = static_cast<double>( reply.size() );
    state.counters["rate"] = benchmark::Counter( static_cast<double>( state.iterations() ),
                                                 benchmark::Counter::kIsRate );
}

void RunExchanges( benchmark::State& state,
                   unsigned short port,
                   std::vector<unsigned short> const& localPorts,
                   std::string const& request,
                   std::string const& reply ) {
    if ( reply.empty() ) {
        state.SkipWithError( "no reply over loopback" );
        return;
    }
    // The set-up's exchange used the first port.
    std::size_t i = 1;
    for ( auto _ : state ) {
        if ( ExchangeOverLoopback( port, localPorts[i++ % localPorts.size()], request ).size() != reply.size() ) {
            state.SkipWithError( "a reply of another size" );
            break;
        }
    }
    ReportExchanges( state, reply );
}

// Baseline: the same request and reply octets over a fresh loopback connection each time.
void BM_BaselineLoopbackExchange( benchmark::State& state ) {
    LoopbackRegistration& loopback = Loopback();
    RecordedReplyServer server( loopback.request.size(), loopback.reply );
    RunExchanges( state, server.Port(), loopback.localPorts, loopback.request, loopback.reply );
}
BENCHMARK( BM_BaselineLoopbackExchange )->UseRealTime();

void BM_RegistrationOverLoopback( benchmark::State& state ) {
    LoopbackRegistration& loopback = Loopback();
    RunExchanges( state, loopback.port, loopback.localPorts, loopback.request, loopback.reply );
    state.counters["inProcessReplyBytes"] = static_cast<double>( loopback.fixture.reply.size() );
}
BENCHMARK( BM_RegistrationOverLoopback )->UseRealTime();

}  // namespace
