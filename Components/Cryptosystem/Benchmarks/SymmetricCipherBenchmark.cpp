// SymmetricCipherBenchmark.cpp - AES-256-GCM through the encryptor and decryptor against raw EVP
// calls, and the protection of a settings-sized secret.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"
#include "Cryptosystem/DataProtectionSerialization.h"
#include "Cryptosystem/Encryptor.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/ProtectedString.h"
#include "Cryptosystem/SymmetricKey.h"
#include "Runtime/Cryptosystem.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Range<std::uint8_t const*> All( Bytes const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

Bytes const KEY( 32, 0x42 );
Bytes const IV( 12, 0x24 );

// The cryptosystem installed for the whole run; the key file in a folder removed at exit.
struct Environment {
    Environment() {
        InstallKorvelCryptosystem( &cryptosystem );
        char name[] = "/tmp/SecretsBench-XXXXXX";
        folder = mkdtemp( name );
        CurrentUserKeyEncryptionKey::SetCustomKeyPath( folder + "/user.key" );
        CurrentUserKeyEncryptionKey::Init();
    }

    ~Environment() { boost::filesystem::remove_all( folder ); }

    OpenSSLCryptosystem cryptosystem;
    std::string folder;
};

Environment& TheEnvironment() {
    static Environment environment;
    return environment;
}

Bytes Input( std::size_t size ) {
    Bytes bytes( size );
    for ( std::size_t i = 0; i < size; ++i ) {
        bytes[i] = static_cast<std::uint8_t>( i * 31 );
    }
    return bytes;
}

// The baseline: one message through EVP with a context per message, output into a buffer made
// once, as a caller that owns its buffers would do.
void RawEVPEncrypt( benchmark::State& state ) {
    Bytes const input = Input( static_cast<std::size_t>( state.range( 0 ) ) );
    Bytes output( input.size() + 16 );
    std::uint8_t tag[16];
    for ( auto _ : state ) {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int produced = 0;
        EVP_EncryptInit_ex( context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr );
        EVP_CIPHER_CTX_ctrl( context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr );
        EVP_EncryptInit_ex( context, nullptr, nullptr, KEY.data(), IV.data() );
        EVP_EncryptUpdate( context, output.data(), &produced, input.data(),
                           static_cast<int>( input.size() ) );
        EVP_EncryptFinal_ex( context, output.data() + produced, &produced );
        EVP_CIPHER_CTX_ctrl( context, EVP_CTRL_GCM_GET_TAG, 16, tag );
        EVP_CIPHER_CTX_free( context );
        benchmark::DoNotOptimize( output.data() );
        benchmark::DoNotOptimize( tag );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 0 ) );
}

void EncryptorEncrypt( benchmark::State& state ) {
    TheEnvironment();
    Bytes const input = Input( static_cast<std::size_t>( state.range( 0 ) ) );
    for ( auto _ : state ) {
        SymmetricKey key( All( KEY ), All( IV ) );
        std::unique_ptr<Encryptor> encryptor( KorvelCryptosystem()->NewEncryptor() );
        EncryptedData const& encrypted =
            encryptor->Encrypt( key, SymmetricCipher::AES256GCM, All( input ) );
        benchmark::DoNotOptimize( encrypted.GetData().data() );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 0 ) );
}

struct Sealed {
    Bytes cipher;
    Bytes tag;
};

Sealed Seal( Bytes const& input ) {
    TheEnvironment();
    SymmetricKey key( All( KEY ), All( IV ) );
    std::unique_ptr<Encryptor> encryptor( KorvelCryptosystem()->NewEncryptor() );
    EncryptedData const& encrypted =
        encryptor->Encrypt( key, SymmetricCipher::AES256GCM, All( input ) );
    return { encrypted.GetData(), encrypted.GetTag() };
}

