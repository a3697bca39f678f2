// CryptoBenchmarks.cpp - digests through the hash creator and signature checks through the
// caching verifier, each beside the raw OpenSSL call it wraps.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLDigest.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Protobuf/Crypto.pb.h"

namespace {

OpenSSLCryptosystem& TheCryptosystem() {
    static OpenSSLCryptosystem* cryptosystem = [] {
        auto* made = new OpenSSLCryptosystem();
        InstallKorvelCryptosystem( made );
        return made;
    }();
    return *cryptosystem;
}

std::vector<std::uint8_t> Message( std::size_t size ) {
    std::vector<std::uint8_t> message( size );
    for ( std::size_t i = 0; i < size; ++i ) {
        message[i] = static_cast<std::uint8_t>( i * 31 );
    }
    return message;
}

Crypto::HashAlgorithm Algorithm( std::int64_t bits ) {
    return bits == 256 ? Crypto::SHA256 : Crypto::SHA512;
}

void HashCreator( benchmark::State& state ) {
    std::vector<std::uint8_t> message = Message( static_cast<std::size_t>( state.range( 1 ) ) );
    OpenSSLHashCreator creator( Algorithm( state.range( 0 ) ) );
    std::uint8_t out[64];
    for ( auto _ : state ) {
        creator.CreateToken( SplitRange<std::uint8_t*>( out, out, out + 64 ),
                             AllAsArray( std::as_const( message ) ) );
        benchmark::DoNotOptimize( out );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 1 ) );
}

void RawEVPDigest( benchmark::State& state ) {
    std::vector<std::uint8_t> message = Message( static_cast<std::size_t>( state.range( 1 ) ) );
    EVP_MD const* digest = state.range( 0 ) == 256 ? EVP_sha256() : EVP_sha512();
    unsigned char out[64];
    for ( auto _ : state ) {
        EVP_Digest( message.data(), message.size(), out, nullptr, digest, nullptr );
        benchmark::DoNotOptimize( out );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 1 ) );
}

void DigestArguments( benchmark::internal::Benchmark* benchmark ) {
    for ( std::int64_t bits : { 256, 512 } ) {
        for ( std::int64_t size : { 64, 4096, 1 << 20 } ) {
            benchmark->Args( { bits, size } );
        }
    }
}

BENCHMARK( RawEVPDigest )->Apply( DigestArguments );
BENCHMARK( HashCreator )->Apply( DigestArguments );

// Keys: 0 P-256, 1 P-521, 2 RSA-2048.
struct SigningFixture {
    OwnedPrivateKey privateKey;
    std::unique_ptr<PublicKey> publicKey;
    std::vector<std::uint8_t> message = Message( 512 );
    AuthenticationToken signature;
};

SigningFixture& Fixture( std::int64_t kind ) {
    static SigningFixture fixtures[3];
    SigningFixture& fixture = fixtures[kind];
    if ( fixture.privateKey.Get() == nullptr ) {
        std::unique_ptr<KeyBuilder> builder(
            TheCryptosystem().NewKeyBuilder( kind == 2 ? Crypto::RSA : Crypto::EC ) );
        if ( kind == 2 ) {
            builder->SetKeySize( 2048 );
        } else {
            builder->SetEllipticCurve( kind == 0 ? Crypto::PRIME256V1 : Crypto::SECP521R1 );
        }
        fixture.privateKey = builder->Generate();
        fixture.publicKey.reset( fixture.privateKey->NewPublicKey() );
        // RSA-2048 signatures (256 bytes) exceed a token; the raw signer makes them below.
        if ( kind != 2 ) {
            std::unique_ptr<AuthenticationCreator> signer(
                fixture.privateKey->NewSigner( Crypto::SHA512 ) );
            fixture.signature =
                signer->CreateToken( AllAsArray( std::as_const( fixture.message ) ) );
        }
    }
    return fixture;
}

std::vector<std::uint8_t> RawSignature( SigningFixture& fixture ) {
    EVP_PKEY* key = dynamic_cast<OpenSSLPrivateKey&>( *fixture.privateKey ).GetKey();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit( context, nullptr, EVP_sha512(), nullptr, key );
    EVP_DigestSign( context, nullptr, &length, fixture.message.data(), fixture.message.size() );
    std::vector<std::uint8_t> signature( length );
    EVP_DigestSign( context, signature.data(), &length, fixture.message.data(),
                    fixture.message.size() );
    signature.resize( length );
    EVP_MD_CTX_free( context );
    return signature;
}

void RawEVPDigestVerify( benchmark::State& state ) {
    SigningFixture& fixture = Fixture( state.range( 0 ) );
    std::vector<std::uint8_t> signature = RawSignature( fixture );
    EVP_PKEY* key = dynamic_cast<OpenSSLPublicKey&>( *fixture.publicKey ).GetKey();
    for ( auto _ : state ) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestVerifyInit( context, nullptr, EVP_sha512(), nullptr, key );
        int ok = EVP_DigestVerify( context, signature.data(), signature.size(),
                                   fixture.message.data(), fixture.message.size() );
        EVP_MD_CTX_free( context );
        if ( ok != 1 ) {
            state.SkipWithError( "signature refused" );
            break;
        }
    }
}

// First-time verification: a cache of no slots checks every signature.
void VerifierFirstTime( benchmark::State& state ) {
    SigningFixture& fixture = Fixture( state.range( 0 ) );
    std::vector<std::uint8_t> signature =
        fixture.signature.empty()
            ? RawSignature( fixture )
            : std::vector<std::uint8_t>( fixture.signature.begin(), fixture.signature.end() );
    CachingSignatureVerifier verifier( *fixture.publicKey, 0, Crypto::SHA512 );
    for ( auto _ : state ) {
        verifier.Verify( AllAsArray( std::as_const( signature ) ),
                         AllAsArray( std::as_const( fixture.message ) ) );
    }
}

void VerifierCached( benchmark::State& state ) {
    SigningFixture& fixture = Fixture( state.range( 0 ) );
    std::vector<std::uint8_t> signature =
        fixture.signature.empty()
            ? RawSignature( fixture )
            : std::vector<std::uint8_t>( fixture.signature.begin(), fixture.signature.end() );
    CachingSignatureVerifier verifier( *fixture.publicKey, 16000, Crypto::SHA512 );
    verifier.Verify( AllAsArray( std::as_const( signature ) ),
                     AllAsArray( std::as_const( fixture.message ) ) );
    for ( auto _ : state ) {
        verifier.Verify( AllAsArray( std::as_const( signature ) ),
                         AllAsArray( std::as_const( fixture.message ) ) );
    }
}

void KeyKinds( benchmark::internal::Benchmark* benchmark ) {
    benchmark->ArgNames( { "key" } )->Arg( 0 )->Arg( 1 )->Arg( 2 );
}

BENCHMARK( RawEVPDigestVerify )->Apply( KeyKinds );
BENCHMARK( VerifierFirstTime )->Apply( KeyKinds );
BENCHMARK( VerifierCached )->Apply( KeyKinds );

}  // namespace
