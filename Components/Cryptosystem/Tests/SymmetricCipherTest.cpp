// SymmetricCipherTest.cpp - AES-256-GCM through the cryptosystem's encryptor and decryptor.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLSymmetricCipher.h"
#include "Cryptosystem/SymmetricKey.h"
#include "Foundation/Hex.h"
#include "Runtime/Cryptosystem.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Range<std::uint8_t const*> All( Bytes const& bytes ) {
    return Range<std::uint8_t const*>( bytes.data(), bytes.data() + bytes.size() );
}

Bytes Hex( char const* text ) {
    return HexDecode( std::string( text ) );
}

Bytes Plain( ZeroingData const& data ) {
    return Bytes( data.begin(), data.end() );
}

// A published GCM test vector: 256-bit key, 96-bit IV, no additional data.
Bytes const VECTOR_KEY = Hex( "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308" );
Bytes const VECTOR_IV = Hex( "cafebabefacedbaddecaf888" );
Bytes const VECTOR_PLAIN = Hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
    "25b16aedf5aa0de657ba637b391aafd255" );
Bytes const VECTOR_CIPHER = Hex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568288"
    "38c5f61e6393ba7a0abcc9f662898015ad" );
Bytes const VECTOR_TAG = Hex( "b094dac5d93471bdec1a502270e3cc6c" );

class SymmetricCipherTest : public ::testing::Test {
protected:
    SymmetricCipherTest() : m_previous( InstallKorvelCryptosystem( &m_cryptosystem ) ) {}

    ~SymmetricCipherTest() override { InstallKorvelCryptosystem( m_previous ); }

    std::unique_ptr<Encryptor> NewEncryptor() {
        return std::unique_ptr<Encryptor>( KorvelCryptosystem()->NewEncryptor() );
    }

    std::unique_ptr<Decryptor> NewDecryptor() {
        return std::unique_ptr<Decryptor>( KorvelCryptosystem()->NewDecryptor() );
    }

    Bytes DecryptVector( Bytes const& key,
                         Bytes const& iv,
                         Bytes const& cipher,
                         Bytes const& tag ) {
        SymmetricKey symmetricKey( All( key ), All( iv ) );
        return Plain( NewDecryptor()->Decrypt( symmetricKey, SymmetricCipher::AES256GCM,
                                               All( cipher ), All( tag ) ) );
    }

private:
    OpenSSLCryptosystem m_cryptosystem;
    Cryptosystem* m_previous;
};

TEST_F( SymmetricCipherTest, KnownVectorEncryptsAndDecrypts ) {
    SymmetricKey key( All( VECTOR_KEY ), All( VECTOR_IV ) );
    auto oneShot = NewEncryptor();
    EncryptedData const& encrypted =
        oneShot->Encrypt( key, SymmetricCipher::AES256GCM, All( VECTOR_PLAIN ) );
    EXPECT_EQ( VECTOR_CIPHER, encrypted.GetData() );
    EXPECT_EQ( VECTOR_TAG, encrypted.GetTag() );
    EXPECT_EQ( VECTOR_PLAIN, DecryptVector( VECTOR_KEY, VECTOR_IV, VECTOR_CIPHER, VECTOR_TAG ) );

    // Streaming in uneven pieces gives the same bytes.
    SymmetricKey again( All( VECTOR_KEY ), All( VECTOR_IV ) );
    auto encryptor = NewEncryptor();
    encryptor->InitSymmetric( again, SymmetricCipher::AES256GCM );
    Bytes streamed;
    for ( std::size_t at = 0; at < VECTOR_PLAIN.size(); at += 7 ) {
        std::size_t const end = std::min( at + 7, VECTOR_PLAIN.size() );
        Bytes const& piece = encryptor
                                 ->Update( Range<std::uint8_t const*>( VECTOR_PLAIN.data() + at,
                                                                       VECTOR_PLAIN.data() + end ) )
                                 .GetData();
        streamed.insert( streamed.end(), piece.begin(), piece.end() );
    }
    EncryptedData const& final = encryptor->Finalize();
    EXPECT_TRUE( final.GetData().empty() );
    EXPECT_EQ( VECTOR_TAG, final.GetTag() );
    EXPECT_EQ( VECTOR_CIPHER, streamed );

    auto decryptor = NewDecryptor();
    SymmetricKey decryptKey( All( VECTOR_KEY ), All( VECTOR_IV ) );
    decryptor->InitSymmetric( decryptKey, SymmetricCipher::AES256GCM );
    EXPECT_TRUE( decryptor->Update( Range<std::uint8_t const*>() ).empty() );
    EXPECT_EQ( VECTOR_PLAIN, Plain( decryptor->Update( All( VECTOR_CIPHER ) ) ) );
    EXPECT_TRUE( decryptor->Finalize( All( VECTOR_TAG ) ).empty() );
}