void RawEVPDecrypt( benchmark::State& state ) {
    Sealed const sealed = Seal( Input( static_cast<std::size_t>( state.range( 0 ) ) ) );
    Bytes output( sealed.cipher.size() + 16 );
    Bytes tag = sealed.tag;
    for ( auto _ : state ) {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int produced = 0;
        EVP_DecryptInit_ex( context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr );
        EVP_CIPHER_CTX_ctrl( context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr );
        EVP_DecryptInit_ex( context, nullptr, nullptr, KEY.data(), IV.data() );
        EVP_DecryptUpdate( context, output.data(), &produced, sealed.cipher.data(),
                           static_cast<int>( sealed.cipher.size() ) );
        EVP_CIPHER_CTX_ctrl( context, EVP_CTRL_GCM_SET_TAG, 16, tag.data() );
        if ( EVP_DecryptFinal_ex( context, output.data() + produced, &produced ) != 1 ) {
            state.SkipWithError( "tag mismatch" );
        }
        EVP_CIPHER_CTX_free( context );
        benchmark::DoNotOptimize( output.data() );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 0 ) );
}

// Includes wiping the plain text when the decryptor goes: that is part of the price.
void DecryptorDecrypt( benchmark::State& state ) {
    Sealed const sealed = Seal( Input( static_cast<std::size_t>( state.range( 0 ) ) ) );
    for ( auto _ : state ) {
        SymmetricKey key( All( KEY ), All( IV ) );
        std::unique_ptr<Decryptor> decryptor( KorvelCryptosystem()->NewDecryptor() );
        ZeroingData const& plain = decryptor->Decrypt( key, SymmetricCipher::AES256GCM,
                                                       All( sealed.cipher ), All( sealed.tag ) );
        benchmark::DoNotOptimize( plain.data() );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 0 ) );
}

BENCHMARK( RawEVPEncrypt )->Arg( 1024 )->Arg( 1 << 20 );
BENCHMARK( EncryptorEncrypt )->Arg( 1024 )->Arg( 1 << 20 );
BENCHMARK( RawEVPDecrypt )->Arg( 1024 )->Arg( 1 << 20 );
BENCHMARK( DecryptorDecrypt )->Arg( 1024 )->Arg( 1 << 20 );

std::string const SECRET( 32, 's' );

// In memory: a fresh key, the encryption and the record's text form.
void ProtectSecret( benchmark::State& state ) {
    TheEnvironment();
    for ( auto _ : state ) {
        std::string text = SECRET;
        ProtectedString secret( text, DataProtection::GetDefaultProtectorType() );
        benchmark::DoNotOptimize( secret.GetProtectedData().GetProtectedBytes().data() );
    }
}

void UnprotectSecret( benchmark::State& state ) {
    TheEnvironment();
    std::string text = SECRET;
    ProtectedString const sealed( text, DataProtection::GetDefaultProtectorType() );
    for ( auto _ : state ) {
        ProtectedString copy( sealed.GetProtectedData() );
        benchmark::DoNotOptimize( copy.GetUnsafeString().data() );
    }
}

// The settings path: to and from the stored blob, reading the key file each time.
void MakeBlob( benchmark::State& state ) {
    TheEnvironment();
    std::string text = SECRET;
    ProtectedString const secret( text, DataProtection::GetDefaultProtectorType() );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( DataProtectionSerialization::MakeSerializedBlob( secret ) );
    }
}

void LoadAndOpenBlob( benchmark::State& state ) {
    TheEnvironment();
    std::string text = SECRET;
    std::string const blob = DataProtectionSerialization::MakeSerializedBlob( text );
    for ( auto _ : state ) {
        ProtectedString const loaded =
            DataProtectionSerialization::LoadSerializedBlobAsString( blob );
        benchmark::DoNotOptimize( loaded.GetUnsafeString().data() );
    }
}

BENCHMARK( ProtectSecret );
BENCHMARK( UnprotectSecret );
BENCHMARK( MakeBlob );
BENCHMARK( LoadAndOpenBlob );

}  // namespace
