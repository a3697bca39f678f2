// OpenSSLKey.h - public and private keys over OpenSSL's EVP_PKEY, and their serialisation.

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLDisposers.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"

class OctetSource;

using OwnedEVP_PKEY = Owned<EVP_PKEY*, DisposeByEVP_PKEY_free>;

namespace OpenSSLSerialization {

class NoPublicKeyFound : public BasicException {};

// The whole source read as DER SubjectPublicKeyInfo; null when it is not one.
OwnedEVP_PKEY LoadPublicKey( OctetSource& source );

// The key's DER SubjectPublicKeyInfo, in one piece; NoPublicKeyFound when OpenSSL cannot write it.
void WriteX509( EVP_PKEY& key, OctetSink& sink );

}  // namespace OpenSSLSerialization

// What the OpenSSL key classes share: the key and its SHA-512 fingerprint, computed once when
// the key is taken over. Keys do not change afterwards, so they may be read from any thread.
class OpenSSLKey {
public:
    class NoKeyFound : public BasicException {};

    virtual ~OpenSSLKey() = default;

    virtual std::unique_ptr<OpenSSLKey> CloneKey() const = 0;

    bool HasKey() const { return m_key.Get() != nullptr; }

    // Failed check 'HasKey()' for an empty key.
    EVP_PKEY* GetKey() const;

    // Takes the key over, freeing the one held before, and computes its fingerprint.
    void SeizeKey( OwnedEVP_PKEY key );

    // NoKeyFound for an empty key.
    std::string const& GetFingerprint() const;

protected:
    OpenSSLKey() = default;

private:
    OwnedEVP_PKEY m_key;
    std::string m_fingerprint;
};

class OpenSSLPublicKey : public PublicKey, public OpenSSLKey {
public:
    class NoPublicKeyFound : public BasicException {};

    // DER SubjectPublicKeyInfo only; anything else throws NoPublicKeyFound.
    explicit OpenSSLPublicKey( OctetSource& source );
    // An independent copy of the key's public half.
    explicit OpenSSLPublicKey( EVP_PKEY const& key );
    OpenSSLPublicKey( OpenSSLPublicKey const& other );

    void WriteX509( OctetSink& sink ) const override;
    OwnedCryptoLibraryString GetFingerprintSHA512() const override;
    PublicKey* NewClone() const override;
    AuthenticationVerifier* NewVerifier( Crypto::HashAlgorithm algorithm ) const override;
    std::unique_ptr<OpenSSLKey> CloneKey() const override;
};

class OpenSSLPrivateKey : public PrivateKey, public OpenSSLKey {
public:
    class NoPrivateKeyFound : public BasicException {};

    // PEM (encrypted or not), plain DER (empty password) or encrypted PKCS#8 DER; OpenSSLError
    // when no key results. The bytes read are wiped before they are freed.
    OpenSSLPrivateKey( OctetSource& source, Range<std::uint8_t const*> password );
    // Takes the key over; NoPrivateKeyFound for a null key.
    explicit OpenSSLPrivateKey( OwnedEVP_PKEY key );
    OpenSSLPrivateKey( OpenSSLPrivateKey const& other );

    void WritePKCS8( OctetSink& sink, Range<std::uint8_t const*> password ) const override;
    void WritePEM( OctetSink& sink, Range<std::uint8_t const*> password ) const override;
    PrivateKey* NewClone() const override;
    PublicKey* NewPublicKey() const override;
    AuthenticationCreator* NewSigner( Crypto::HashAlgorithm algorithm ) const override;
    CertificateSigner* NewCertificateSigner( Crypto::HashAlgorithm algorithm ) const override;
    std::unique_ptr<OpenSSLKey> CloneKey() const override;

    OwnedCryptoLibraryString GetFingerprintSHA512() const;
};

class UnknownKeyType : public BasicException {};

class IllegalKeyParameter : public BasicException {};

class MissingRequiredKeyParameter : public BasicException {};

class FailedToAllocateKey : public OpenSSLError {
public:
    FailedToAllocateKey() = default;
};

class FailedToGenerateKey : public OpenSSLError {
public:
    FailedToGenerateKey() = default;
};

class FailedToAssignKey : public OpenSSLError {
public:
    FailedToAssignKey() = default;
};

class FailedToSetCurve : public OpenSSLError {
public:
    FailedToSetCurve() = default;
};

// RSA keys of a set size with exponent 65537.
class RSAKeyBuilder : public KeyBuilder {
public:
    // Above 2,147,483,647 bits the size becomes 2,147,483,647.
    KeyBuilder& SetKeySize( unsigned bits ) override;
    // IllegalKeyParameter.
    KeyBuilder& SetEllipticCurve( Crypto::EllipticCurveName curve ) override;
    OwnedPrivateKey Generate() override;

private:
    std::optional<int> m_bits;
};

// EC keys on P-521 or P-256, encoded with the named curve.
class ECKeyBuilder : public KeyBuilder {
public:
    // IllegalKeyParameter.
    KeyBuilder& SetKeySize( unsigned bits ) override;
    // IllegalKeyParameter for a second curve or one other than SECP521R1 and PRIME256V1.
    KeyBuilder& SetEllipticCurve( Crypto::EllipticCurveName curve ) override;
    OwnedPrivateKey Generate() override;

private:
    std::string m_curve;
};

// Chooses the inner builder by key type; makes one key only.
class OpenSSLKeyBuilder : public KeyBuilder {
public:
    // UnknownKeyType for a type other than RSA and EC.
    explicit OpenSSLKeyBuilder( Crypto::KeyType type );

    KeyBuilder& SetKeySize( unsigned bits ) override;
    KeyBuilder& SetEllipticCurve( Crypto::EllipticCurveName curve ) override;
    OwnedPrivateKey Generate() override;

private:
    Owned<KeyBuilder*, DisposeByDeleting> m_keyBuilder;
};
