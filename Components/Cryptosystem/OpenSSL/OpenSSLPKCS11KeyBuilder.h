// OpenSSLPKCS11KeyBuilder.h - key pairs generated inside a token and loaded through the engine.

#pragma once

#include <memory>
#include <string>

#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Key.h"
#include "Cryptosystem/PKCS11KeyBuilder.h"
#include "Cryptosystem/ZeroingStorage.h"

class OpenSSLPKCS11Engine;
class PKCS11Module;

class PKCS11ReadOnlySession : public DetailedException {
public:
    PKCS11ReadOnlySession()
        : DetailedException(
              "PKCS11ReadOnlySession: PKCS11 session does not have read/write access" ) {}
};

class PKCS11DuplicateKeyName : public DetailedException {
public:
    explicit PKCS11DuplicateKeyName( std::string const& message )
        : DetailedException( "PKCS11DuplicateKeyName: Duplicate key name " + message ) {}
};

class OpenSSLPKCS11PrivateKeyURIPair : public PrivateKeyURIPair {
public:
    OpenSSLPKCS11PrivateKeyURIPair( std::unique_ptr<OpenSSLPKCS11PrivateKey> key, std::string uri )
        : m_key( std::move( key ) ), m_uri( std::move( uri ) ) {}

    PrivateKey* GetPrivateKey() override { return m_key.get(); }

    OwnedPrivateKey ReleasePrivateKey() override { return OwnedPrivateKey( m_key.release() ); }

    std::string const& GetURI() const override { return m_uri; }

private:
    std::unique_ptr<OpenSSLPKCS11PrivateKey> m_key;
    std::string m_uri;
};

// Talks to the engine's module directly to generate an RSA or EC pair under a label, then loads
// the new private key through the engine. The engine must outlive the builder and its keys. The
// session a generation opens is closed when it ends; the pair stays in the token.
class OpenSSLPKCS11KeyBuilder : public PKCS11KeyBuilder {
public:
    // Loads the engine's module; its failures pass out.
    OpenSSLPKCS11KeyBuilder( OpenSSLPKCS11Engine& engine,
                             Crypto::KeyType type,
                             std::string const& label );
    ~OpenSSLPKCS11KeyBuilder() override;

    // IllegalKeyParameter unless RSA.
    PKCS11KeyBuilder& SetKeySize( unsigned bits ) override;
    // IllegalKeyParameter unless EC; the curve itself is checked by Generate.
    PKCS11KeyBuilder& SetEllipticCurve( Crypto::EllipticCurveName curve ) override;
    // A zeroing copy of the bytes; absent clears it.
    PKCS11KeyBuilder& SetPIN( Potential<Range<std::uint8_t const*>> pin ) override;
    PKCS11KeyBuilder& SetSlotID( Potential<unsigned> slot ) override;
    PKCS11KeyBuilder& SetCustomUserType( Potential<unsigned> userType ) override;
    PKCS11KeyBuilder& SetIgnoreUninitializedToken( bool ignore ) override;
    // Once per builder (failed check '!m_done' after), also when the first attempt failed.
    // PKCS11DuplicateKeyName when the token already has a private key with the label.
    Owned<PrivateKeyURIPair*, DisposeByDeleting> Generate() override;

private:
    OpenSSLPKCS11Engine& m_engine;
    Crypto::KeyType m_type;
    std::string m_label;
    std::unique_ptr<PKCS11Module> m_module;
    Potential<unsigned> m_keySize;
    Potential<Crypto::EllipticCurveName> m_curve;
    Potential<ZeroingData> m_pin;
    Potential<unsigned> m_slot;
    Potential<unsigned> m_userType;
    bool m_ignoreUninitializedToken = false;
    bool m_done = false;
};
