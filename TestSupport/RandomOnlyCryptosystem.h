// RandomOnlyCryptosystem.h - a base for test cryptosystems that only hand out random numbers.

#pragma once

#include "Runtime/Cryptosystem.h"

// Every operation but the two random ones throws CryptosystemFeatureUnavailable; tests of code
// below the cryptography library derive from it and supply the random numbers they need.
class RandomOnlyCryptosystem : public Cryptosystem {
public:
    AuthenticationCreator* NewHashCreator( Crypto::HashAlgorithm ) const override {
        throw CryptosystemFeatureUnavailable( "NewHashCreator" );
    }

    AuthenticationVerifier* NewHashVerifier( Crypto::HashAlgorithm ) const override {
        throw CryptosystemFeatureUnavailable( "NewHashVerifier" );
    }

    PrivateKey* NewPrivateKey( OctetSource&, Range<std::uint8_t const*> ) const override {
        throw CryptosystemFeatureUnavailable( "NewPrivateKey" );
    }

    PublicKey* NewPublicKey( OctetSource& ) const override {
        throw CryptosystemFeatureUnavailable( "NewPublicKey" );
    }

    Certificate* NewCertificate( OctetSource& ) const override {
        throw CryptosystemFeatureUnavailable( "NewCertificate" );
    }

    CertificateCollection* NewCertificateCollection( OctetSource& ) const override {
        throw CryptosystemFeatureUnavailable( "NewCertificateCollection" );
    }

    CertificateChain* NewCertificateChain( OctetSource& ) const override {
        throw CryptosystemFeatureUnavailable( "NewCertificateChain" );
    }

    CertificateSigningRequest* NewCertificateSigningRequest( PublicKey const& ) const override {
        throw CryptosystemFeatureUnavailable( "NewCertificateSigningRequest" );
    }

    CertificateSigningRequest* NewCertificateSigningRequest( OctetSource& ) const override {
        throw CryptosystemFeatureUnavailable( "NewCertificateSigningRequest" );
    }

    CertificateName* NewCertificateName() const override {
        throw CryptosystemFeatureUnavailable( "NewCertificateName" );
    }

    PrivateKey* NewPrivateKeyFromPKCS11( std::string const&,
                                         Range<std::uint8_t const*>,
                                         Engine& ) const override {
        throw CryptosystemFeatureUnavailable( "NewPrivateKeyFromPKCS11" );
    }

    PublicKey* NewPublicKeyFromPKCS11( std::string const&,
                                       Range<std::uint8_t const*>,
                                       Engine& ) const override {
        throw CryptosystemFeatureUnavailable( "NewPublicKeyFromPKCS11" );
    }

    KeyBuilder* NewKeyBuilder( Crypto::KeyType ) const override {
        throw CryptosystemFeatureUnavailable( "NewKeyBuilder" );
    }

    PKCS11KeyBuilder* NewKeyBuilderForPKCS11( Crypto::KeyType,
                                              std::string const&,
                                              Engine& ) const override {
        throw CryptosystemFeatureUnavailable( "NewKeyBuilderForPKCS11" );
    }

    SSLContext* NewSSLContext( SSLContextConfiguration const&, bool ) const override {
        throw CryptosystemFeatureUnavailable( "NewSSLContext" );
    }

    SSLIdentity* NewSSLIdentity( PrivateKey const&, CertificateCollection const& ) const override {
        throw CryptosystemFeatureUnavailable( "NewSSLIdentity" );
    }

    SSLIdentity* NewSSLIdentity( PrivateKey const&, CertificateChain const& ) const override {
        throw CryptosystemFeatureUnavailable( "NewSSLIdentity" );
    }

    void RegisterEngine( std::string const&, EngineFactory ) override {
        throw CryptosystemFeatureUnavailable( "RegisterEngine" );
    }

    Engine* NewEngine( std::string const&, EngineParameters const& ) const override {
        throw UnknownEngine();
    }

    Encryptor* NewEncryptor() const override {
        throw CryptosystemFeatureUnavailable( "NewEncryptor" );
    }

    Decryptor* NewDecryptor() const override {
        throw CryptosystemFeatureUnavailable( "NewDecryptor" );
    }

    OwnedCryptoLibraryString GetVersionString() const override {
        return OwnedCryptoLibraryString( new CryptoLibraryString( "RandomOnlyCryptosystem" ) );
    }

    OwnedCryptoLibraryString GetErrorString() const override {
        return OwnedCryptoLibraryString( new CryptoLibraryString( "" ) );
    }

    unsigned GetSymmetricKeyLength( SymmetricCipher::Cipher ) const override {
        throw CryptosystemFeatureUnavailable( "GetSymmetricKeyLength" );
    }

    std::unique_ptr<OpenSSLCRL> ReadCRL( OctetSource& ) const override {
        throw CryptosystemFeatureUnavailable( "ReadCRL" );
    }

    std::unique_ptr<OpenSSLCRLBuilder> CreateCRLBuilder( Certificate const& ) const override {
        throw CryptosystemFeatureUnavailable( "CreateCRLBuilder" );
    }

    std::unique_ptr<OpenSSLCRLBuilder> CreateCRLBuilder( OpenSSLCRL const& ) const override {
        throw CryptosystemFeatureUnavailable( "CreateCRLBuilder" );
    }

    int RegisterOID( char const*, char const*, char const* ) const override { return 0; }
};
