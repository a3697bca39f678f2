// RootCertificateSSLSelector.h - choice among several TLS identities by the root keys a client
// trusts, announced as fingerprints in the server-name indication, and the store of those keys.

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Cryptosystem/SSLIdentity.h"

class CertificateChain;
class CertificateName;
class PrivateKey;
class PublicKey;

// Root public keys a client trusts, in the order added; keys are never removed. Filled by one
// thread before it is read.
class PublicKeyStore {
public:
    PublicKeyStore();
    ~PublicKeyStore();

    PublicKeyStore( PublicKeyStore const& ) = delete;
    PublicKeyStore& operator=( PublicKeyStore const& ) = delete;

    // Appends a copy of the key; the new number of keys.
    std::size_t AddKey( PublicKey const& key );

    PublicKey const& GetKey( std::size_t index ) const;

    std::size_t GetKeyCount() const { return m_keys.size(); }

private:
    std::vector<std::unique_ptr<PublicKey>> m_keys;
};

// The lower-case hexadecimal SHA-256 of the key's DER SubjectPublicKeyInfo (64 characters).
std::string RootKeyFingerprint( PublicKey const& key );

// Holds identities (key and chain) and picks the one a connection presents: as a server, the
// first whose chain ends at a root the client announced; as a client, the first whose root is
// the authority the server asked for. The first identity added is the default. Filled by one
// thread before any context uses it; the selections are const and safe from any thread.
class RootCertificateSSLSelector : public SSLIdentitySelector {
public:
    static constexpr std::size_t kMaximumAnnouncedKeys = 28;
    static constexpr std::size_t kShortestUsableFingerprint = 8;

    RootCertificateSSLSelector();
    ~RootCertificateSSLSelector() override;

    RootCertificateSSLSelector( RootCertificateSSLSelector const& ) = delete;
    RootCertificateSSLSelector& operator=( RootCertificateSSLSelector const& ) = delete;

    // The chain must not be empty; its last certificate names the identity's root.
    void AddIdentity( PrivateKey const& key, CertificateChain const& chain );

    // "1." and the store's root-key fingerprints joined by ".", cut so that the text fits a
    // server name (at most 254 characters); at most the first 28 keys.
    static std::string SerializeKeyFingerprints( PublicKeyStore const& store );
    // The fingerprints of such a text; none when it does not begin with "1.".
    static std::vector<std::string> ParseKeyFingerprints( char const* serverName );

    SSLIdentity const* GetDefaultIdentity() const;

    SSLIdentity const* SelectServerIdentity( char const* serverName ) const override;
    SSLIdentity const* SelectClientIdentity( CertificateName const& authority ) const override;
    SSLIdentity const* SelectClientIdentity() const override;

private:
    std::vector<std::unique_ptr<SSLIdentity>> m_identities;
    std::vector<std::unique_ptr<CertificateName>> m_rootNames;
    std::vector<std::string> m_rootFingerprints;
};
