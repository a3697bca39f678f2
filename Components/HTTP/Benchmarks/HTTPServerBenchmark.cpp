// HTTPServerBenchmark.cpp - the HTTPS server answering 64 keep-alive TLS connections with 100-byte
// bodies (also with every route handed to the queue's workers), against the same TLS pumps with a
// stream that answers the same bytes directly; p99 latency of each, and the server's resident
// memory per idle TLS connection.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "HTTP/HTTPServer.h"
#include "HTTP/HTTPServerConfig.h"
#include "HTTP/Tests/HTTPTestSupport.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/SSLPipe.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr int kConnections = 64;
constexpr int kRoundsPerIteration = 10;

std::string const kRequest = "GET /bench HTTP/1.1\r\nHost: bench\r\n\r\n";
std::string const kBody( 100, 'b' );

std::string CannedResponse() {
    return "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=us-ascii\r\ncontent-length: "
           "100\r\n\r\n" +
           kBody;
}

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

// One client connection in a closed loop: every complete answer sends the next request.
class LoadClient : public StreamPump::Stream {
public:
    LoadClient( Clock& clock, std::atomic<long>& answered, std::size_t answerSize )
        : m_clock( clock ), m_answered( answered ), m_answerSize( answerSize ) {}

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* ) override {
        if ( data.empty() ) {
            return 1;
        }
        m_pending += data.size();
        while ( m_pending >= m_answerSize ) {
            m_pending -= m_answerSize;
            double const now = m_clock.NowMonotonic().Seconds();
            {
                std::lock_guard<std::mutex> const lock( m_mutex );
                m_latencies.push_back( now - m_sentAt );
            }
            m_answered.fetch_add( 1 );
            if ( running.load() ) {
                m_sentAt = now;
                endpoint.Send( AsOctets( kRequest ) );
            }
        }
        return 0;
    }

    void First( MessageEndpoint& endpoint ) {
        m_sentAt = m_clock.NowMonotonic().Seconds();
        endpoint.Send( AsOctets( kRequest ) );
    }

    std::vector<double> TakeLatencies() {
        std::lock_guard<std::mutex> const lock( m_mutex );
        return std::move( m_latencies );
    }

    std::atomic<bool> running{ true };

private:
    Clock& m_clock;
    std::atomic<long>& m_answered;
    std::size_t m_answerSize;
    std::size_t m_pending = 0;
    double m_sentAt = 0;
    std::mutex m_mutex;
    std::vector<double> m_latencies;
};

// Answers every delivery with the canned response, as if each held one request.
class CannedStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* ) override {
        if ( data.empty() ) {
            return 1;
        }
        m_pending += data.size();
        while ( m_pending >= kRequest.size() ) {
            m_pending -= kRequest.size();
            endpoint.Send( AsOctets( m_answer ) );
        }
        return 0;
    }

private:
    std::string const m_answer = CannedResponse();
    std::size_t m_pending = 0;
};

struct Client {
    std::shared_ptr<LoadClient> load;
    std::shared_ptr<SSLPipeStream> stream;
    std::unique_ptr<Posix::StreamPump> pump;
};

struct Bench {
    Bench() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        TLSTest::InstallCryptosystem();
        SSLContextConfiguration client;
        client.SetCertChainValidator( std::make_shared<TLSTest::AcceptAll>() );
        clientContext = TLSTest::NewContext( client, true );
        serverContext = TLSTest::NewContext( TLSTest::ServerConfiguration( true ), false );
    }

    std::vector<Client> Connect( unsigned short port, std::atomic<long>& answered ) {
        std::vector<Client> clients( kConnections );
        SocketAddress const peer = Posix::MakeIP4SocketAddress( 127, 0, 0, 1, port );
        for ( auto& c : clients ) {
            c.load = std::make_shared<LoadClient>( clock, answered, CannedResponse().size() );
            c.stream = std::make_shared<SSLPipeStream>( clock, threadModel, c.load, clientContext );
            c.stream->GetPipe()->SetSSLConnection(
                Owned<SSLConnection*, DisposeByDeleting>( clientContext->NewSSLConnection() ) );
            c.pump = std::make_unique<Posix::StreamPump>( threadModel, clock );
            c.pump->Start( OwnedStreamSocket( network.NewStreamSocket( peer, 5.0 ) ), peer, 600.0,
                           c.stream );
            c.stream->GetPipe()->Handshake( *c.pump->GetSharedEndpoint(), 20.0, stop );
        }
        return clients;
    }

    void Run( benchmark::State& state, unsigned short port ) {
        std::atomic<long> answered{ 0 };
        std::vector<Client> clients = Connect( port, answered );
        for ( auto& c : clients ) {
            SSLPipeEndpoint endpoint( c.pump->GetSharedEndpoint(), c.stream->GetPipe() );
            c.load->First( endpoint );
        }
        long target = 0;
        for ( auto _ : state ) {
            target += kConnections * kRoundsPerIteration;
            while ( answered.load() < target ) {
                std::this_thread::sleep_for( std::chrono::microseconds( 200 ) );
            }
        }
        std::vector<double> latencies;
        for ( auto& c : clients ) {
            c.load->running = false;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
        for ( auto& c : clients ) {
            c.pump->Stop();
            std::vector<double> const some = c.load->TakeLatencies();
            latencies.insert( latencies.end(), some.begin(), some.end() );
        }
        std::sort( latencies.begin(), latencies.end() );
        if ( !latencies.empty() ) {
            state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] * 1e6;
            state.counters["p50_us"] = latencies[latencies.size() / 2] * 1e6;
        }
        state.SetItemsProcessed( answered.load() );
    }

    CapturedLog quiet{ 0 };
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    NeverStopped stop;
    std::shared_ptr<SSLContext> clientContext;
    std::shared_ptr<SSLContext> serverContext;
};

