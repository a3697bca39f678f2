// TLSBenchmark.cpp - full and resumed handshakes and bulk transfer between two memory-buffer TLS
// connections, against the same work done by bare OpenSSL SSL objects over memory BIOs.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Cryptosystem/Tests/RawTLSSupport.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"

using namespace TLSTest;

namespace {

constexpr std::size_t kRecordBytes = 1024 * 1024;

void BM_RawFullHandshake( benchmark::State& state ) {
    RunRawHandshakes( state, false );
}

void BM_RawResumedHandshake( benchmark::State& state ) {
    RunRawHandshakes( state, true );
}

void BM_RawBulk( benchmark::State& state ) {
    RunRawWrites( state, kRecordBytes );
}

// ---- The same through the memory-buffer connections. ----

struct Contexts {
    explicit Contexts( KeyType type ) {
        InstallCryptosystem();
        client = NewContext( ClientConfiguration(), true );
        server = NewContext( ServerConfiguration( type == kRSA ), false );
    }

    std::unique_ptr<SSLContext> client;
    std::unique_ptr<SSLContext> server;
};

void Handshakes( benchmark::State& state, bool resume ) {
    Contexts contexts( static_cast<KeyType>( state.range( 0 ) ) );
    OwnedSSLSession session;
    for ( auto _ : state ) {
        Pair pair( *contexts.client, *contexts.server );
        if ( resume && session.Get() != nullptr ) {
            pair.client->SetClientSession( *session );
        }
        if ( !Handshake( *pair.client, *pair.server ) ||
             ( session.Get() != nullptr && !pair.client->IsSessionReused() ) ) {
            state.SkipWithError( "handshake failed" );
        }
        if ( resume && session.Get() == nullptr ) {
            session = pair.client->GetCurrentSession();
        }
        Close( *pair.client, *pair.server );
    }
}

void BM_FullHandshake( benchmark::State& state ) {
    Handshakes( state, false );
}

void BM_ResumedHandshake( benchmark::State& state ) {
    Handshakes( state, true );
}

void BM_Bulk( benchmark::State& state ) {
    Contexts contexts( kECDSA );
    Pair pair( *contexts.client, *contexts.server );
    Handshake( *pair.client, *pair.server );
    std::vector<std::uint8_t> const record( kRecordBytes, 'b' );
    std::vector<std::uint8_t> buffer( 64 * 1024 );
    for ( auto _ : state ) {
        pair.client->SubmitOutgoingClearData( AllAsArray( record ) );
        while ( pair.client->HasOutgoingEncodedData() ) {
            SplitRange<std::uint8_t*> range( AllAsArray( buffer ) );
            pair.client->ReadOutgoingEncodedData( range );
            pair.server->SubmitIncomingEncodedData( range.Fore() );
        }
        std::size_t received = 0;
        for ( ;; ) {
            SplitRange<std::uint8_t*> range( AllAsArray( buffer ) );
            if ( pair.server->ReadIncomingClearData( range ) != SSLResult::Success ) {
                break;
            }
            received += range.Fore().size();
        }
        if ( received != kRecordBytes ) {
            state.SkipWithError( "short transfer" );
        }
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * kRecordBytes ) );
}

}  // namespace

// Argument: 0 for ECDHE-ECDSA with a P-256 key, 1 for ECDHE-RSA with an RSA-2048 key.
BENCHMARK( BM_RawFullHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_FullHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_RawResumedHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_ResumedHandshake )->Arg( kECDSA )->Arg( kRSA )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_RawBulk )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_Bulk )->Unit( benchmark::kMicrosecond );
