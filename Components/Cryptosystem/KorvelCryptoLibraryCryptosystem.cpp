// KorvelCryptoLibraryCryptosystem.cpp - the cryptosystem every process uses: the OpenSSL one with
// FIPS mode, admitted hashes only and no engine registration.

#include "Cryptosystem/KorvelCryptoLibraryCryptosystem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <mutex>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLBIO.h"
#include "Protobuf/Crypto.pb.h"
#include "Runtime/Cryptosystem.h"

namespace {

// Loads the FIPS provider and only then makes it the default, as with the property set and no
// provider every later algorithm fetch would fail. The provider stays loaded for the process.
bool EnableFIPSProvider() {
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load( nullptr, "fips" );
    if ( provider == nullptr ) {
        return false;
    }
    if ( EVP_default_properties_enable_fips( nullptr, 1 ) != 1 ) {
        OSSL_PROVIDER_unload( provider );
        return false;
    }
    return true;
}

std::mutex g_enablerMutex;
KorvelCryptoLibraryCryptosystem::FIPSModeEnabler g_enabler;

KorvelCryptoLibraryCryptosystem::FIPSModeEnabler CurrentEnabler() {
    std::lock_guard<std::mutex> guard( g_enablerMutex );
    return g_enabler;
}

}  // namespace

KorvelCryptoLibraryCryptosystem*
KorvelCryptoLibraryCryptosystem::NewKorvelCryptoLibraryCryptosystem(
    OctetSource* signerKey,
    CryptosystemPreferences::FIPSMode mode,
    CryptosystemPreferences::PreferredCryptosystem preferred ) {
    if ( mode == CryptosystemPreferences::FIPSModeOn && signerKey == nullptr ) {
        throw FIPSModeRequiresPublicKey();
    }
    std::unique_ptr<KorvelCryptoLibraryCryptosystem> made(
        new KorvelCryptoLibraryCryptosystem( signerKey, mode, preferred ) );
    if ( mode == CryptosystemPreferences::FIPSModeOn ) {
        made->CheckCryptosystemCorrectness();
    }
    return made.release();
}

KorvelCryptoLibraryCryptosystem::KorvelCryptoLibraryCryptosystem(
    OctetSource* signerKey,
    CryptosystemPreferences::FIPSMode mode,
    CryptosystemPreferences::PreferredCryptosystem )
    : m_mode( mode ) {
    if ( mode == CryptosystemPreferences::FIPSModeOn ) {
        if ( signerKey == nullptr ) {
            throw FIPSModeRequiresPublicKey();
        }
        m_signerKey.reset( m_inner.NewPublicKey( *signerKey ) );
    }
}

KorvelCryptoLibraryCryptosystem::~KorvelCryptoLibraryCryptosystem() = default;

void KorvelCryptoLibraryCryptosystem::CheckCryptosystemCorrectness() const {
    FIPSModeEnabler enabler = CurrentEnabler();
    bool entered = enabler ? enabler() : EnableFIPSProvider();
    if ( entered ) {
        return;
    }
    std::string printed;
    BIO* bio = BIO_new( BIO_s_mem() );
    if ( bio != nullptr ) {
        ERR_print_errors( bio );
        char buffer[1024];
        int count = BIO_read( bio, buffer, sizeof buffer );
        if ( count > 0 ) {
            printed.assign( buffer, static_cast<std::size_t>( count ) );
        }
        BIO_free( bio );
    }
    ERR_clear_error();
    throw FIPSSelfTestFailed(
        "FIPSSelfTestFailed: " +
        ( printed.empty() ? std::string( "Failed FIPS self test." ) : printed ) );
}

void KorvelCryptoLibraryCryptosystem::CheckHashName( Crypto::HashAlgorithm algorithm ) {
    if ( !Crypto::HashAlgorithm_IsValid( algorithm ) ||
         algorithm == Crypto::UNKNOWN_HashAlgorithm ) {
        throw DisallowedHashFunction();
    }
}

void KorvelCryptoLibraryCryptosystem::SetPublicKey( PublicKey* key ) {
    m_signerKey.reset( key );
}

KorvelCryptoLibraryCryptosystem::FIPSModeEnabler
KorvelCryptoLibraryCryptosystem::SetFIPSModeEnablerForTesting( FIPSModeEnabler enabler ) {
    std::lock_guard<std::mutex> guard( g_enablerMutex );
    std::swap( g_enabler, enabler );
    return enabler;
}

AuthenticationCreator* KorvelCryptoLibraryCryptosystem::NewHashCreator(
    Crypto::HashAlgorithm algorithm ) const {
    CheckHashName( algorithm );
    return m_inner.NewHashCreator( algorithm );
}

AuthenticationVerifier* KorvelCryptoLibraryCryptosystem::NewHashVerifier(
    Crypto::HashAlgorithm algorithm ) const {
    CheckHashName( algorithm );
    return m_inner.NewHashVerifier( algorithm );
}

PrivateKey* KorvelCryptoLibraryCryptosystem::NewPrivateKey(
    OctetSource& source, Range<std::uint8_t const*> password ) const {
    return m_inner.NewPrivateKey( source, password );
}

