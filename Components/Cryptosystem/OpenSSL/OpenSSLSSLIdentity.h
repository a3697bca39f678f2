// OpenSSLSSLIdentity.h - TLS identities over OpenSSL keys and certificates, the fixed identity
// selector and the manager that installs the chosen identity from OpenSSL's certificate callback.

#pragma once

#include <openssl/types.h>

#include <memory>

#include "Cryptosystem/SSLIdentity.h"
#include "Foundation/Owned.h"

class CertificateChain;
class CertificateCollection;
class OpenSSLCertificate;
class OpenSSLCertificateChain;
class OpenSSLCertificateCollection;
class OpenSSLKey;
class PrivateKey;

// A private key with either a certificate collection or a checked chain (exactly one of the
// two), all of them the identity's own copies. Immutable, so it may be used by several
// connections at once.
class OpenSSLSSLIdentity : public SSLIdentity {
public:
    // The key must be an OpenSSL key (std::bad_cast otherwise); the collection an OpenSSL one
    // (failed check otherwise).
    OpenSSLSSLIdentity( PrivateKey const& key, CertificateCollection const& certificates );
    OpenSSLSSLIdentity( PrivateKey const& key, CertificateChain const& chain );
    OpenSSLSSLIdentity( OpenSSLSSLIdentity const& other );
    OpenSSLSSLIdentity& operator=( OpenSSLSSLIdentity const& ) = delete;
    ~OpenSSLSSLIdentity() override;

    SSLIdentity* NewClone() const override;

    // With a chain its first certificate; with a collection the first whose public key matches
    // the private key, or DetailedException "No matching leaf certificate found".
    OpenSSLCertificate const& GetLeafCert() const;

    OpenSSLKey const& GetKey() const { return *m_key; }

    // Null unless the identity was made from a collection.
    OpenSSLCertificateCollection const* GetCertCollection() const { return m_certCollection.Get(); }

    // Null unless the identity was made from a chain.
    OpenSSLCertificateChain const* GetCertChain() const { return m_certChain.Get(); }

private:
    std::unique_ptr<OpenSSLKey> m_key;
    Owned<OpenSSLCertificateCollection*, DisposeByDeleting> m_certCollection;
    Owned<OpenSSLCertificateChain*, DisposeByDeleting> m_certChain;
};

// Answers every question with the one identity it holds.
class OpenSSLFixedIdentitySelector : public SSLIdentitySelector {
public:
    // The identity must be an OpenSSLSSLIdentity (std::bad_cast otherwise).
    explicit OpenSSLFixedIdentitySelector( SSLIdentity const& identity );

    SSLIdentity const* SelectServerIdentity( char const* serverName ) const override;
    SSLIdentity const* SelectClientIdentity( CertificateName const& acceptedIssuer ) const override;
    SSLIdentity const* SelectClientIdentity() const override;

private:
    OpenSSLSSLIdentity m_identity;
};

// Installs the identity its selector chooses on a connection, from inside OpenSSL's
// certificate callback. Keeps no state between calls and calls only the selector's const
// operations, so the connections of a context may run it at once. A client without an
// identity goes on without a certificate; a server fails the handshake.
class OpenSSLIdentityManager {
public:
    explicit OpenSSLIdentityManager( bool isClient );

    void SetIdentitySelector( std::shared_ptr<SSLIdentitySelector> selector ) {
        m_identitySelector = std::move( selector );
    }

    std::shared_ptr<SSLIdentitySelector> const& GetIdentitySelector() const {
        return m_identitySelector;
    }

    bool IsClient() const { return m_isClient; }

    // 1 to let the handshake go on, 0 to fail it with one error of the system's library queued.
    int SelectCertificate( SSL* connection ) const;

    // What SSL_CTX_set_cert_cb is given, with the manager as its argument. Nothing thrown
    // leaves it.
    static int SelectCertificateCallback( SSL* connection, void* manager );

private:
    std::shared_ptr<SSLIdentitySelector> m_identitySelector;
    bool m_isClient;
};
