// PinnedCertificateValidator.cpp - the fingerprint set and its check.

#include "Network/PinnedCertificateValidator.h"

#include "Cryptosystem/Certificate.h"

PinnedCertificateValidator::PinnedCertificateValidator( CertificateCollection const& pinned ) {
    for ( unsigned i = 0; i < pinned.GetCertificateCount(); ++i ) {
        m_fingerprints.insert( pinned.GetCertificate( i ).GetFingerprint() );
    }
}

bool PinnedCertificateValidator::IsValid( bool,
                                          CertificateChainValidationContext const& context ) const {
    CertificateChain const& chain = context.GetChain();
    if ( chain.GetCertificateCount() == 0 ) {
        return false;
    }
    return m_fingerprints.count( chain.GetCertificate( 0 ).GetFingerprint() ) > 0;
}
