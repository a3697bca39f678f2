// OpenSSLPKCS11Key.cpp - private and public keys that stay in a PKCS#11 token.

#define OPENSSL_SUPPRESS_DEPRECATED  // the engine interface

#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Key.h"

#include <openssl/engine.h>
#include <openssl/err.h>

#include "Cryptosystem/OpenSSL/OpenSSLCertificateSigning.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Engine.h"
#include "Cryptosystem/OpenSSL/OpenSSLSignature.h"
#include "Foundation/Assertions.h"

namespace {

std::shared_ptr<ProtectedStringUI> PrompterFor( OpenSSLPKCS11Engine& engine,
                                                std::string const& uri,
                                                ProtectedString const& pin ) {
    auto prompter = engine.GetProtectedStringUI( uri, pin );
    // clang-format off
    KORVEL_ASSERT( prompter.get() != NULL );
    // clang-format on
    return prompter;
}

// A token key whose public half the engine did not hand over has no fingerprint, but still signs.
void SeizeTokenKey( OpenSSLKey& key, OwnedEVP_PKEY loaded ) {
    try {
        key.SeizeKey( std::move( loaded ) );
    } catch ( OpenSSLSerialization::NoPublicKeyFound const& ) {
        ERR_clear_error();
    }
}

OwnedEVP_PKEY LoadPublicKey( ENGINE& engine, std::string const& uri, ProtectedStringUI& prompter ) {
    OwnedEVP_PKEY key(
        ENGINE_load_public_key( &engine, uri.c_str(), prompter.GetMethod(), &prompter ) );
    if ( key.Get() == nullptr ) {
        ERR_clear_error();
    }
    return key;
}

}  // namespace

PKCS11KeyReference::PKCS11KeyReference( OpenSSLPKCS11Engine& engine,
                                        std::string const& uri,
                                        ProtectedString const& pin )
    : engine( engine ), uri( uri ), pin( pin ), pinUI( PrompterFor( engine, uri, this->pin ) ) {}

OpenSSLPKCS11PrivateKey::OpenSSLPKCS11PrivateKey( OpenSSLPKCS11Engine& engine,
                                                  std::string const& uri,
                                                  ProtectedString const& pin )
    : m_token( engine, uri, pin ) {
    LoadFromToken();
}

OpenSSLPKCS11PrivateKey::OpenSSLPKCS11PrivateKey( OpenSSLPKCS11PrivateKey const& other )
    : PrivateKey(), OpenSSLKey(), m_token( other.m_token ) {
    LoadFromToken();
}

OwnedEVP_PKEY OpenSSLPKCS11PrivateKey::LoadPKCS11Key( ENGINE& engine,
                                                      std::string const& uri,
                                                      ProtectedStringUI& prompter ) {
    OwnedEVP_PKEY key(
        ENGINE_load_private_key( &engine, uri.c_str(), prompter.GetMethod(), &prompter ) );
    if ( key.Get() == nullptr ) {
        ERR_clear_error();
    }
    return key;
}

void OpenSSLPKCS11PrivateKey::LoadFromToken() {
    OwnedEVP_PKEY key = LoadPKCS11Key( *m_token.engine.GetEngine(), m_token.uri, *m_token.pinUI );
    if ( key.Get() == nullptr ) {
        throw NoPrivateKeyFound();
    }
    SeizeTokenKey( *this, std::move( key ) );
}

void OpenSSLPKCS11PrivateKey::WritePKCS8( OctetSink&, Range<std::uint8_t const*> ) const {
    throw InvalidOperation();
}

void OpenSSLPKCS11PrivateKey::WritePEM( OctetSink&, Range<std::uint8_t const*> ) const {
    throw InvalidOperation();
}

PrivateKey* OpenSSLPKCS11PrivateKey::NewClone() const {
    return new OpenSSLPKCS11PrivateKey( *this );
}

PublicKey* OpenSSLPKCS11PrivateKey::NewPublicKey() const {
    try {
        return new OpenSSLPublicKey( *GetKey() );
    } catch ( OpenSSLPublicKey::NoPublicKeyFound const& ) {
        ERR_clear_error();
        return new OpenSSLPKCS11PublicKey( m_token.engine, m_token.uri, m_token.pin );
    }
}

AuthenticationCreator* OpenSSLPKCS11PrivateKey::NewSigner( Crypto::HashAlgorithm algorithm ) const {
    KORVEL_ASSERT( HasKey() );
    return new OpenSSLSigner( *this, algorithm );
}

CertificateSigner* OpenSSLPKCS11PrivateKey::NewCertificateSigner(
    Crypto::HashAlgorithm algorithm ) const {
    KORVEL_ASSERT( HasKey() );
    return new OpenSSLCertificateSigner( *this, algorithm );
}

std::unique_ptr<OpenSSLKey> OpenSSLPKCS11PrivateKey::CloneKey() const {
    return std::make_unique<OpenSSLPKCS11PrivateKey>( *this );
}

OpenSSLPKCS11PublicKey::OpenSSLPKCS11PublicKey( OpenSSLPKCS11Engine& engine,
                                                std::string const& uri,
                                                ProtectedString const& pin )
    : m_token( engine, uri, pin ) {
    LoadFromToken();
}

OpenSSLPKCS11PublicKey::OpenSSLPKCS11PublicKey( OpenSSLPKCS11PublicKey const& other )
    : PublicKey(), OpenSSLKey(), m_token( other.m_token ) {
    LoadFromToken();
}

void OpenSSLPKCS11PublicKey::LoadFromToken() {
    OwnedEVP_PKEY key = LoadPublicKey( *m_token.engine.GetEngine(), m_token.uri, *m_token.pinUI );
    if ( key.Get() == nullptr ) {
        throw NoPublicKeyFound();
    }
    SeizeKey( std::move( key ) );
}

void OpenSSLPKCS11PublicKey::WriteX509( OctetSink& sink ) const {
    if ( !HasKey() ) {
        throw NoPublicKeyFound();
    }
    OpenSSLSerialization::WriteX509( *GetKey(), sink );
}

OwnedCryptoLibraryString OpenSSLPKCS11PublicKey::GetFingerprintSHA512() const {
    return OwnedCryptoLibraryString( new CryptoLibraryString( GetFingerprint() ) );
}

PublicKey* OpenSSLPKCS11PublicKey::NewClone() const {
    if ( !HasKey() ) {
        throw NoPublicKeyFound();
    }
    return new OpenSSLPKCS11PublicKey( *this );
}

AuthenticationVerifier* OpenSSLPKCS11PublicKey::NewVerifier(
    Crypto::HashAlgorithm algorithm ) const {
    if ( !HasKey() ) {
        throw NoPublicKeyFound();
    }
    return new OpenSSLSignatureVerifier( *this, algorithm );
}

std::unique_ptr<OpenSSLKey> OpenSSLPKCS11PublicKey::CloneKey() const {
    return std::make_unique<OpenSSLPKCS11PublicKey>( *this );
}
