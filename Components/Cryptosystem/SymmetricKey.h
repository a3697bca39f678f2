// SymmetricKey.h - a symmetric key with its initialisation vector, good for one encryption.

#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Cryptosystem/SymmetricCipher.h"
#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/Range.h"

// Key bytes (in zeroing storage, wiped when freed) and an initialisation vector. The object
// encrypts once: UseForEncryption lets exactly one caller through, also across threads, so no
// vector is ever used twice with one key object; ReuseKey gives a fresh object with a new vector.
// Decryption does not use the object up.
class SymmetricKey {
public:
    // Copies the key; the vector is 12 fresh random bytes from the process-wide cryptosystem.
    explicit SymmetricKey( Range<std::uint8_t const*> key );

    // Copies both; rebuilds a key whose vector was stored with the cipher text.
    SymmetricKey( Range<std::uint8_t const*> key, Range<std::uint8_t const*> iv );

    // A copy counts as used when the original was.
    SymmetricKey( SymmetricKey const& other );

    SymmetricKey& operator=( SymmetricKey const& ) = delete;

    // The same key bytes with a fresh random vector, not yet used.
    static SymmetricKey ReuseKey( SymmetricKey const& key );

    // A random key of the cipher's length with a random vector.
    static SymmetricKey NewRandomKey( SymmetricCipher::Cipher cipher );

    // True for the first caller only.
    bool UseForEncryption();

    ZeroingData const& GetKey() const { return m_key; }

    std::vector<std::uint8_t> const& GetIV() const { return m_iv; }

    static constexpr std::size_t IV_LENGTH = 12;

private:
    ZeroingData m_key;
    std::vector<std::uint8_t> m_iv;
    std::atomic<std::uint32_t> m_usedForEncryption{ 0 };
};
