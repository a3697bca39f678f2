// Encryptor.h - the streaming symmetric encryptor and decryptor and the encryption result.

#pragma once

#include <cstdint>
#include <vector>

#include "Cryptosystem/SymmetricCipher.h"
#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/Range.h"

class SymmetricKey;

// The cipher text the last step produced, and the authentication tag after Finalize.
class EncryptedData {
public:
    virtual ~EncryptedData() = default;

    std::vector<std::uint8_t> const& GetData() const { return data; }

    std::vector<std::uint8_t> const& GetTag() const { return tag; }

    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> tag;
};

// Encrypts one message: a fresh or Reset instance, InitSymmetric once, Update any number of times,
// Finalize once. The result belongs to the encryptor and is replaced by the next call. One thread
// uses an instance at a time.
class Encryptor {
public:
    virtual ~Encryptor() = default;
    virtual void Reset() = 0;
    // Uses the key object up, also when a later step fails.
    virtual void InitSymmetric( SymmetricKey& key, SymmetricCipher::Cipher cipher ) = 0;
    virtual EncryptedData const& Update( Range<std::uint8_t const*> data ) = 0;
    virtual EncryptedData const& Finalize() = 0;
    // InitSymmetric, Update and Finalize: the whole cipher text and the tag.
    virtual EncryptedData const& Encrypt( SymmetricKey& key,
                                          SymmetricCipher::Cipher cipher,
                                          Range<std::uint8_t const*> data ) = 0;
};

// Decrypts one message in the same calling order as Encryptor. The output buffer is zeroing
// storage that belongs to the decryptor; nothing counts as authentic before Finalize returns.
class Decryptor {
public:
    virtual ~Decryptor() = default;
    virtual void Reset() = 0;
    virtual void InitSymmetric( SymmetricKey const& key, SymmetricCipher::Cipher cipher ) = 0;
    virtual ZeroingData const& Update( Range<std::uint8_t const*> data ) = 0;
    virtual ZeroingData const& Finalize( Range<std::uint8_t const*> tag ) = 0;
    // The whole plain text, released only when the tag verifies.
    virtual ZeroingData const& Decrypt( SymmetricKey const& key,
                                        SymmetricCipher::Cipher cipher,
                                        Range<std::uint8_t const*> data,
                                        Range<std::uint8_t const*> tag ) = 0;
};
