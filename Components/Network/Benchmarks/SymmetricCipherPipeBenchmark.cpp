// SymmetricCipherPipeBenchmark.cpp - one envelope sealed and opened through the pipe, against a
// raw EVP AES-256-GCM seal and open of the same bytes with a fresh random vector.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Network/SymmetricCipherPipe.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

// Keeps the last bytes sent, so that they can be fed back.
class Capture : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        bytes.assign( data.begin(), data.end() );
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::vector<std::uint8_t> bytes;
};

class Counter : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        total += data.size();
        benchmark::DoNotOptimize( data.begin()[0] );
        return 0;
    }

    std::size_t total = 0;
};

std::uint8_t const KEY[32] = { 9, 8, 7, 6, 5, 4, 3, 2, 1 };

void PipeRoundTrip( benchmark::State& state ) {
    static bool const started = InitializeCryptosystemNoFIPS();
    benchmark::DoNotOptimize( started );
    std::vector<std::uint8_t> const clear( static_cast<std::size_t>( state.range( 0 ) ), 0x5A );
    Posix::ThreadModel threadModel;
    SymmetricKey const key( Range<std::uint8_t const*>( KEY, KEY + 32 ) );
    auto sending = std::make_shared<SymmetricCipherEndpoint::State>( threadModel, key );
    auto counter = std::make_shared<Counter>();
    SymmetricCipherPipe pipe(
        key, counter, std::make_shared<SymmetricCipherEndpoint::State>( threadModel, key ) );
    Capture wire;
    sending->Send( Range<std::uint8_t const*>(), wire );
    pipe.Receive(
        Range<std::uint8_t const*>( wire.bytes.data(), wire.bytes.data() + wire.bytes.size() ),
        wire, nullptr );
    for ( auto _ : state ) {
        sending->Send( Range<std::uint8_t const*>( clear.data(), clear.data() + clear.size() ),
                       wire );
        pipe.Receive(
            Range<std::uint8_t const*>( wire.bytes.data(), wire.bytes.data() + wire.bytes.size() ),
            wire, nullptr );
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() ) * state.range( 0 ) );
}

void RawGcmRoundTrip( benchmark::State& state ) {
    std::size_t const size = static_cast<std::size_t>( state.range( 0 ) );
    std::vector<std::uint8_t> const clear( size, 0x5A );
    std::vector<std::uint8_t> sealed( size ), opened( size );
    std::uint8_t iv[12], tag[16];
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    for ( auto _ : state ) {
        int n = 0;
        RAND_bytes( iv, sizeof( iv ) );
        EVP_EncryptInit_ex( seal, EVP_aes_256_gcm(), nullptr, KEY, iv );
        EVP_EncryptUpdate( seal, sealed.data(), &n, clear.data(), int( size ) );
        EVP_EncryptFinal_ex( seal, sealed.data() + n, &n );
        EVP_CIPHER_CTX_ctrl( seal, EVP_CTRL_GCM_GET_TAG, 16, tag );
        EVP_DecryptInit_ex( open, EVP_aes_256_gcm(), nullptr, KEY, iv );
        EVP_DecryptUpdate( open, opened.data(), &n, sealed.data(), int( size ) );
        EVP_CIPHER_CTX_ctrl( open, EVP_CTRL_GCM_SET_TAG, 16, tag );
        if ( EVP_DecryptFinal_ex( open, opened.data() + n, &n ) != 1 ) {
            state.SkipWithError( "tag" );
        }
        benchmark::DoNotOptimize( opened.data() );
    }
    EVP_CIPHER_CTX_free( seal );
    EVP_CIPHER_CTX_free( open );
    state.SetBytesProcessed( std::int64_t( state.iterations() ) * state.range( 0 ) );
}

}  // namespace

BENCHMARK( RawGcmRoundTrip )->Arg( 100 )->Arg( 14000 );
BENCHMARK( PipeRoundTrip )->Arg( 100 )->Arg( 14000 );
