// DataProtection.h - protector types, the data protector and the in-memory protected record.

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Cryptosystem/SymmetricCipher.h"
#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

class InStream;
class OutStream;
class SymmetricKey;

namespace DataProtection {

// Stored as an unsigned number in blobs, which accept 0 to 3; 1 and 2 have no protector here.
enum ProtectorType : unsigned { NoProtection = 0, SymmetricEncryption = 3 };

class NoDataProtectionAvailable : public BasicException {};

class UnknownDataProtectionType : public BasicException {};

class InvalidDataProtectionType : public BasicException {};

// Turns plain bytes into protected bytes and back. Protectors hold no state and are shared.
// The protected bytes hold the value's own data key beside the cipher text, so they live in
// zeroing storage too.
class DataProtector {
public:
    virtual ~DataProtector() = default;
    virtual ZeroingData Protect( Range<std::uint8_t const*> plain ) const = 0;
    // Fills plain; when it throws, plain holds nothing verified.
    virtual void Recover( Range<std::uint8_t const*> protectedBytes, ZeroingData& plain ) const = 0;
};

inline ProtectorType GetDefaultProtectorType() {
    return SymmetricEncryption;
}

// NoProtection throws NoDataProtectionAvailable, every type but SymmetricEncryption
// UnknownDataProtectionType.
std::shared_ptr<DataProtector> CreateDataProtector( ProtectorType type );

std::shared_ptr<DataProtector> CreateDataProtector();

}  // namespace DataProtection

// Encrypts each secret with AES-256-GCM under a fresh random key kept in the protected bytes.
class SymmetricEncryptionDataProtector : public DataProtection::DataProtector {
public:
    ZeroingData Protect( Range<std::uint8_t const*> plain ) const override;
    void Recover( Range<std::uint8_t const*> protectedBytes, ZeroingData& plain ) const override;
};

// The record inside the protected bytes and its text form.
class SymmetricEncryptionImpl {
public:
    struct EncryptedDataWithPlainKey {
        ZeroingData key;
        std::vector<std::uint8_t> iv;
        std::uint32_t cipher = SymmetricCipher::AES256GCM;
        std::vector<std::uint8_t> encrypted;
        std::vector<std::uint8_t> tag;
    };

    // Uses the key object up (it encrypts once).
    static void Encrypt( Range<std::uint8_t const*> plain,
                         SymmetricKey& key,
                         SymmetricCipher::Cipher cipher,
                         EncryptedDataWithPlainKey& dest );
    static void Decrypt( EncryptedDataWithPlainKey const& record,
                         SymmetricKey const& key,
                         ZeroingData& plain );
    static void SetPlainKey( EncryptedDataWithPlainKey& record, Range<std::uint8_t const*> key );
    static void SetPlainKey( EncryptedDataWithPlainKey& record, SymmetricKey& key );
    // The record on a versioned text stream, version header first.
    static ZeroingData SerializeInternal( EncryptedDataWithPlainKey& record );
    static void LoadInternal( Range<std::uint8_t const*> bytes, EncryptedDataWithPlainKey& record );
};

OutStream& operator<<( OutStream& out, SymmetricEncryptionImpl::EncryptedDataWithPlainKey& record );
// Throws UnknownSymmetricCipher unless the cipher read is 0.
InStream& operator>>( InStream& in, SymmetricEncryptionImpl::EncryptedDataWithPlainKey& record );
