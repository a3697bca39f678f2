// Cryptosystem.h - the abstract process-wide cryptosystem, its result types and the slot through
// which it is installed and reached.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Cryptosystem/SymmetricCipher.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"

namespace Crypto {
enum HashAlgorithm : int;
enum KeyType : int;
}  // namespace Crypto

class AuthenticationCreator;
class AuthenticationVerifier;
class Certificate;
class CertificateChain;
class CertificateCollection;
class CertificateName;
class CertificateSigningRequest;
class Decryptor;
class Encryptor;
class KeyBuilder;
class OctetSource;
class OpenSSLCRL;
class OpenSSLCRLBuilder;
class PKCS11KeyBuilder;
class PrivateKey;
class PublicKey;
class SSLContext;
class SSLContextConfiguration;
class SSLIdentity;

// The text of a version or error query.
class CryptoLibraryString {
public:
    explicit CryptoLibraryString( std::string text ) : m_string( std::move( text ) ) {}

    explicit CryptoLibraryString( char const* text ) : m_string( text ) {}

    virtual ~CryptoLibraryString() = default;

    std::string const& GetString() const { return m_string; }

private:
    std::string m_string;
};

using OwnedCryptoLibraryString = Owned<CryptoLibraryString*, DisposeByDeleting>;

// The base of what the cryptosystem's engine registry makes (the PKCS#11 engine).
class Engine {
public:
    virtual ~Engine() = default;
};

using EngineParameters = std::map<std::string, std::string>;
using EngineFactory = std::function<Engine*( EngineParameters const& )>;

// All cryptography of a process goes through one object of this class: a factory of hash
// creators and verifiers, keys, certificates, signing requests, TLS contexts and identities,
// engines, symmetric ciphers and revocation lists, and the source of random numbers. The
// interface lives with the runtime services so that code below the cryptography library (random
// strings, the string scrambler) can draw from it without linking that library; the
// implementations over OpenSSL live in Components/Cryptosystem and are installed by the process
// at start-up. Results marked "new" belong to the caller. Every operation but RegisterEngine is
// const and may be called from any thread.
class Cryptosystem {
public:
    class UnknownEngine : public BasicException {};

    virtual AuthenticationCreator* NewHashCreator( Crypto::HashAlgorithm algorithm ) const = 0;
    virtual AuthenticationVerifier* NewHashVerifier( Crypto::HashAlgorithm algorithm ) const = 0;
    virtual PrivateKey* NewPrivateKey( OctetSource& source,
                                       Range<std::uint8_t const*> password ) const = 0;
    virtual PublicKey* NewPublicKey( OctetSource& source ) const = 0;
    virtual Certificate* NewCertificate( OctetSource& source ) const = 0;
    virtual CertificateCollection* NewCertificateCollection( OctetSource& source ) const = 0;
    virtual CertificateChain* NewCertificateChain( OctetSource& source ) const = 0;
    virtual CertificateSigningRequest* NewCertificateSigningRequest(
        PublicKey const& key ) const = 0;
    virtual CertificateSigningRequest* NewCertificateSigningRequest(
        OctetSource& source ) const = 0;
    virtual CertificateName* NewCertificateName() const = 0;
    virtual PrivateKey* NewPrivateKeyFromPKCS11( std::string const& keyId,
                                                 Range<std::uint8_t const*> pin,
                                                 Engine& engine ) const = 0;
    virtual PublicKey* NewPublicKeyFromPKCS11( std::string const& keyId,
                                               Range<std::uint8_t const*> pin,
                                               Engine& engine ) const = 0;
    virtual KeyBuilder* NewKeyBuilder( Crypto::KeyType type ) const = 0;
    virtual PKCS11KeyBuilder* NewKeyBuilderForPKCS11( Crypto::KeyType type,
                                                      std::string const& keyId,
                                                      Engine& engine ) const = 0;
    // isClient: true for the connecting side.
    virtual SSLContext* NewSSLContext( SSLContextConfiguration const& configuration,
                                       bool isClient ) const = 0;
    virtual SSLIdentity* NewSSLIdentity( PrivateKey const& key,
                                         CertificateCollection const& certificates ) const = 0;
    virtual SSLIdentity* NewSSLIdentity( PrivateKey const& key,
                                         CertificateChain const& chain ) const = 0;
    virtual void RegisterEngine( std::string const& name, EngineFactory factory ) = 0;
    // Throws UnknownEngine for a name not registered (names match exactly).
    virtual Engine* NewEngine( std::string const& name,
                               EngineParameters const& parameters ) const = 0;
    virtual Encryptor* NewEncryptor() const = 0;
    virtual Decryptor* NewDecryptor() const = 0;

    virtual ~Cryptosystem();

    // One cryptographically strong random 32-bit word.
    virtual unsigned int GenerateWord32() const = 0;

    // Fills the aft part of the range (split to end) with cryptographically strong random bytes;
    // the range is not advanced. An empty aft part does nothing.
    virtual void GenerateRandomBytes( SplitRange<unsigned char*> range ) const = 0;

    virtual OwnedCryptoLibraryString GetVersionString() const = 0;
    // True when the cryptosystem has verified itself; the base has nothing to verify.
    virtual bool GetStatus() const;
    // The library's pending errors, one a line; they are removed from its queue.
    virtual OwnedCryptoLibraryString GetErrorString() const = 0;
    virtual unsigned GetSymmetricKeyLength( SymmetricCipher::Cipher cipher ) const = 0;
    // NewEngine with its result handed to an owner.
    virtual Owned<Engine*, DisposeByDeleting> CreateEngine(
        std::string const& name, EngineParameters const& parameters ) const;
    virtual std::unique_ptr<OpenSSLCRL> ReadCRL( OctetSource& source ) const = 0;
    virtual std::unique_ptr<OpenSSLCRLBuilder> CreateCRLBuilder(
        Certificate const& issuer ) const = 0;
    virtual std::unique_ptr<OpenSSLCRLBuilder> CreateCRLBuilder( OpenSSLCRL const& crl ) const = 0;
    // The numeric identifier the library assigned to the dotted identifier (0: refused).
    virtual int RegisterOID( char const* oid,
                             char const* shortName,
                             char const* longName ) const = 0;
};

// Thrown by an operation whose implementation this build does not (yet) have.
class CryptosystemFeatureUnavailable : public DetailedException {
public:
    explicit CryptosystemFeatureUnavailable( std::string const& operation )
        : DetailedException( "CryptosystemFeatureUnavailable: " + operation +
                             " is not available in this cryptosystem" ) {}
};

// Thrown by KorvelCryptosystem() while no cryptosystem is installed.
class UninitializedKorvelCryptoLibraryCryptosystem : public BasicException {};

// The installed process-wide cryptosystem; throws UninitializedKorvelCryptoLibraryCryptosystem
// when there is none.
Cryptosystem* KorvelCryptosystem();

// Makes the given cryptosystem (null: none) the process-wide one and gives the one installed
// before. The caller keeps ownership and must keep it alive while it is installed; a process
// installs its instance once at start-up and never destroys it, tests restore the previous one.
Cryptosystem* InstallKorvelCryptosystem( Cryptosystem* cryptosystem );
