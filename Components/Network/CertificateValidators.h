// CertificateValidators.h - the system's judges of a TLS peer's chain: trust in one root public
// key, and trust in an explicit set of certificates.

#pragma once

#include <set>
#include <string>

#include "Cryptosystem/SSLIdentity.h"
#include "Foundation/Owned.h"

class CertificateChain;
class CertificateCollection;
class Clock;
class PublicKey;

// Accepts a peer exactly when its own certificate is one of the pinned ones, whatever the
// engine thought of the chain; but a certificate outside its validity period is refused even
// when pinned. Immutable after construction, so safe from any thread.
class PinnedCertificateValidator : public CertificateChainValidator {
public:
    explicit PinnedCertificateValidator( CertificateCollection const& pinned );

    bool IsValid( bool preverified,
                  CertificateChainValidationContext const& context ) const override;

private:
    // Certificate::GetFingerprint() texts, compared byte for byte.
    std::set<std::string> m_fingerprints;
};

// Accepts a peer whose own certificate is signed by the root public key and whose whole chain
// is within its validity period by the given clock. Of the engine's complaints it forgives only
// those that a chain anchored in a bare key rather than a trusted certificate must raise: an
// untrusted self-signed top, a missing issuer or unverifiable leaf signature at the leaf, and a
// host-name mismatch. Safe from any thread as long as the clock is.
class RootPublicKeyCertificateValidator : public CertificateChainValidator {
public:
    // The system's certificate error numbers (see CertificateChainValidationContext).
    static constexpr int kSelfSignedCertificateInChain = 20;
    static constexpr int kIssuerCertificateNotFoundLocally = 21;
    static constexpr int kLeafSignatureNotVerifiable = 22;
    static constexpr int kHostNameMismatch = 62;

    RootPublicKeyCertificateValidator( PublicKey const& root, Clock const& clock );
    ~RootPublicKeyCertificateValidator() override;

    // Whether certificate 0 of the chain is signed by the root key.
    bool MatchesRootKey( CertificateChain const& chain ) const;

    bool IsValid( bool preverified,
                  CertificateChainValidationContext const& context ) const override;

private:
    Clock const& m_clock;
    Owned<PublicKey*> m_root;
};