TEST_F( SymmetricCipherTest, AlteredInputsAreDetectedAtFinalize ) {
    struct {
        char const* what;
        Bytes key;
        Bytes iv;
        Bytes cipher;
        Bytes tag;
    } cases[] = {
        { "cipher text", VECTOR_KEY, VECTOR_IV, VECTOR_CIPHER, VECTOR_TAG },
        { "tag", VECTOR_KEY, VECTOR_IV, VECTOR_CIPHER, VECTOR_TAG },
        { "vector", VECTOR_KEY, VECTOR_IV, VECTOR_CIPHER, VECTOR_TAG },
        { "key", VECTOR_KEY, VECTOR_IV, VECTOR_CIPHER, VECTOR_TAG },
    };

    cases[0].cipher[10] ^= 1;
    cases[1].tag[15] ^= 0x80;
    cases[2].iv[0] ^= 1;
    cases[3].key[31] ^= 1;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        EXPECT_THROW( DecryptVector( c.key, c.iv, c.cipher, c.tag ),
                      OpenSSLDecryptor::DecryptFinalizeFailed );
    }
}

TEST_F( SymmetricCipherTest, OnlyFullTagsAndTwelveByteVectorsAreAccepted ) {
    CapturedLog log;
    // Every prefix of the right tag is refused before OpenSSL could check it as a short tag.
    for ( std::size_t length : { 1u, 4u, 8u, 12u, 15u, 17u } ) {
        SCOPED_TRACE( length );
        Bytes tag = VECTOR_TAG;
        tag.resize( length, 0 );
        try {
            DecryptVector( VECTOR_KEY, VECTOR_IV, VECTOR_CIPHER, tag );
            ADD_FAILURE() << "a tag of " << length << " bytes was accepted";
        } catch ( OpenSSLDecryptor::InvalidAuthenticationTagLength const& refused ) {
            EXPECT_EQ( "InvalidAuthenticationTagLength:  Provided authentication tag of length " +
                           std::to_string( length ) + " does not match expected length of 16",
                       std::string( refused.what() ) );
        }
    }
    EXPECT_THROW( DecryptVector( VECTOR_KEY, VECTOR_IV, VECTOR_CIPHER, Bytes() ),
                  OpenSSLDecryptor::EmptyAuthenticationTag );

    for ( std::size_t length : { 8u, 16u } ) {
        SCOPED_TRACE( length );
        Bytes iv( length, 7 );
        std::string const text = "InvalidIVLength:  Provided initialization vector of length " +
                                 std::to_string( length ) + " does not match expected length of 12";
        try {
            DecryptVector( VECTOR_KEY, iv, VECTOR_CIPHER, VECTOR_TAG );
            ADD_FAILURE() << "decryption took a vector of " << length << " bytes";
        } catch ( OpenSSLDecryptor::InvalidIVLength const& refused ) {
            EXPECT_EQ( text, refused.what() );
        }
        SymmetricKey key( All( VECTOR_KEY ), All( iv ) );
        try {
            NewEncryptor()->Encrypt( key, SymmetricCipher::AES256GCM, All( VECTOR_PLAIN ) );
            ADD_FAILURE() << "encryption took a vector of " << length << " bytes";
        } catch ( OpenSSLEncryptor::InvalidIVLength const& refused ) {
            EXPECT_EQ( text, refused.what() );
        }
    }
}

