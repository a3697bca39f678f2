// CurrentUserKeyEncryptionKey.h - the user's key-encryption key, its key file and the stored form
// of a plain symmetric key.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Cryptosystem/SymmetricCipher.h"
#include "Cryptosystem/SymmetricKey.h"
#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

// The stored form of a plain symmetric key: a serialised SymmetricPlainKey message.
class SymmetricKeySerialization {
public:
    static std::uint32_t ToSerializedCipher( SymmetricCipher::Cipher cipher );
    // Only 0 is known; anything else throws UnknownSymmetricCipher.
    static SymmetricCipher::Cipher FromSerializedCipher( std::uint32_t cipher );
    // The message's bytes; they hold the key, so they live in zeroing storage.
    static ZeroingData SerializeKey( SymmetricCipher::Cipher cipher, SymmetricKey const& key );
    // Throws InvalidSymmetricKeyBlob unless both fields are present. The key gets a random vector.
    static std::pair<SymmetricCipher::Cipher, std::unique_ptr<SymmetricKey>> LoadSerializedKey(
        Range<std::uint8_t const*> bytes );
    static std::pair<SymmetricCipher::Cipher, std::unique_ptr<SymmetricKey>> LoadSerializedKey(
        std::string const& bytes );

private:
    class InvalidSymmetricKeyBlob : public BasicException {};
};

// The key under which the data keys of the current user's stored blobs are encrypted, read from
// the user's key file ("~/.korvel-user-key-encryption.key" unless a custom path is set). Nothing is
// cached: every object reads the file again. The key file is made by Init at start-up and never
// rewritten; a file that anyone but the user could have planted or read is refused.
class CurrentUserKeyEncryptionKey {
public:
    // The key file cannot be read (the cause is logged first).
    class UninitializedKey : public BasicException {};

    // What is at the key file's path is not safe to use as the key, or there is no safe path.
    class UnsafeKeyFile : public DetailedException {
    public:
        explicit UnsafeKeyFile( std::string const& detail )
            : DetailedException( "UnsafeKeyFile:  " + detail ) {}
    };

    // Creates the key file (mode 0600, never through a link) when nothing is at the path. An
    // existing folder is left alone; an existing file is kept when it is the user's own, no link
    // and of mode 0600 at most, and refused otherwise.
    static void Init();

    // Reads the key file; throws UninitializedKey when it cannot (the reason is logged).
    CurrentUserKeyEncryptionKey();

    // Replaces the key file's path for the whole process; an empty path restores the default.
    static void SetCustomKeyPath( std::string const& path );

    static std::string GetKeyFilePath();

    SymmetricKey const& GetKey() const { return *m_key; }

    SymmetricCipher::Cipher GetCipher() const { return m_cipher; }

private:
    std::unique_ptr<SymmetricKey> m_key;
    SymmetricCipher::Cipher m_cipher;
};
