// ChunkServiceBenchmark.cpp - the file-chunk handler providing held chunks on one and four
// throttle threads, against reading as many bytes from the data file and copying them; and
// 1,000 chunk requests of 100 chunks each answered to loopback clients through the socket engine,
// against sending the same answers' bytes on plain loopback sockets.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Client/Downloads/Tests/DownloadManagerTestSupport.h"
#include "Client/Tests/SharedChildProcessModel.h"
#include "Config/MockAppConfig.h"
#include "Download/FileBufferCache.h"
#include "Foundation/TempFiles.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/StopEvent.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/FileChunks/KDownloaderRunner.h"
#include "Server/FileChunks/RequestFileChunksHandler.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChunk = 65024;
constexpr unsigned kFileChunks = 64;
constexpr unsigned kRequests = 1000;
constexpr unsigned kChunksPerRequest = 100;
constexpr unsigned kClients = 50;

// The handler without a database (nothing here asks for a URL), behind a listener on
// 127.0.0.1, with byte rates and connection limits out of the way.
struct Service {
    Service()
        : pool( clock, threads, stop, strings, connectConfig, 1 ),
          networkConfig( clock, network, threads, "/nonexistent",
                         Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) ),
          key( NewKey() ),
          diagnostics( clock, threads, appConfig, 0 ),
          packageFiles( clock ),
          chunkFiles( clock ),
          runner( "/nonexistent/KorvelKDownloader", SharedChildProcessModel(), threads, stopEvent ),
          stringHashes( threads ),
          pumps( engine.network, engine.threadModel, engine.clock, 0, 64 ),
          acceptor( engine.clock, 7, engine.threadModel, engine.network, networkConfig, pumps,
                    OptionalRef<ConnectionFactories>(), demultiplexer, stop, false ),
          handler( clock, threads, network, networkConfig, appConfig, packageFiles, chunkFiles,
                   folder.GetPath().string() + "/Downloads", runner, TimeDifference( 3600 ), 3600,
                   4000, 100000, 1073741824, 64, 99, 300, stringHashes, pool, acceptor,
                   "/nonexistent/Throttles.txt", stop, diagnostics, *key ) {
        LinuxEngineTest::RaiseDescriptorLimit();
    }

    ~Service() {
        StopServing();
        pumps.SetStopWait( TimeDifference( 5.0 ) );
        pumps.Stop();
    }

    static OwnedPrivateKey NewKey() {
        DownloadTesting::InitializeOnce();
        Owned<KeyBuilder*, DisposeByDeleting> builder(
            KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
        builder->SetEllipticCurve( Crypto::SECP521R1 );
        return builder->Generate();
    }

    // A file of the size made available; its path.
    std::string Hold( std::string const& name, std::size_t size, unsigned seed ) {
        std::string const path = folder.GetPath().string() + "/" + name;
        DownloadTesting::WriteFile( path, DownloadTesting::Pattern( size, seed ) );
        AbsoluteTime const far( 4e9 );
        identifiers.push_back( handler.CollectionForTesting().MakeFileAvailable(
            path, Interval<AbsoluteTime>{ far, far } ) );
        return path;
    }

    void Serve() {
        demultiplexer->InstallHandler<HypothesisProtocol_1, RequestChunksMessage>(
            HypothesisProtocol_1(), IntendedForClientControl(),
            [this]( RequestChunksMessage const& message, MessageEndpoint& endpoint,
                    StopInterface* stopping ) {
                handler.RequestChunksMessageHandler( message, endpoint, stopping );
            } );
        listener.Start( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                        [this]( SocketAddress const& from, OwnedStreamSocket socket ) {
                            return acceptor.Accept( from, std::move( socket ) );
                        },
                        1024 );
        listening = true;
        job = std::thread( [this] {
            while ( !jobStop ) {
                handler.ProcessChunkRequests( 0, stop );
                std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
            }
        } );
    }

    void StopServing() {
        jobStop = true;
        if ( job.joinable() ) {
            job.join();
        }
        if ( listening ) {
            listener.Stop();
            listening = false;
        }
    }

    CStandardClock clock;
    Posix::ThreadModel threads;
    ManualStopInterface stop;
    SQLConnectionStrings strings;
    SQLConnectConfig connectConfig;
    DatabaseConnectionPool pool;
    Posix::Network network{ threads, clock };
    NetworkConfig networkConfig;
    OwnedPrivateKey key;
    MockAppConfig appConfig;
    ServerDiagnostics diagnostics;
    ScopedTempDir folder;
    StreamFileBufferCache packageFiles;
    StreamFileBufferCache chunkFiles;
    StopEvent stopEvent;
    KDownloaderRunner runner;
    SQLStringHashes stringHashes;
    LinuxEngineTest::Engine engine;
    Linux::StreamPumpFactory pumps;
    std::shared_ptr<MessageDemultiplexer> demultiplexer = std::make_shared<MessageDemultiplexer>();
    DatagramOnStreamAcceptor acceptor;
    RequestFileChunksHandler handler;
    Linux::ConnectionAcceptingPump listener{ engine.network };
    bool listening = false;
    std::atomic<bool> jobStop{ false };
    std::thread job;
    std::vector<DownloadIdentifier> identifiers;
};

