// CertificateBenchmark.cpp - checking a three-certificate chain against OpenSSL's own chain
// verification, and verifying a signed 10 MB file against sha256sum of the same file.

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <string>

#include "Cryptosystem/FileSignatures.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "TestSupport/TestCertificates.h"

namespace {

X509* ReadX509( std::string const& name ) {
    std::string text = TestCertificates::Get().Read( name );
    BIO* bio = BIO_new_mem_buf( text.data(), static_cast<int>( text.size() ) );
    X509* x509 = PEM_read_bio_X509( bio, nullptr, nullptr, nullptr );
    BIO_free( bio );
    return x509;
}

// leaf, intermediate, root as OpenSSL objects.
struct ChainObjects {
    ChainObjects()
        : leaf( ReadX509( "leaf.pem" ) ),
          intermediate( ReadX509( "intermediate.pem" ) ),
          root( ReadX509( "root.pem" ) ) {}

    ~ChainObjects() {
        X509_free( leaf );
        X509_free( intermediate );
        X509_free( root );
    }

    X509* leaf;
    X509* intermediate;
    X509* root;
};

// The baseline: OpenSSL verifies the leaf with the intermediate as untrusted help and the root
// as trust anchor. By default it does not verify the anchor's own signature; with
// X509_V_FLAG_CHECK_SS_SIGNATURE it does, as the chain check always does (three signatures).
void RawX509VerifyCert( benchmark::State& state, unsigned long flags ) {
    ChainObjects chain;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert( store, chain.root );
    X509_STORE_set_flags( store, flags );
    STACK_OF( X509 )* untrusted = sk_X509_new_null();
    sk_X509_push( untrusted, chain.intermediate );
    for ( auto _ : state ) {
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        X509_STORE_CTX_init( context, store, chain.leaf, untrusted );
        int ok = X509_verify_cert( context );
        X509_STORE_CTX_free( context );
        if ( ok != 1 ) {
            state.SkipWithError( "verification failed" );
            break;
        }
    }
    sk_X509_free( untrusted );
    X509_STORE_free( store );
}

void BM_RawX509VerifyCert( benchmark::State& state ) {
    RawX509VerifyCert( state, 0 );
}

BENCHMARK( BM_RawX509VerifyCert );

void BM_RawX509VerifyCertWithRootSignature( benchmark::State& state ) {
    RawX509VerifyCert( state, X509_V_FLAG_CHECK_SS_SIGNATURE );
}

BENCHMARK( BM_RawX509VerifyCertWithRootSignature );

// The chain check as a TLS validator gets it: from OpenSSL's stack of the three certificates.
void BM_CertificateChainFromStack( benchmark::State& state ) {
    ChainObjects chain;
    STACK_OF( X509 )* stack = sk_X509_new_null();
    sk_X509_push( stack, chain.leaf );
    sk_X509_push( stack, chain.intermediate );
    sk_X509_push( stack, chain.root );
    for ( auto _ : state ) {
        OpenSSLCertificateChain checked( stack );
        benchmark::DoNotOptimize( checked.IsComplete() );
    }
    sk_X509_free( stack );
}

BENCHMARK( BM_CertificateChainFromStack );

// The same three certificates read from PEM text.
void BM_CertificateChainFromPEM( benchmark::State& state ) {
    TestCertificates const& files = TestCertificates::Get();
    std::string const text =
        files.Read( "leaf.pem" ) + files.Read( "intermediate.pem" ) + files.Read( "root.pem" );
    for ( auto _ : state ) {
        TextSource source( text );
        OpenSSLCertificateChain checked( static_cast<OctetSource&>( source ) );
        benchmark::DoNotOptimize( checked.IsComplete() );
    }
}

BENCHMARK( BM_CertificateChainFromPEM );

constexpr std::size_t kSignedFileSize = 10 * 1000 * 1000;

// A 10 MB file and its signature file, made once.
struct SignedFile {
    SignedFile() {
        static OpenSSLCryptosystem cryptosystem;
        InstallKorvelCryptosystem( &cryptosystem );
        TestCertificates const& files = TestCertificates::Get();
        std::string content( kSignedFileSize, '\0' );
        for ( std::size_t i = 0; i < content.size(); ++i ) {
            content[i] = static_cast<char>( i * 131 + ( i >> 12 ) );
        }
        files.Write( "big.bin", content );
        TextSource keyText( files.Read( "leaf.key" ) );
        Owned<PrivateKey*> key(
            cryptosystem.NewPrivateKey( keyText, Range<std::uint8_t const*>() ) );
        publicKey.Reset( key->NewPublicKey() );
        WriteSignatureFile( cryptosystem, files.Path( "big.bin" ), files.Path( "big.bin.sig" ),
                            *key );
    }

    Owned<PublicKey*> publicKey;
};

SignedFile const& Signed() {
    static SignedFile const file;
    return file;
}

void BM_Sha256sumProcess( benchmark::State& state ) {
    std::string const command =
        "sha256sum '" + TestCertificates::Get().Path( "big.bin" ) + "' >/dev/null";
    Signed();
    for ( auto _ : state ) {
        if ( std::system( command.c_str() ) != 0 ) {
            state.SkipWithError( "sha256sum failed" );
            break;
        }
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * kSignedFileSize ) );
}

BENCHMARK( BM_Sha256sumProcess )->Unit( benchmark::kMillisecond )->UseRealTime();

void BM_ValidateSignedFile( benchmark::State& state ) {
    SignedFile const& file = Signed();
    TestCertificates const& files = TestCertificates::Get();
    for ( auto _ : state ) {
        ValidateSignature( *KorvelCryptosystem(), files.Path( "big.bin" ),
                           files.Path( "big.bin.sig" ), *file.publicKey );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * kSignedFileSize ) );
}

BENCHMARK( BM_ValidateSignedFile )->Unit( benchmark::kMillisecond )->UseRealTime();

}  // namespace
