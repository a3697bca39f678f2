// OpenSSLPKCS11Key.h - private and public keys that stay in a PKCS#11 token.

#pragma once

#include <memory>
#include <string>

#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Cryptosystem/ProtectedString.h"

class OpenSSLPKCS11Engine;
class ProtectedStringUI;

// The token key a URI names and the PIN that logs in to it: what a token key keeps to load its
// key again.
struct PKCS11KeyReference {
    // Takes the engine's prompter for the URI and PIN.
    PKCS11KeyReference( OpenSSLPKCS11Engine& engine,
                        std::string const& uri,
                        ProtectedString const& pin );

    OpenSSLPKCS11Engine& engine;
    std::string uri;
    ProtectedString pin;
    std::shared_ptr<ProtectedStringUI> pinUI;
};

// A private key held in a token and used through the engine: signing happens inside the token,
// and the key is never exported. The engine must outlive the key.
class OpenSSLPKCS11PrivateKey : public PrivateKey, public OpenSSLKey {
public:
    class NoPrivateKeyFound : public BasicException {};

    class InvalidOperation : public BasicException {};

    // Loads the key the URI names, logging in with the PIN; NoPrivateKeyFound when the engine
    // finds none (wrong PIN, unknown URI, token gone).
    OpenSSLPKCS11PrivateKey( OpenSSLPKCS11Engine& engine,
                             std::string const& uri,
                             ProtectedString const& pin );
    // Loads the key again, so the copy has its own handle.
    OpenSSLPKCS11PrivateKey( OpenSSLPKCS11PrivateKey const& other );

    // The engine's key for the URI, or null; a failed load leaves no stale library errors.
    static OwnedEVP_PKEY LoadPKCS11Key( ENGINE& engine,
                                        std::string const& uri,
                                        ProtectedStringUI& prompter );

    // Both throw InvalidOperation.
    void WritePKCS8( OctetSink& sink, Range<std::uint8_t const*> password ) const override;
    void WritePEM( OctetSink& sink, Range<std::uint8_t const*> password ) const override;
    PrivateKey* NewClone() const override;
    // The public half in memory when the engine's key carries it, else loaded from the token.
    PublicKey* NewPublicKey() const override;
    AuthenticationCreator* NewSigner( Crypto::HashAlgorithm algorithm ) const override;
    CertificateSigner* NewCertificateSigner( Crypto::HashAlgorithm algorithm ) const override;
    std::unique_ptr<OpenSSLKey> CloneKey() const override;

    std::string const& GetURI() const { return m_token.uri; }

private:
    // Takes the token's key for the URI (a new handle); throws when the engine finds none.
    void LoadFromToken();

    PKCS11KeyReference m_token;
};

// A public key held in a token, loaded through the engine.
class OpenSSLPKCS11PublicKey : public PublicKey, public OpenSSLKey {
public:
    class NoPublicKeyFound : public BasicException {};

    OpenSSLPKCS11PublicKey( OpenSSLPKCS11Engine& engine,
                            std::string const& uri,
                            ProtectedString const& pin );
    OpenSSLPKCS11PublicKey( OpenSSLPKCS11PublicKey const& other );

    void WriteX509( OctetSink& sink ) const override;
    OwnedCryptoLibraryString GetFingerprintSHA512() const override;
    PublicKey* NewClone() const override;
    AuthenticationVerifier* NewVerifier( Crypto::HashAlgorithm algorithm ) const override;
    std::unique_ptr<OpenSSLKey> CloneKey() const override;

private:
    // Takes the token's key for the URI (a new handle); throws when the engine finds none.
    void LoadFromToken();

    PKCS11KeyReference m_token;
};