// ---- One chunk from the collection against pread and memcpy

struct ProvideFixture {
    ProvideFixture() {
        path = service.Hold( "package", kChunk * kFileChunks, 1 );
        for ( auto const& entry : service.handler.CollectionForTesting().ChunkTableForTesting() ) {
            if ( service.handler.ProvideChunk( entry.first, AbsoluteTime() ).data.size() == kChunk ) {
                chunks.push_back( entry.first );
            }
        }
        if ( chunks.size() != kFileChunks ) {
            std::abort();
        }
    }

    Service service;
    std::string path;
    std::vector<DownloadChunkID> chunks;
};

ProvideFixture& Provide() {
    static ProvideFixture* fixture = new ProvideFixture();
    return *fixture;
}

void BM_ProvideChunk( benchmark::State& state ) {
    ProvideFixture& fixture = Provide();
    std::size_t i = std::size_t( state.thread_index() ) * 7;
    AbsoluteTime const now( 1.7e9 );
    for ( auto _ : state ) {
        ProvideChunkMessage const message =
            fixture.service.handler.ProvideChunk( fixture.chunks[i++ % kFileChunks], now );
        benchmark::DoNotOptimize( message.data.data() );
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() ) * std::int64_t( kChunk ) );
}

// The least a chunk can cost: its bytes read from the data file and copied into a message.
void BM_PreadAndCopy( benchmark::State& state ) {
    ProvideFixture& fixture = Provide();
    int const fd = ::open( fixture.path.c_str(), O_RDONLY | O_CLOEXEC );
    Bytes buffer( kChunk );
    std::size_t i = std::size_t( state.thread_index() ) * 7;
    for ( auto _ : state ) {
        off_t const offset = off_t( ( i++ % kFileChunks ) * kChunk );
        if ( ::pread( fd, buffer.data(), kChunk, offset ) != ssize_t( kChunk ) ) {
            state.SkipWithError( "short read" );
            break;
        }
        Bytes data( kChunk );
        std::memcpy( data.data(), buffer.data(), kChunk );
        benchmark::DoNotOptimize( data.data() );
    }
    ::close( fd );
    state.SetBytesProcessed( std::int64_t( state.iterations() ) * std::int64_t( kChunk ) );
}

// More distinct chunks in turn than the handler keeps in memory: every one is read from its file
// and checked against its hash.
void BM_ProvideChunkFirstRead( benchmark::State& state ) {
    static ProvideFixture* const fixture = [] {
        auto* made = new ProvideFixture();
        made->service.Hold( "larger", kChunk * 2 * RequestFileChunksHandler::kHotChunks, 2 );
        made->chunks.clear();
        for ( auto const& entry : made->service.handler.CollectionForTesting().ChunkTableForTesting() ) {
            made->chunks.push_back( entry.first );
        }
        return made;
    }();
    std::size_t i = 0;
    std::int64_t bytes = 0;
    AbsoluteTime const now( 1.7e9 );
    for ( auto _ : state ) {
        ProvideChunkMessage const message =
            fixture->service.handler.ProvideChunk( fixture->chunks[i++ % fixture->chunks.size()], now );
        bytes += std::int64_t( message.data.size() );
    }
    state.SetBytesProcessed( bytes );
}

BENCHMARK( BM_ProvideChunk )->Threads( 1 )->Threads( 4 )->UseRealTime();
BENCHMARK( BM_ProvideChunkFirstRead )->UseRealTime();
BENCHMARK( BM_PreadAndCopy )->Threads( 1 )->Threads( 4 )->UseRealTime();

// ---- 1,000 requests of 100 chunks to loopback clients

// A client's request: 100 small files' chunks, framed.
std::string RequestBytes( std::vector<DownloadChunkID> const& chunks ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << MessageLabel(
        SimpleMessageLabel( 1, NameOf<RequestChunksMessage>(), IntendedForClientControl() ) );
    out = FieldOperator<HypothesisProtocol_1, RequestChunksMessage>::Write(
        out, HypothesisProtocol_1(), RequestChunksMessage( chunks, 1, 1, false ) );
    return LinuxEngineTest::Frame( std::string( out.Fore().begin(), out.Fore().end() ) );
}

