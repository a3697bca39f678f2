// PKIPermissions.h - the permission bits of the system's own PKI, the signers that issue its
// certificates, and the chain of the system's TLS certificates.

#pragma once

#include <set>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Runtime/TimeDifference.h"

namespace Crypto {
enum HashAlgorithm : int;
}  // namespace Crypto

class ASN1BitString;
class Certificate;
class CertificateChain;
class CertificateSigner;
class CertificateSigningRequest;
class PrivateKey;
class PublicKey;

// A set of permission bits, iterated in ascending order.
class PKIPermissions {
public:
    enum Bits : unsigned {
        kAll = 1,
        kServerTLS = 2,
        kZoneServerTLS = 3,
        kClientTLS = 4,
        kServerMessageSigning = 5,
        kServerContentSigning = 6,
    };

    void Add( Bits bit ) { m_bits.insert( bit ); }

    void AddAll() { Add( kAll ); }

    void AddServerTLS() { Add( kServerTLS ); }

    void AddZoneServerTLS() { Add( kZoneServerTLS ); }

    void AddClientTLS() { Add( kClientTLS ); }

    void AddServerMessageSigning() { Add( kServerMessageSigning ); }

    void AddServerContentSigning() { Add( kServerContentSigning ); }

    std::set<Bits>::const_iterator begin() const { return m_bits.begin(); }

    std::set<Bits>::const_iterator end() const { return m_bits.end(); }

    bool empty() const { return m_bits.empty(); }

private:
    std::set<Bits> m_bits;
};

// A permission set built by chaining; Derived is the concrete set type.
template <typename Derived>
class PKIPermissionSet {
public:
    PKIPermissions const& GetPermissions() const { return m_permissions; }

    Derived& WithAll() { return With( PKIPermissions::kAll ); }

    Derived& WithServerTLS() { return With( PKIPermissions::kServerTLS ); }

    Derived& WithZoneServerTLS() { return With( PKIPermissions::kZoneServerTLS ); }

    Derived& WithClientTLS() { return With( PKIPermissions::kClientTLS ); }

    Derived& WithServerMessageSigning() { return With( PKIPermissions::kServerMessageSigning ); }

    Derived& WithServerContentSigning() { return With( PKIPermissions::kServerContentSigning ); }

private:
    Derived& With( PKIPermissions::Bits bit ) {
        m_permissions.Add( bit );
        return static_cast<Derived&>( *this );
    }

    PKIPermissions m_permissions;
};

// The permissions a certificate holder has.
class PKIHasPermissions : public PKIPermissionSet<PKIHasPermissions> {};

// The permissions a certificate holder may grant to certificates it issues.
class PKIGrantPermissions : public PKIPermissionSet<PKIGrantPermissions> {};

// Whether the certificate's has-set (grant-set) allows the bit: the bit itself or bit 1 (all).
// Never throws: an unreadable extension is logged and answers false.
bool HasPKIPermission( Certificate const& certificate, PKIPermissions::Bits bit );
bool CanGrantPKIPermission( Certificate const& certificate, PKIPermissions::Bits bit );

// The self-signed root of the permission PKI: a CA that has and may grant every permission.
Owned<Certificate*> IssueRootPKICertificate( PrivateKey const& key,
                                             std::string const& commonName,
                                             TimeDifference duration,
                                             Crypto::HashAlgorithm hash );

// Issues permission certificates under an issuer certificate, which must belong to the key.
class PKICertificateSigner {
public:
    class CannotGrantPermission : public DetailedException {
    public:
        explicit CannotGrantPermission( unsigned bit )
            : DetailedException(
                  "CannotGrantPermission:  Insufficient privilege to grant permission " +
                  std::to_string( bit ) ) {}
    };

    PKICertificateSigner( PrivateKey const& issuerKey,
                          Certificate const& issuerCertificate,
                          Crypto::HashAlgorithm hash );
    ~PKICertificateSigner();

    // Must be called before the first certificate is issued.
    void SetNotAfterDuration( TimeDifference duration );

    // Sets the bits of the set, in ascending order; throws CannotGrantPermission at the first
    // the issuer certificate may not grant.
    void GrantBits( ASN1BitString& bits, PKIPermissions const& permissions ) const;

    Owned<Certificate*> IssueCertificate( std::string const& commonName,
                                          PublicKey const& subjectKey,
                                          PKIHasPermissions const& has,
                                          PKIGrantPermissions const& grant ) const;

private:
    Owned<PrivateKey*> m_issuerKey;
    Owned<Certificate*> m_issuerCertificate;
    Owned<CertificateSigner*> m_signer;
};

// The validity reach of the TLS root on each side of its signing: 20 years of 365.2425 days.
inline constexpr TimeDifference kTLS314RootExpiration( 631139040.0 );

// The self-signed root of the TLS PKI, "Korvel 314 TLS Root CA".
Owned<Certificate*> IssueRootTLS314Certificate( PrivateKey const& key,
                                                TimeDifference duration,
                                                Crypto::HashAlgorithm hash );

// Issues the system's TLS certificates under the TLS root.
class TLS314CertificateSigner {
public:
    TLS314CertificateSigner( PrivateKey const& issuerKey,
                             Certificate const& issuerCertificate,
                             Crypto::HashAlgorithm hash );
    ~TLS314CertificateSigner();

    // Certificates are valid from d before to d after their signing.
    void SetDuration( TimeDifference duration );

    Owned<Certificate*> IssueCertificate( CertificateSigningRequest const& request ) const;

private:
    Owned<PrivateKey*> m_issuerKey;
    Owned<Certificate*> m_issuerCertificate;
    Owned<CertificateSigner*> m_signer;
};

// A new TLS root for the root key and, under it, a certificate for the server's TLS key named
// after the host; returns the one-certificate chain (valid, not complete).
Owned<CertificateChain*> IssueTLS314CertificateInternal( PrivateKey const& rootKey,
                                                         PublicKey const& tlsKey );

// Whether the certificate carries the system's TLS flag as a bit string.
bool IsTLS314Certificate( Certificate const& certificate );