PublicKey* KorvelCryptoLibraryCryptosystem::NewPublicKey( OctetSource& source ) const {
    return m_inner.NewPublicKey( source );
}

Certificate* KorvelCryptoLibraryCryptosystem::NewCertificate( OctetSource& source ) const {
    return m_inner.NewCertificate( source );
}

CertificateCollection* KorvelCryptoLibraryCryptosystem::NewCertificateCollection(
    OctetSource& source ) const {
    return m_inner.NewCertificateCollection( source );
}

CertificateChain* KorvelCryptoLibraryCryptosystem::NewCertificateChain(
    OctetSource& source ) const {
    return m_inner.NewCertificateChain( source );
}

CertificateSigningRequest* KorvelCryptoLibraryCryptosystem::NewCertificateSigningRequest(
    PublicKey const& key ) const {
    return m_inner.NewCertificateSigningRequest( key );
}

CertificateSigningRequest* KorvelCryptoLibraryCryptosystem::NewCertificateSigningRequest(
    OctetSource& source ) const {
    return m_inner.NewCertificateSigningRequest( source );
}

CertificateName* KorvelCryptoLibraryCryptosystem::NewCertificateName() const {
    return m_inner.NewCertificateName();
}

PrivateKey* KorvelCryptoLibraryCryptosystem::NewPrivateKeyFromPKCS11(
    std::string const& keyId, Range<std::uint8_t const*> pin, Engine& engine ) const {
    return m_inner.NewPrivateKeyFromPKCS11( keyId, pin, engine );
}

PublicKey* KorvelCryptoLibraryCryptosystem::NewPublicKeyFromPKCS11( std::string const& keyId,
                                                                    Range<std::uint8_t const*> pin,
                                                                    Engine& engine ) const {
    return m_inner.NewPublicKeyFromPKCS11( keyId, pin, engine );
}

KeyBuilder* KorvelCryptoLibraryCryptosystem::NewKeyBuilder( Crypto::KeyType type ) const {
    return m_inner.NewKeyBuilder( type );
}

PKCS11KeyBuilder* KorvelCryptoLibraryCryptosystem::NewKeyBuilderForPKCS11( Crypto::KeyType type,
                                                                           std::string const& keyId,
                                                                           Engine& engine ) const {
    return m_inner.NewKeyBuilderForPKCS11( type, keyId, engine );
}

SSLContext* KorvelCryptoLibraryCryptosystem::NewSSLContext(
    SSLContextConfiguration const& configuration, bool isClient ) const {
    return m_inner.NewSSLContext( configuration, isClient );
}

SSLIdentity* KorvelCryptoLibraryCryptosystem::NewSSLIdentity(
    PrivateKey const& key, CertificateCollection const& certificates ) const {
    return m_inner.NewSSLIdentity( key, certificates );
}

SSLIdentity* KorvelCryptoLibraryCryptosystem::NewSSLIdentity(
    PrivateKey const& key, CertificateChain const& chain ) const {
    return m_inner.NewSSLIdentity( key, chain );
}

void KorvelCryptoLibraryCryptosystem::RegisterEngine( std::string const&, EngineFactory ) {
    throw NotSupportedInKorvelCryptoLibraryCryptosystem();
}

Engine* KorvelCryptoLibraryCryptosystem::NewEngine( std::string const& name,
                                                    EngineParameters const& parameters ) const {
    return m_inner.NewEngine( name, parameters );
}

Encryptor* KorvelCryptoLibraryCryptosystem::NewEncryptor() const {
    return m_inner.NewEncryptor();
}

Decryptor* KorvelCryptoLibraryCryptosystem::NewDecryptor() const {
    return m_inner.NewDecryptor();
}

unsigned int KorvelCryptoLibraryCryptosystem::GenerateWord32() const {
    return m_inner.GenerateWord32();
}

void KorvelCryptoLibraryCryptosystem::GenerateRandomBytes(
    SplitRange<unsigned char*> range ) const {
    m_inner.GenerateRandomBytes( range );
}

OwnedCryptoLibraryString KorvelCryptoLibraryCryptosystem::GetVersionString() const {
    return OwnedCryptoLibraryString( new CryptoLibraryString(
        "KorvelCryptoLibrary 1.0.0.4 (" + m_inner.GetVersionString()->GetString() + ")" ) );
}

bool KorvelCryptoLibraryCryptosystem::GetStatus() const {
    if ( m_mode != CryptosystemPreferences::FIPSModeOn ) {
        return false;
    }
    try {
        CheckCryptosystemCorrectness();
        return true;
    } catch ( ... ) {
        return false;
    }
}

OwnedCryptoLibraryString KorvelCryptoLibraryCryptosystem::GetErrorString() const {
    return m_inner.GetErrorString();
}

unsigned KorvelCryptoLibraryCryptosystem::GetSymmetricKeyLength(
    SymmetricCipher::Cipher cipher ) const {
    return m_inner.GetSymmetricKeyLength( cipher );
}

int KorvelCryptoLibraryCryptosystem::RegisterOID( char const* oid,
                                                  char const* shortName,
                                                  char const* longName ) const {
    return m_inner.RegisterOID( oid, shortName, longName );
}