// Connects, sends the request and reads to the end; the bytes read.
std::size_t Exchange( unsigned short port, std::string const& request ) {
    int const fd = LinuxEngineTest::ConnectClient( port );
    if ( fd < 0 || !LinuxEngineTest::SendAll( fd, request ) ) {
        std::abort();
    }
    std::size_t total = 0;
    char buffer[65536];
    for ( ;; ) {
        ssize_t const n = ::recv( fd, buffer, sizeof buffer, 0 );
        if ( n <= 0 ) {
            break;
        }
        total += std::size_t( n );
    }
    ::close( fd );
    return total;
}

// kClients threads share the requests, each one exchange at a time; the bytes read in all.
std::size_t RunClients( unsigned short port, std::string const& request ) {
    std::atomic<std::size_t> total{ 0 };
    std::vector<std::thread> clients;
    for ( unsigned c = 0; c < kClients; ++c ) {
        clients.emplace_back( [&] {
            for ( unsigned r = 0; r < kRequests / kClients; ++r ) {
                total += Exchange( port, request );
            }
        } );
    }
    for ( std::thread& client : clients ) {
        client.join();
    }
    return total;
}

struct RequestsFixture {
    RequestsFixture() {
        for ( unsigned i = 0; i < kChunksPerRequest; ++i ) {
            service.Hold( "file" + std::to_string( i ), 4000, 100 + i );
            chunks.push_back( service.identifiers.back().RootChunkID() );
        }
        request = RequestBytes( chunks );
        service.Serve();
        port = LinuxEngineTest::PortOf( service.listener.GetListeningAddress() );
        std::size_t const read = Exchange( port, request );
        if ( read == 0 ) {
            std::abort();
        }
        answerSize = read;
    }

    Service service;
    std::vector<DownloadChunkID> chunks;
    std::string request;
    std::size_t answerSize = 0;
    unsigned short port = 0;
};

RequestsFixture& Requests() {
    static RequestsFixture* fixture = new RequestsFixture();
    return *fixture;
}

void BM_ChunkRequestsThroughTheHandler( benchmark::State& state ) {
    RequestsFixture& fixture = Requests();
    for ( auto _ : state ) {
        std::size_t const read = RunClients( fixture.port, fixture.request );
        if ( read != std::size_t( kRequests ) * fixture.answerSize ) {
            state.SkipWithError( "short answers" );
            break;
        }
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() ) * kRequests *
                             std::int64_t( fixture.answerSize ) );
}

// A plain server thread per connection's turn: reads the request frame and sends as many bytes,
// in as many sends, as the handler's answer, then closes.
void BM_RawSendsOfTheSameBytes( benchmark::State& state ) {
    RequestsFixture& fixture = Requests();
    int const listener = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t size = sizeof address;
    if ( ::bind( listener, reinterpret_cast<sockaddr*>( &address ), sizeof address ) != 0 ||
         ::listen( listener, 1024 ) != 0 ||
         ::getsockname( listener, reinterpret_cast<sockaddr*>( &address ), &size ) != 0 ) {
        std::abort();
    }
    unsigned short const port = ntohs( address.sin_port );
    // One message per chunk, the last one the back-off reply.
    std::size_t const perMessage = fixture.answerSize / ( kChunksPerRequest + 1 );
    std::string const message( perMessage, 'x' );
    std::string const last( fixture.answerSize - perMessage * kChunksPerRequest, 'y' );
    std::atomic<bool> serving{ true };
    std::thread server( [&] {
        while ( serving ) {
            pollfd descriptor{ listener, POLLIN, 0 };
            if ( ::poll( &descriptor, 1, 20 ) <= 0 ) {
                continue;
            }
            int const connection = ::accept4( listener, nullptr, nullptr, SOCK_CLOEXEC );
            if ( connection < 0 ) {
                continue;
            }
            std::string const request = LinuxEngineTest::ReceiveUpTo( connection, fixture.request.size() );
            for ( unsigned i = 0; i < kChunksPerRequest; ++i ) {
                LinuxEngineTest::SendAll( connection, message );
            }
            LinuxEngineTest::SendAll( connection, last );
            ::shutdown( connection, SHUT_RDWR );
            ::close( connection );
        }
    } );
    for ( auto _ : state ) {
        std::size_t const read = RunClients( port, fixture.request );
        if ( read != std::size_t( kRequests ) * fixture.answerSize ) {
            state.SkipWithError( "short answers" );
            break;
        }
    }
    serving = false;
    server.join();
    ::close( listener );
    state.SetBytesProcessed( std::int64_t( state.iterations() ) * kRequests *
                             std::int64_t( fixture.answerSize ) );
}

BENCHMARK( BM_ChunkRequestsThroughTheHandler )->Unit( benchmark::kMillisecond )->UseRealTime()->Iterations( 3 );
BENCHMARK( BM_RawSendsOfTheSameBytes )->Unit( benchmark::kMillisecond )->UseRealTime()->Iterations( 3 );

}  // namespace