TEST_F( SymmetricCipherTest, AKeyObjectEncryptsOnce ) {
    SymmetricKey key( All( VECTOR_KEY ), All( VECTOR_IV ) );
    NewEncryptor()->Encrypt( key, SymmetricCipher::AES256GCM, All( VECTOR_PLAIN ) );
    try {
        NewEncryptor()->Encrypt( key, SymmetricCipher::AES256GCM, All( VECTOR_PLAIN ) );
        ADD_FAILURE() << "a key object encrypted twice";
    } catch ( OpenSSLEncryptor::EncryptWithSameKey const& refused ) {
        EXPECT_STREQ( "EncryptWithSameKey: Encrypting with the same key twice is not allowed.",
                      refused.what() );
    }
    // A copy of a used key is used too; a reused key has a new vector and encrypts again.
    SymmetricKey copy( key );
    EXPECT_FALSE( copy.UseForEncryption() );
    SymmetricKey reused = SymmetricKey::ReuseKey( key );
    EXPECT_EQ( 12u, reused.GetIV().size() );
    EXPECT_NE( key.GetIV(), reused.GetIV() );
    auto encryptor = NewEncryptor();
    EncryptedData const& again =
        encryptor->Encrypt( reused, SymmetricCipher::AES256GCM, All( VECTOR_PLAIN ) );
    EXPECT_NE( VECTOR_CIPHER, again.GetData() );
    EXPECT_EQ( VECTOR_PLAIN,
               DecryptVector( VECTOR_KEY, reused.GetIV(), again.GetData(), again.GetTag() ) );
    // Decryption leaves the flag alone: a key object decrypts any number of times.
    SymmetricKey decryptKey( All( VECTOR_KEY ), All( VECTOR_IV ) );
    for ( int i = 0; i < 2; ++i ) {
        EXPECT_EQ( VECTOR_PLAIN,
                   Plain( NewDecryptor()->Decrypt( decryptKey, SymmetricCipher::AES256GCM,
                                                   All( VECTOR_CIPHER ), All( VECTOR_TAG ) ) ) );
    }
    EXPECT_TRUE( decryptKey.UseForEncryption() );

    // Of many threads encrypting with one key object exactly one gets through.
    SymmetricKey shared( All( VECTOR_KEY ), All( VECTOR_IV ) );
    std::atomic<int> passed{ 0 };
    std::vector<std::thread> threads;
    for ( int i = 0; i < 8; ++i ) {
        threads.emplace_back( [&] {
            if ( shared.UseForEncryption() ) {
                ++passed;
            }
        } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    EXPECT_EQ( 1, passed.load() );
}

TEST_F( SymmetricCipherTest, RefusalsWithTheirTexts ) {
    Bytes const shortKey( 31, 1 );
    std::string const keyText =
        "InvalidKeyLength:  Provided key of length 31 does not match expected length of 32";
    SymmetricKey encryptKey( All( shortKey ), All( VECTOR_IV ) );
    try {
        NewEncryptor()->Encrypt( encryptKey, SymmetricCipher::AES256GCM, All( VECTOR_PLAIN ) );
        ADD_FAILURE() << "a 31-byte key encrypted";
    } catch ( OpenSSLEncryptor::InvalidKeyLength const& refused ) {
        EXPECT_EQ( keyText, refused.what() );
    }
    // The failed encryption used the key object up.
    EXPECT_THROW(
        NewEncryptor()->Encrypt( encryptKey, SymmetricCipher::AES256GCM, All( VECTOR_PLAIN ) ),
        OpenSSLEncryptor::EncryptWithSameKey );
    try {
        DecryptVector( shortKey, VECTOR_IV, VECTOR_CIPHER, VECTOR_TAG );
        ADD_FAILURE() << "a 31-byte key decrypted";
    } catch ( OpenSSLDecryptor::InvalidKeyLength const& refused ) {
        EXPECT_EQ( keyText, refused.what() );
    }

    SymmetricKey key( All( VECTOR_KEY ), All( VECTOR_IV ) );
    try {
        NewEncryptor()->Encrypt( key, SymmetricCipher::AES256GCM, Range<std::uint8_t const*>() );
        ADD_FAILURE() << "empty input encrypted";
    } catch ( OpenSSLEncryptor::EncryptWithEmptyData const& refused ) {
        EXPECT_STREQ( "EncryptWithEmptyData: Encrypting with empty data is not allowed.",
                      refused.what() );
    }

    auto const unknown = static_cast<SymmetricCipher::Cipher>( 1 );
    SymmetricKey fresh( All( VECTOR_KEY ), All( VECTOR_IV ) );
    EXPECT_THROW( NewEncryptor()->InitSymmetric( fresh, unknown ),
                  SymmetricCipher::UnknownSymmetricCipher );
    EXPECT_TRUE( fresh.UseForEncryption() );  // refused before the key was touched
    EXPECT_THROW( NewDecryptor()->InitSymmetric( fresh, unknown ),
                  SymmetricCipher::UnknownSymmetricCipher );
    EXPECT_THROW( OpenSSLCiphers::GetCipher( unknown ), SymmetricCipher::UnknownSymmetricCipher );
    EXPECT_THROW( OpenSSLCiphers::GetKeyLength( unknown ),
                  SymmetricCipher::UnknownSymmetricCipher );
    EXPECT_THROW( KorvelCryptosystem()->GetSymmetricKeyLength( unknown ),
                  SymmetricCipher::UnknownSymmetricCipher );
    EXPECT_EQ( 32u, KorvelCryptosystem()->GetSymmetricKeyLength( SymmetricCipher::AES256GCM ) );
}

TEST_F( SymmetricCipherTest, CallingOrderIsChecked ) {
    CapturedLog log;
    SymmetricKey key( All( VECTOR_KEY ), All( VECTOR_IV ) );
    SymmetricKey other( All( VECTOR_KEY ), All( VECTOR_IV ) );
    auto encryptor = NewEncryptor();
    EXPECT_ASSERTION_FAILURE( encryptor->Update( All( VECTOR_PLAIN ) ), "m_ctx.Get() != NULL" );
    EXPECT_ASSERTION_FAILURE( encryptor->Finalize(), "m_ctx.Get() != NULL" );
    encryptor->InitSymmetric( key, SymmetricCipher::AES256GCM );
    EXPECT_ASSERTION_FAILURE( encryptor->InitSymmetric( other, SymmetricCipher::AES256GCM ),
                              "m_ctx.Get() == NULL" );
    encryptor->Reset();
    SymmetricKey reused = SymmetricKey::ReuseKey( key );
    encryptor->InitSymmetric( reused, SymmetricCipher::AES256GCM );

    auto decryptor = NewDecryptor();
    EXPECT_ASSERTION_FAILURE( decryptor->Finalize( All( VECTOR_TAG ) ), "m_ctx.Get() != NULL" );
    SymmetricKey noKey( Range<std::uint8_t const*>(), All( VECTOR_IV ) );
    EXPECT_ASSERTION_FAILURE( decryptor->InitSymmetric( noKey, SymmetricCipher::AES256GCM ),
                              "!key.GetKey().empty()" );
    SymmetricKey noIV( All( VECTOR_KEY ), Range<std::uint8_t const*>() );
    EXPECT_ASSERTION_FAILURE( decryptor->InitSymmetric( noIV, SymmetricCipher::AES256GCM ),
                              "!key.GetIV().empty()" );
}

TEST_F( SymmetricCipherTest, RandomKeysHaveTheCiphersLengths ) {
    SymmetricKey first = SymmetricKey::NewRandomKey( SymmetricCipher::AES256GCM );
    SymmetricKey second = SymmetricKey::NewRandomKey( SymmetricCipher::AES256GCM );
    EXPECT_EQ( 32u, first.GetKey().size() );
    EXPECT_EQ( 12u, first.GetIV().size() );
    EXPECT_NE( first.GetKey(), second.GetKey() );
    EXPECT_NE( first.GetIV(), second.GetIV() );
}

}  // namespace
