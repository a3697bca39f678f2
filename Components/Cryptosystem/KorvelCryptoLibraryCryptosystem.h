// KorvelCryptoLibraryCryptosystem.h - the cryptosystem every process uses: the OpenSSL one with
// FIPS mode, admitted hashes only and no engine registration.

#pragma once

#include <functional>
#include <string>

#include "Cryptosystem/CryptosystemExceptions.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

namespace CryptosystemPreferences {

// 0 off, 1 on.
enum FIPSMode : int { FIPSModeOff = 0, FIPSModeOn = 1 };

// Only 0 is passed; it has no effect.
enum PreferredCryptosystem : int { DefaultCryptosystem = 0 };

}  // namespace CryptosystemPreferences

// Contains an OpenSSLCryptosystem and forwards to it, except that it admits only the hash
// algorithms the system knows, refuses engine registration and reports its own version. Made in
// FIPS mode it holds the crypto-module signer's public key and has switched the library into
// FIPS mode after its self-tests passed.
class KorvelCryptoLibraryCryptosystem : public Cryptosystem {
public:
    // What enters FIPS mode: true on success, false with the reasons in OpenSSL's error queue.
    using FIPSModeEnabler = std::function<bool()>;

    // Makes an instance; in FIPS mode runs the self-test and destroys it again when that throws.
    // FIPS mode with a null source throws FIPSModeRequiresPublicKey before anything is made.
    static KorvelCryptoLibraryCryptosystem* NewKorvelCryptoLibraryCryptosystem(
        OctetSource* signerKey,
        CryptosystemPreferences::FIPSMode mode,
        CryptosystemPreferences::PreferredCryptosystem preferred );

    // In FIPS mode reads the signer's public key from the source (FIPSModeRequiresPublicKey
    // when it is null); mode 0 ignores the source.
    KorvelCryptoLibraryCryptosystem( OctetSource* signerKey,
                                     CryptosystemPreferences::FIPSMode mode,
                                     CryptosystemPreferences::PreferredCryptosystem preferred );
    ~KorvelCryptoLibraryCryptosystem() override;

    // Enters FIPS mode, which runs the FIPS module's self-tests; throws FIPSSelfTestFailed with
    // OpenSSL's printed errors (at most 1024 bytes) or "Failed FIPS self test.".
    void CheckCryptosystemCorrectness() const;

    // Throws DisallowedHashFunction unless the algorithm is a defined one other than 0.
    static void CheckHashName( Crypto::HashAlgorithm algorithm );

    // Takes ownership of the key; the one held before is deleted.
    void SetPublicKey( PublicKey* key );

    PublicKey const* GetSignerPublicKey() const { return m_signerKey.get(); }

    // Replaces what enters FIPS mode (null: OpenSSL's FIPS provider) and gives the one before.
    static FIPSModeEnabler SetFIPSModeEnablerForTesting( FIPSModeEnabler enabler );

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
    // Throws NotSupportedInKorvelCryptoLibraryCryptosystem.
    void RegisterEngine( std::string const& name, EngineFactory factory ) override;
    Engine* NewEngine( std::string const& name, EngineParameters const& parameters ) const override;
    Encryptor* NewEncryptor() const override;
    Decryptor* NewDecryptor() const override;
    unsigned int GenerateWord32() const override;
    void GenerateRandomBytes( SplitRange<unsigned char*> range ) const override;
    // "KorvelCryptoLibrary 1.0.0.4 (" + the library's version + ")".
    OwnedCryptoLibraryString GetVersionString() const override;
    // Made in FIPS mode: whether the self-test passes. Made without FIPS: false, and the
    // library's mode is left as it is.
    bool GetStatus() const override;
    OwnedCryptoLibraryString GetErrorString() const override;
    unsigned GetSymmetricKeyLength( SymmetricCipher::Cipher cipher ) const override;
    std::unique_ptr<OpenSSLCRL> ReadCRL( OctetSource& source ) const override;
    std::unique_ptr<OpenSSLCRLBuilder> CreateCRLBuilder( Certificate const& issuer ) const override;
    std::unique_ptr<OpenSSLCRLBuilder> CreateCRLBuilder( OpenSSLCRL const& crl ) const override;
    int RegisterOID( char const* oid, char const* shortName, char const* longName ) const override;

private:
    OpenSSLCryptosystem m_inner;
    std::unique_ptr<PublicKey> m_signerKey;
    CryptosystemPreferences::FIPSMode m_mode;
};