struct ServerUnderTest {
    explicit ServerUnderTest( Bench& bench, bool routesOnWorkers = false ) : bench( bench ) {
        settings.SetString( "Path", TLSTest::Files().Folder() );
        settings.SetString( "SSLKeyPath", TLSTest::Files().Path( "rsa.key" ) );
        settings.SetString( "SSLCertPath", TLSTest::Files().Path( "rsa.pem" ) );
        settings.SetNumeric( "MaxQueuedHTTPRequests", 64 );
        server = std::make_unique<HTTPServer>(
            config, bench.clock, bench.threadModel, bench.network, bench.stop, ip4, ip6, pumps,
            Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
            Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, 0 ) );
        server->RegisterRoute( "bench",
                               []( MessageEndpoint&, HTTPRequest const&, HTTPResponse& response ) {
                                   response.m_statusCode = HTTP::OK;
                                   response.m_body = kBody;
                                   return true;
                               } );
        server->SetConnectionLimit( 1024 );
        if ( routesOnWorkers ) {
            server->SetConnectionThreadRoutes( 0 );
        }
        server->Start();
    }

    unsigned short Port() { return ntohs( GetAddressPort( ip4.GetListeningAddress() ) ); }

    Bench& bench;
    Posix::ConnectionAcceptingPump ip4{ bench.network, bench.threadModel, bench.clock,
                                        [] { return false; } };
    Posix::ConnectionAcceptingPump ip6{ bench.network, bench.threadModel, bench.clock,
                                        [] { return false; } };
    Posix::StreamPumpFactory pumps{ bench.network, bench.threadModel };
    MockAppConfig settings;
    HTTPServerConfig config{ settings, bench.threadModel };
    std::unique_ptr<HTTPServer> server;
};

void HTTPSServer( benchmark::State& state ) {
    Bench bench;
    ServerUnderTest server( bench );
    bench.Run( state, server.Port() );
}

void HTTPSServerRoutesOnWorkers( benchmark::State& state ) {
    Bench bench;
    ServerUnderTest server( bench, true );
    bench.Run( state, server.Port() );
}

// The baseline: the same accepting pump, stream pumps and TLS pipes, answering directly.
void TLSPumpCannedAnswer( benchmark::State& state ) {
    Bench bench;
    Posix::ConnectionAcceptingPump accepting{ bench.network, bench.threadModel, bench.clock,
                                              [] { return false; } };
    Posix::StreamPumpFactory pumps{ bench.network, bench.threadModel };
    accepting.Start(
        Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
        [&]( SocketAddress const& peer, OwnedStreamSocket socket ) {
            auto stream = std::make_shared<SSLPipeStream>( bench.clock, bench.threadModel,
                                                           std::make_shared<CannedStream>(),
                                                           bench.serverContext );
            pumps.GetStreamPump()->Start( std::move( socket ), peer, 600.0, stream );
            return false;
        },
        1024 );
    bench.Run( state, ntohs( GetAddressPort( accepting.GetListeningAddress() ) ) );
    pumps.Stop();
    accepting.Stop();
}

long ResidentBytes() {
    std::ifstream statm( "/proc/self/statm" );
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * sysconf( _SC_PAGESIZE );
}

// Idle TLS connections held by a python3 client in another process, each after one request,
// so only the server's side counts.
void IdleConnectionMemory( benchmark::State& state ) {
    int const count = static_cast<int>( state.range( 0 ) );
    Bench bench;
    ServerUnderTest server( bench );
    char const script[] = R"PY(
import socket, ssl, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
held = []
for i in range(n):
    s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', port)))
    s.sendall(b'GET /bench HTTP/1.1\r\n\r\n')
    got = b''
    while len(got) < 180:
        got += s.recv(4096)
    held.append(s)
print('ready', flush=True)
sys.stdin.read()
)PY";
    for ( auto _ : state ) {
        long const before = ResidentBytes();
        HTTPTest::Python clients( script,
                                  { std::to_string( server.Port() ), std::to_string( count ) } );
        if ( clients.ReadLine( 120000 ) != "ready" ) {
            state.SkipWithError( "clients failed" );
            return;
        }
        long const after = ResidentBytes();
        state.counters["bytes_per_connection"] = double( after - before ) / count;
    }
}

BENCHMARK( HTTPSServer )->UseRealTime()->MinTime( 2.0 );
BENCHMARK( HTTPSServerRoutesOnWorkers )->UseRealTime()->MinTime( 2.0 );
BENCHMARK( TLSPumpCannedAnswer )->UseRealTime()->MinTime( 2.0 );
BENCHMARK( IdleConnectionMemory )->Arg( 256 )->Iterations( 1 )->UseRealTime();

}  // namespace
