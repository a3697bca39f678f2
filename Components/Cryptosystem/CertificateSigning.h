// CertificateSigning.h - certificate signing requests, the certificate signer, the extension
// builder that callers fill, and the system's own object identifiers.

#pragma once

#include <string>

#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/TimeDifference.h"

class ASN1BitString;
class Certificate;
class CertificateName;
class OctetSink;
class PrivateKey;
class PublicKey;

// A subject name and public key with optional DNS names, self-signed on request.
class CertificateSigningRequest {
public:
    virtual ~CertificateSigningRequest() = default;

    virtual void Sign( PrivateKey const& key, Crypto::HashAlgorithm hash ) = 0;
    virtual void WritePEM( OctetSink& sink ) const = 0;
    virtual PublicKey const& GetPublicKey() const = 0;
    virtual CertificateName const& GetSubject() const = 0;
    virtual void SetSubject( CertificateName const& name ) = 0;
    // Kept beside the request for this system's signer: not part of its PEM form or signature.
    virtual void AddDNSName( std::string const& name ) = 0;
    // A request for the same key and subject, without DNS names or signature.
    virtual CertificateSigningRequest* NewClone() const = 0;
};

// Extensions a caller adds to a certificate being signed.
class ExtensionBuilder {
public:
    virtual ~ExtensionBuilder() = default;

    virtual void Reset() = 0;
    // A new empty bit string, owned by the builder, for the caller to fill before signing.
    virtual ASN1BitString& NewBitString( std::string const& name, bool critical ) = 0;
    // Always critical.
    virtual void NewBasicConstraints( bool isCA, Potential<unsigned> pathLength ) = 0;
};

// Turns signing requests into X.509 v3 certificates under one private key and issuer.
class CertificateSigner {
public:
    virtual ~CertificateSigner() = default;

    virtual Owned<Certificate*> Sign( CertificateSigningRequest const& request ) const = 0;
    virtual Owned<Certificate*> Sign( CertificateSigningRequest const& request,
                                      ExtensionBuilder const& builder ) const = 0;
    virtual void SetIssuer( CertificateName const& name ) = 0;
    virtual void SetIssuer( Certificate const& issuer ) = 0;
    // Both durations are offsets from the moment of signing.
    virtual TimeDifference GetNotAfterDuration() const = 0;
    virtual void SetNotAfterDuration( TimeDifference duration ) = 0;
    virtual TimeDifference GetNotBeforeDuration() const = 0;
    virtual void SetNotBeforeDuration( TimeDifference duration ) = 0;
    virtual CertificateSigner* NewClone() const = 0;
    virtual ExtensionBuilder* NewExtensionBuilder() const = 0;
};

// The extended key usage a signed certificate gets.
struct ExtendedKeyUsage {
    bool clientAuth = false;
    bool serverAuth = false;

    ExtendedKeyUsage& WithClientAuth() {
        clientAuth = true;
        return *this;
    }

    ExtendedKeyUsage& WithServerAuth() {
        serverAuth = true;
        return *this;
    }
};

// The system's own object identifiers, under its private enterprise arc.
struct KorvelOID {
    static constexpr char const* kPermissionGrant = "1.3.6.1.4.1.58213.1.315.1";
    static constexpr char const* kPermissionHas = "1.3.6.1.4.1.58213.1.315.2";
    static constexpr char const* kTLS314Flag = "1.3.6.1.4.1.58213.1.314.1";

    // Registers the three with the cryptosystem, so that their dotted forms and names resolve;
    // once at start-up.
    static void Register( Cryptosystem const& cryptosystem );
};
