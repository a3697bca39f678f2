// PinnedCertificateValidator.h - trust in an explicit set of certificates.

#pragma once

#include <set>
#include <string>

#include "Cryptosystem/SSLIdentity.h"

class CertificateCollection;

// Accepts a peer exactly when its own certificate (chain position 0) is one of the pinned ones,
// by fingerprint, whatever the engine's own verdict. An empty set accepts nobody.
class PinnedCertificateValidator : public CertificateChainValidator {
public:
    explicit PinnedCertificateValidator( CertificateCollection const& pinned );

    bool IsValid( bool preverified,
                  CertificateChainValidationContext const& context ) const override;

private:
    std::set<std::string> m_fingerprints;
};
