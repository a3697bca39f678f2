// OpenSSLSymmetricCipher.h - AES-256-GCM encryption and decryption through OpenSSL's EVP layer.

#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>

#include "Cryptosystem/Encryptor.h"
#include "Cryptosystem/OpenSSL/OpenSSLDisposers.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Foundation/Owned.h"

// The cipher table: OpenSSL's description and key length of each SymmetricCipher::Cipher.
class OpenSSLCiphers {
public:
    // EVP_aes_256_gcm for AES256GCM; any other value throws UnknownSymmetricCipher.
    static EVP_CIPHER const* GetCipher( SymmetricCipher::Cipher cipher );
    static unsigned GetKeyLength( EVP_CIPHER const* cipher );
    static unsigned GetKeyLength( SymmetricCipher::Cipher cipher );

    // GCM as used here: a 12-byte vector and a 16-byte tag. OpenSSL also takes other vector
    // lengths and tags cut to 4, 8 or 12 bytes; a short tag would make forgery cheap, so both are
    // refused.
    static constexpr std::size_t GCM_IV_LENGTH = 12;
    static constexpr std::size_t GCM_TAG_LENGTH = 16;
};

class InitCipherContextError : public OpenSSLError {
public:
    InitCipherContextError() : OpenSSLError( "InitCipherContextError" ) {}
};

using OwnedCipherContext = Owned<EVP_CIPHER_CTX*, DisposeByEVP_CIPHER_CTX_free>;

// A new cipher context; throws InitCipherContextError when OpenSSL gives none.
OwnedCipherContext NewOwnedCipherContext();

// EncryptedData with room for the bytes OpenSSL may write beyond the input (one cipher block).
class OpenSSLEncryptedData : public EncryptedData {
public:
    OpenSSLEncryptedData( std::size_t extra, std::size_t tagLength );

    // data: n + extra zero bytes.
    void ResetData( std::size_t n );
    // data: extra zero bytes.
    void ResetDataFinal();

private:
    std::size_t m_extra;
};

#define KORVEL_CIPHER_FAILURE( Name )     \
    class Name : public OpenSSLError {    \
    public:                               \
        Name() : OpenSSLError( #Name ) {} \
    }

class OpenSSLEncryptor : public Encryptor {
public:
    class EncryptWithSameKey : public DetailedException {
    public:
        EncryptWithSameKey()
            : DetailedException(
                  "EncryptWithSameKey: Encrypting with the same key twice is not allowed." ) {}
    };

    class EncryptWithEmptyData : public DetailedException {
    public:
        EncryptWithEmptyData()
            : DetailedException(
                  "EncryptWithEmptyData: Encrypting with empty data is not allowed." ) {}
    };

    class InvalidKeyLength : public DetailedException {
    public:
        InvalidKeyLength( std::size_t given, std::size_t expected );
    };

    class InvalidIVLength : public DetailedException {
    public:
        InvalidIVLength( std::size_t given, std::size_t expected );
    };

    KORVEL_CIPHER_FAILURE( EncryptInitFailed );
    KORVEL_CIPHER_FAILURE( EncryptInitIVLengthFailed );
    KORVEL_CIPHER_FAILURE( EncryptInitIVFailed );
    KORVEL_CIPHER_FAILURE( EncryptUpdateFailed );
    KORVEL_CIPHER_FAILURE( EncryptFinalizeFailed );
    KORVEL_CIPHER_FAILURE( EncryptTagFailed );

    void Reset() override;
    void InitSymmetric( SymmetricKey& key, SymmetricCipher::Cipher cipher ) override;
    EncryptedData const& Update( Range<std::uint8_t const*> data ) override;
    EncryptedData const& Finalize() override;
    EncryptedData const& Encrypt( SymmetricKey& key,
                                  SymmetricCipher::Cipher cipher,
                                  Range<std::uint8_t const*> data ) override;

private:
    OwnedCipherContext m_ctx;
    std::unique_ptr<OpenSSLEncryptedData> m_data;
};

class OpenSSLDecryptor : public Decryptor {
public:
    class EmptyAuthenticationTag : public BasicException {};

    class InvalidKeyLength : public DetailedException {
    public:
        InvalidKeyLength( std::size_t given, std::size_t expected );
    };

    class InvalidIVLength : public DetailedException {
    public:
        InvalidIVLength( std::size_t given, std::size_t expected );
    };

    class InvalidAuthenticationTagLength : public DetailedException {
    public:
        InvalidAuthenticationTagLength( std::size_t given, std::size_t expected );
    };

    KORVEL_CIPHER_FAILURE( DecryptInitFailed );
    KORVEL_CIPHER_FAILURE( DecryptInitIVLengthFailed );
    KORVEL_CIPHER_FAILURE( DecryptInitIVFailed );
    KORVEL_CIPHER_FAILURE( DecryptUpdateFailed );
    KORVEL_CIPHER_FAILURE( DecryptTagFailed );
    KORVEL_CIPHER_FAILURE( DecryptFinalizeFailed );

    void Reset() override;
    void InitSymmetric( SymmetricKey const& key, SymmetricCipher::Cipher cipher ) override;
    ZeroingData const& Update( Range<std::uint8_t const*> data ) override;
    // Refuses a tag other than 16 bytes before OpenSSL sees it.
    ZeroingData const& Finalize( Range<std::uint8_t const*> tag ) override;
    ZeroingData const& Decrypt( SymmetricKey const& key,
                                SymmetricCipher::Cipher cipher,
                                Range<std::uint8_t const*> data,
                                Range<std::uint8_t const*> tag ) override;

private:
    OwnedCipherContext m_ctx;
    ZeroingData m_buffer;
};

#undef KORVEL_CIPHER_FAILURE
