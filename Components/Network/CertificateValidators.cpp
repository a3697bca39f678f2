// CertificateValidators.cpp - the pinned-certificate and root-public-key chain validators.

#include "Network/CertificateValidators.h"

#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/CertificateName.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"

namespace {

// The system's numbers for a certificate not yet valid and for one that has expired.
constexpr int kCertificateNotYetValid = 10;
constexpr int kCertificateHasExpired = 11;

std::string SubjectText( Certificate const& certificate ) {
    return certificate.GetSubject().MakeString()->GetString();
}

}  // namespace

PinnedCertificateValidator::PinnedCertificateValidator( CertificateCollection const& pinned ) {
    for ( unsigned i = 0; i < pinned.GetCertificateCount(); ++i ) {
        m_fingerprints.insert( pinned.GetCertificate( i ).GetFingerprint() );
    }
}

bool PinnedCertificateValidator::IsValid( bool,
                                          CertificateChainValidationContext const& context ) const {
    // Pinning overrides the engine's trust decision, not the validity period: a pinned
    // certificate that has run out must be replaced, not used on.
    int const code = context.GetErrorCode();
    if ( code == kCertificateNotYetValid || code == kCertificateHasExpired ) {
        return false;
    }
    CertificateChain const& chain = context.GetChain();
    return chain.GetCertificateCount() > 0 &&
           m_fingerprints.count( chain.GetCertificate( 0 ).GetFingerprint() ) != 0;
}

RootPublicKeyCertificateValidator::RootPublicKeyCertificateValidator( PublicKey const& root,
                                                                      Clock const& clock )
    : m_clock( clock ), m_root( root.NewClone() ) {}

RootPublicKeyCertificateValidator::~RootPublicKeyCertificateValidator() = default;

bool RootPublicKeyCertificateValidator::MatchesRootKey( CertificateChain const& chain ) const {
    if ( chain.GetCertificateCount() > 0 && chain.GetCertificate( 0 ).IsSignedBy( *m_root ) ) {
        return true;
    }
    KORVEL_LOG( 20,
                "RootPublicKeyCertificateValidator: Certificate not signed by root public key." );
    return false;
}

bool RootPublicKeyCertificateValidator::IsValid(
    bool preverified, CertificateChainValidationContext const& context ) const {
    CertificateChain const& chain = context.GetChain();
    AbsoluteTime const now = m_clock.Now();
    if ( !MatchesRootKey( chain ) ) {
        return false;
    }
    unsigned const count = chain.GetCertificateCount();
    for ( unsigned i = 0; i < count; ++i ) {
        Certificate const& certificate = chain.GetCertificate( i );
        if ( now < certificate.GetNotBeforeDate() || now > certificate.GetNotAfterDate() ) {
            KORVEL_LOG( 20, "RootPublicKeyCertificateValidator: Expired certificate: "
                                << SubjectText( certificate ) );
            return false;
        }
    }
    int const code = context.GetErrorCode();
    if ( code == kHostNameMismatch || preverified ) {
        return true;
    }
    unsigned const depth = context.GetErrorDepth();
    if ( code == kSelfSignedCertificateInChain && depth == count - 1 ) {
        return true;
    }
    if ( ( code == kIssuerCertificateNotFoundLocally || code == kLeafSignatureNotVerifiable ) &&
         depth == 0 ) {
        return true;
    }
    KORVEL_LOG( 20, "RootPublicKeyCertificateValidator: Failed handshake at depth: "
                        << depth << ", error code: " << code << ": "
                        << context.GetErrorDescription()->GetString() << ". Certificate subject: "
                        << ( depth < count ? SubjectText( chain.GetCertificate( depth ) )
                                           : std::string() ) );
    return false;
}
