// SSLPipeBenchmark.cpp - full and resumed handshakes and 14,000-byte writes through two TLS pipes
// joined in memory, against bare OpenSSL SSL objects doing the same over memory BIOs.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Cryptosystem/Tests/RawTLSSupport.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Network/SSLPipe.h"
#include "Network/SSLSessionStore.h"
#include "Network/SocketAddress.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"

using namespace TLSTest;

namespace {

constexpr std::size_t kWriteBytes = 14000;

// ---- The baseline: bare SSL objects. ----

void BM_RawFullHandshake( benchmark::State& state ) {
    RunRawHandshakes( state, false );
    state.SetItemsProcessed( state.iterations() );
}

void BM_RawResumedHandshake( benchmark::State& state ) {
    RunRawHandshakes( state, true );
    state.SetItemsProcessed( state.iterations() );
}

void BM_RawWrites( benchmark::State& state ) {
    RunRawWrites( state, kWriteBytes );
}

// ---- The same through the pipes. ----

// One direction of the connection: what a pipe sent, waiting to be delivered.
class Wire : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        bytes.insert( bytes.end(), data.begin(), data.end() );
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::vector<std::uint8_t> bytes;
};

class Counter : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        total += data.size();
        return 0;
    }

    std::size_t total = 0;
};

struct Pipes {
    explicit Pipes( KeyType type )
        : store( threadModel ),
          clientContext(
              NewContext( ClientConfiguration().SetSessionCallback( store.GetCallback() ), true ) ),
          serverContext( NewContext( ServerConfiguration( type == kRSA ), false ) ) {}

    // A new pair of pipes, the client's engine offered the stored session.
    void Open() {
        client = std::make_shared<SSLPipeStream>( clock, threadModel, clientClear, clientContext );
        server = std::make_shared<SSLPipeStream>( clock, threadModel, serverClear, serverContext );
        Owned<SSLConnection*, DisposeByDeleting> engine( clientContext->NewSSLConnection() );
        if ( std::shared_ptr<SSLSession> const session = store.TryGetSession( peer ) ) {
            engine->SetClientSession( *session );
        }
        store.AddSSLConnection( *engine, peer );
        client->GetPipe()->SetSSLConnection( std::move( engine ) );
    }

    // Delivers what each side sent until neither sends more.
    void Pump() {
        std::vector<std::uint8_t> delivery;
        while ( !toServer.bytes.empty() || !toClient.bytes.empty() ) {
            delivery.swap( toServer.bytes );
            if ( !delivery.empty() ) {
                server->Receive( AllAsArray( delivery ), toClient, nullptr );
                delivery.clear();
            }
            delivery.swap( toClient.bytes );
            if ( !delivery.empty() ) {
                client->Receive( AllAsArray( delivery ), toServer, nullptr );
                delivery.clear();
            }
        }
    }

    // The client's part of the pipe's own handshake, without waiting on another thread.
    bool Handshake() {
        SSLPipe& pipe = *client->GetPipe();
        pipe.GetConnection().Connect();
        pipe.WritePendingSSLData( toServer );
        Pump();
        return pipe.GetConnection().Connect();
    }

    // Both close notifies, client first.
    void Close() {
        SSLPipe& pipe = *client->GetPipe();
        pipe.GetConnection().Shutdown();
        pipe.WritePendingSSLData( toServer );
        Pump();
        store.RemoveSSLConnection( pipe.GetConnection() );
    }

    Posix::ThreadModel threadModel;
    CStandardClock clock;
    SSLSessionStore store;
    std::shared_ptr<SSLContext> clientContext;
    std::shared_ptr<SSLContext> serverContext;
    SocketAddress const peer = Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 443 );
    std::shared_ptr<Counter> clientClear = std::make_shared<Counter>();
    std::shared_ptr<Counter> serverClear = std::make_shared<Counter>();
    std::shared_ptr<SSLPipeStream> client;
    std::shared_ptr<SSLPipeStream> server;
    Wire toServer;
    Wire toClient;
};

void Handshakes( benchmark::State& state, bool resume ) {
    InstallCryptosystem();
    Pipes pipes( static_cast<KeyType>( state.range( 0 ) ) );
    bool first = true;
    for ( auto _ : state ) {
        pipes.Open();
        if ( !pipes.Handshake() ||
             ( resume && !first && !pipes.client->GetPipe()->GetConnection().IsSessionReused() ) ) {
            state.SkipWithError( "handshake failed" );
        }
        pipes.Close();
        if ( !resume ) {
            pipes.store.FlushInactiveSessions();
        }
        first = false;
    }
    state.SetItemsProcessed( state.iterations() );
}

void BM_PipeFullHandshake( benchmark::State& state ) {
    Handshakes( state, false );
}

void BM_PipeResumedHandshake( benchmark::State& state ) {
    Handshakes( state, true );
}

void BM_PipeWrites( benchmark::State& state ) {
    InstallCryptosystem();
    Pipes pipes( kECDSA );
    pipes.Open();
    pipes.Handshake();
    SSLPipeEndpoint endpoint( pipes.toServer, pipes.client->GetPipe() );
    std::vector<std::uint8_t> const write( kWriteBytes, 'b' );
    for ( auto _ : state ) {
        std::size_t const before = pipes.serverClear->total;
        endpoint.Send( AllAsArray( write ) );
        pipes.Pump();
        if ( pipes.serverClear->total - before != kWriteBytes ) {
            state.SkipWithError( "short transfer" );
        }
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * kWriteBytes ) );
}

}  // namespace

// Argument: 0 for ECDHE-ECDSA with a P-256 key, 1 for ECDHE-RSA with an RSA-2048 key.
BENCHMARK( BM_RawFullHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_PipeFullHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_RawResumedHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_PipeResumedHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_RawWrites )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_PipeWrites )->Unit( benchmark::kMicrosecond );
