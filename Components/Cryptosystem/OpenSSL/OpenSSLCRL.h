// OpenSSLCRL.h - certificate revocation lists over OpenSSL: reading, checking, building and the
// download addresses of a certificate's distribution points.

#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "Cryptosystem/OpenSSL/OpenSSLCertificateExtension.h"
#include "Cryptosystem/OpenSSL/OpenSSLDisposers.h"
#include "Cryptosystem/OpenSSL/OpenSSLX509Name.h"
#include "Foundation/OwnedVector.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Runtime/AbsoluteTime.h"

namespace Crypto {
enum HashAlgorithm : int;
}  // namespace Crypto

class Certificate;
class OctetSink;
class OctetSource;
class PrivateKey;

using OwnedX509CRL = Owned<X509_CRL*, DisposeByX509_CRL_free>;

// A version 2 revocation list. Its content never changes after construction; the one thing that
// does is whether its signature has been checked against its issuer: a list read from outside
// must pass Verify before CheckStatus will use it to revoke anything, while a list made by a
// builder has been signed with the issuer's own key and counts as checked. Reading is safe from
// several threads; Verify must not race with other use.
class OpenSSLCRL {
public:
    // The entry reason codes of RFC 5280, by number; -1 stands for an entry without a reason.
    enum Reason : int {
        unspecified = 0,
        keyCompromise = 1,
        cACompromise = 2,
        affiliationChanged = 3,
        superseded = 4,
        cessationOfOperation = 5,
        certificateHold = 6,
        removeFromCRL = 8,
        privilegeWithdrawn = 9,
        aACompromise = 10,
    };

    // PEM when the bytes hold a PEM header, DER otherwise; OpenSSLError "Failed to parse CRL".
    explicit OpenSSLCRL( OctetSource& source );
    // A duplicate of the list; OpenSSLError "Failed to duplicate CRL".
    explicit OpenSSLCRL( X509_CRL& crl );

    OpenSSLCRL( OpenSSLCRL const& ) = delete;
    OpenSSLCRL& operator=( OpenSSLCRL const& ) = delete;

    // A copy that keeps whether the signature was checked.
    std::unique_ptr<OpenSSLCRL> Clone() const;

    // Checks that the list was issued and signed by the certificate: its issuer name must equal
    // the certificate's subject (DetailedException "CRL issuer does not match the signing
    // certificate: " with both names) and its signature must verify with the certificate's key
    // (OpenSSLError "CRL signature verification failed").
    void Verify( Certificate const& issuer );

    bool IsVerified() const { return m_verified; }

    // The reason of the certificate's entry, empty when it is not revoked. The certificate must
    // be an OpenSSLCertificate (std::bad_cast otherwise); a list whose signature has not been
    // checked throws DetailedException "Cannot check revocation: the CRL signature has not been
    // verified".
    Potential<Reason> CheckStatus( Certificate const& certificate ) const;

    CertificateName const& GetIssuer() const { return m_issuer; }

    // 0 for a list without entries.
    unsigned GetRevokedCount() const;
    // The CRL Number extension's value, 0 when absent.
    unsigned GetCRLNumber() const;
    AbsoluteTime GetLastUpdate() const;
    // AbsoluteTime 0 when the list has no next update.
    AbsoluteTime GetNextUpdate() const;

    unsigned GetExtensionCount() const;
    // DetailedException "Invalid extension index" at or beyond the count.
    CertificateExtension& GetExtension( unsigned index ) const;
    // The name is an OpenSSL short name, long name or dotted identifier; -1 when absent, and
    // DetailedException "No NID found for extension: " with the name for one OpenSSL lacks.
    int GetExtensionIndex( std::string const& name ) const;
    bool HasExtension( std::string const& name ) const;
    // DetailedException "No extension found: " with the name when absent.
    CertificateExtension& GetExtension( std::string const& name ) const;

    // DER and PEM; OpenSSLError "Failed to serialize CRL".
    void WriteX509( OctetSink& sink ) const;
    void WritePEM( OctetSink& sink ) const;

    X509_CRL* GetCRL() const { return m_crl.Get(); }

private:
    friend class OpenSSLCRLBuilder;

    void DeriveFields();

    OwnedX509CRL m_crl;
    OpenSSLX509NameRef m_issuer;
    OwnedVector<OpenSSLCertificateExtensionRef> m_extensions;
    bool m_verified = false;
};

// Makes a new list for an issuing certificate, or continues an existing one, and signs it. Each
// Build signs the current content with the next CRL number and hands out an independent copy.
// Build refuses a key that is not the issuer's: for a new list the key must match the issuing
// certificate, for a continued list it must verify the list's existing signature. Not
// thread-safe.
class OpenSSLCRLBuilder {
public:
    // A new, empty list; the certificate must be an OpenSSLCertificate.
    explicit OpenSSLCRLBuilder( Certificate const& issuer );
    // Continues a duplicate of the list with its entries and extensions.
    explicit OpenSSLCRLBuilder( OpenSSLCRL const& crl );
    ~OpenSSLCRLBuilder();

    OpenSSLCRLBuilder( OpenSSLCRLBuilder const& ) = delete;
    OpenSSLCRLBuilder& operator=( OpenSSLCRLBuilder const& ) = delete;

    // DetailedException "Cannot add certificate to CRL: issuers do not match: " with both names
    // for a certificate of another issuer.
    void AddRevokedCertificate( Certificate const& certificate,
                                AbsoluteTime revocationTime,
                                OpenSSLCRL::Reason reason );

    // DetailedException "Cannot build CRL: the signing key is not the key of the CRL issuer " with
    // the issuer name when the key does not belong to the issuer.
    std::unique_ptr<OpenSSLCRL> Build( PrivateKey const& key,
                                       Crypto::HashAlgorithm hash,
                                       AbsoluteTime lastUpdate,
                                       AbsoluteTime nextUpdate );

private:
    void CheckSigningKey( EVP_PKEY* key ) const;

    OwnedX509CRL m_crl;
    OpenSSLX509NameOwned m_issuer;
    // What the signing key is checked against: the issuing certificate of a new list, or the
    // continued list as it was signed.
    X509* m_issuerCertificate = nullptr;
    OwnedX509CRL m_signedOriginal;
};

// The download addresses in the DER value of a certificate's "crlDistributionPoints" extension:
// the URIs of the full-name distribution points, in order. Bytes that do not decode give none.
class CRLDistributionPoints {
public:
    explicit CRLDistributionPoints( Range<std::uint8_t const*> der );

    std::vector<std::string> const& GetURLs() const { return m_urls; }

private:
    std::vector<std::string> m_urls;
};
