// Keys.h - public and private keys and the builders of new key pairs.

#pragma once

#include <cstdint>

#include "Foundation/Range.h"
#include "Runtime/Cryptosystem.h"

namespace Crypto {
enum EllipticCurveName : int;
}  // namespace Crypto

class OctetSink;
class CertificateSigner;

class PublicKey {
public:
    virtual ~PublicKey() = default;
    // DER SubjectPublicKeyInfo.
    virtual void WriteX509( OctetSink& sink ) const = 0;
    // SHA-512 of the DER SubjectPublicKeyInfo as 128 upper-case hexadecimal characters.
    virtual OwnedCryptoLibraryString GetFingerprintSHA512() const = 0;
    virtual PublicKey* NewClone() const = 0;
    // A checker of this key's signatures.
    virtual AuthenticationVerifier* NewVerifier( Crypto::HashAlgorithm algorithm ) const = 0;
};

class PrivateKey {
public:
    virtual ~PrivateKey() = default;
    // PKCS#8 DER, encrypted with AES-256-CBC under a non-empty password.
    virtual void WritePKCS8( OctetSink& sink, Range<std::uint8_t const*> password ) const = 0;
    // PEM, encrypted with AES-256-CBC under a non-empty password.
    virtual void WritePEM( OctetSink& sink, Range<std::uint8_t const*> password ) const = 0;
    virtual PrivateKey* NewClone() const = 0;
    virtual PublicKey* NewPublicKey() const = 0;
    virtual AuthenticationCreator* NewSigner( Crypto::HashAlgorithm algorithm ) const = 0;
    virtual CertificateSigner* NewCertificateSigner( Crypto::HashAlgorithm algorithm ) const = 0;
};

using OwnedPrivateKey = Owned<PrivateKey*, DisposeByDeleting>;

// Makes one key pair in memory.
class KeyBuilder {
public:
    virtual ~KeyBuilder() = default;
    virtual KeyBuilder& SetKeySize( unsigned bits ) = 0;
    virtual KeyBuilder& SetEllipticCurve( Crypto::EllipticCurveName curve ) = 0;
    virtual OwnedPrivateKey Generate() = 0;
};
