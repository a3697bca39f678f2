// OpenSSLCryptosystem.h - the cryptosystem over OpenSSL.

#pragma once

#include "Runtime/Cryptosystem.h"

// The Cryptosystem implemented over OpenSSL. Its one state is the engine registry, filled while
// it is made and only read afterwards, so one instance serves the whole process. Operations
// whose implementation lives elsewhere are defined, one group a file, in the files
// OpenSSLCryptosystem<Group>.cpp beside this one.
class OpenSSLCryptosystem : public Cryptosystem {
public:
    // A PKCS#11 operation was given an engine that is not the PKCS#11 engine.
    class InvalidEngine : public BasicException {};

    // Initialises the library, loads the system's error texts and registers the engines.
    OpenSSLCryptosystem();
    ~OpenSSLCryptosystem() override;

    OpenSSLCryptosystem( OpenSSLCryptosystem const& ) = delete;
    OpenSSLCryptosystem& operator=( OpenSSLCryptosystem const& ) = delete;

    AuthenticationCreator* NewHashCreator( Crypto::HashAlgorithm algorithm ) const override;
    AuthenticationVerifier* NewHashVerifier( Crypto::HashAlgorithm algorithm ) const override;
    PrivateKey* NewPrivateKey( OctetSource& source,
                               Range<std::uint8_t const*> password ) const override;
    PublicKey* NewPublicKey( OctetSource& source ) const override;
    Certificate* NewCertificate( OctetSource& source ) const override;
    CertificateCollection* NewCertificateCollection( OctetSource& source ) const override;
    CertificateChain* NewCertificateChain( OctetSource& source ) const override;
    CertificateSigningRequest* NewCertificateSigningRequest( PublicKey const& key ) const override;
    CertificateSigningRequest* NewCertificateSigningRequest( OctetSource& source ) const override;
    CertificateName* NewCertificateName() const override;
    PrivateKey* NewPrivateKeyFromPKCS11( std::string const& keyId,
                                         Range<std::uint8_t const*> pin,
                                         Engine& engine ) const override;
    PublicKey* NewPublicKeyFromPKCS11( std::string const& keyId,
                                       Range<std::uint8_t const*> pin,
                                       Engine& engine ) const override;
    KeyBuilder* NewKeyBuilder( Crypto::KeyType type ) const override;
    PKCS11KeyBuilder* NewKeyBuilderForPKCS11( Crypto::KeyType type,
                                              std::string const& keyId,
                                              Engine& engine ) const override;
    SSLContext* NewSSLContext( SSLContextConfiguration const& configuration,
                               bool isClient ) const override;
    SSLIdentity* NewSSLIdentity( PrivateKey const& key,
                                 CertificateCollection const& certificates ) const override;
    SSLIdentity* NewSSLIdentity( PrivateKey const& key,
                                 CertificateChain const& chain ) const override;
    // Inserts the name if new; in any case the factory replaces the one stored under it.
    void RegisterEngine( std::string const& name, EngineFactory factory ) override;
    Engine* NewEngine( std::string const& name, EngineParameters const& parameters ) const override;
    Encryptor* NewEncryptor() const override;
    Decryptor* NewDecryptor() const override;

    unsigned int GenerateWord32() const override;
    void GenerateRandomBytes( SplitRange<unsigned char*> range ) const override;

    // The library's own version text.
    OwnedCryptoLibraryString GetVersionString() const override;
    OwnedCryptoLibraryString GetErrorString() const override;
    unsigned GetSymmetricKeyLength( SymmetricCipher::Cipher cipher ) const override;
    std::unique_ptr<OpenSSLCRL> ReadCRL( OctetSource& source ) const override;
    std::unique_ptr<OpenSSLCRLBuilder> CreateCRLBuilder( Certificate const& issuer ) const override;
    std::unique_ptr<OpenSSLCRLBuilder> CreateCRLBuilder( OpenSSLCRL const& crl ) const override;
    int RegisterOID( char const* oid, char const* shortName, char const* longName ) const override;

private:
    std::map<std::string, EngineFactory> m_engines;
};

// The factory registered under "ENGINE_PKCS11" (defined with the PKCS#11 operations).
EngineFactory PKCS11EngineFactory();
