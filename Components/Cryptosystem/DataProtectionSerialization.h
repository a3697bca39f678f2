// DataProtectionSerialization.h - protected blobs: the stored text form of protected values.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Cryptosystem/DataProtection.h"
#include "Cryptosystem/ProtectedString.h"
#include "Cryptosystem/SymmetricKey.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

// Converts a value's in-memory protected bytes to their stored form and back.
class DataProtectionTransformer {
public:
    virtual ~DataProtectionTransformer() = default;
    // The stored bytes hold no plain key.
    virtual std::vector<std::uint8_t> PreSerializeTransform(
        Range<std::uint8_t const*> protectedBytes ) const = 0;
    // The in-memory protected bytes hold the value's plain data key, hence zeroing storage.
    virtual ZeroingData PostLoadTransform( Range<std::uint8_t const*> stored ) const = 0;
};

// Stores the value's data key encrypted under the user's key-encryption key.
class SymmetricEncryptionDataTransformer : public DataProtectionTransformer {
public:
    class MissingEncodedData : public DetailedException {
    public:
        explicit MissingEncodedData( std::string const& detail )
            : DetailedException( "MissingEncodedData:  " + detail ) {}
    };

    SymmetricEncryptionDataTransformer( SymmetricKey const& key, SymmetricCipher::Cipher cipher );

    std::vector<std::uint8_t> PreSerializeTransform(
        Range<std::uint8_t const*> protectedBytes ) const override;
    ZeroingData PostLoadTransform( Range<std::uint8_t const*> stored ) const override;

private:
    SymmetricKey m_key;
    SymmetricCipher::Cipher m_cipher;
};

// For SymmetricEncryption a transformer over the user's key-encryption key (the key file is read
// now); none for any other type.
std::unique_ptr<DataProtectionTransformer> NewDataProtectionTransformer(
    DataProtection::ProtectorType type );

// A blob is one line of Base64 text of a ProtectedData message: the protector type and the
// stored bytes. Blanks and line ends around it are ignored when it is read.
class DataProtectionSerialization {
public:
    static std::string MakeSerializedBlob( ProtectedData const& value );
    static std::string MakeSerializedBlob( ProtectedString const& value );
    // Protects the bytes with the default type (wiping the source), then makes the blob.
    static std::string MakeSerializedBlob( Range<std::uint8_t*> plain );
    // Protects the text with the default type (wiping the caller's characters), then makes the
    // blob.
    static std::string MakeSerializedBlob( std::string& plain );

    // Nothing is decrypted until the value is opened.
    static ProtectedData LoadSerializedBlob( std::string const& blob );
    static ProtectedString LoadSerializedBlobAsString( std::string const& blob );
};
