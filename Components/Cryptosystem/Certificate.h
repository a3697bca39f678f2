// Certificate.h - X.509 certificates, collections and checked chains, and what a chain validator
// is shown.

#pragma once

#include <string>

#include "Foundation/Owned.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Cryptosystem.h"

class CertificateExtension;
class CertificateName;
class OctetSink;
class PublicKey;

// An immutable X.509 certificate: every field is derived once when the object is made.
class Certificate {
public:
    virtual ~Certificate() = default;

    virtual CertificateName const& GetSubject() const = 0;
    virtual CertificateName const& GetIssuer() const = 0;
    virtual AbsoluteTime GetNotAfterDate() const = 0;
    virtual AbsoluteTime GetNotBeforeDate() const = 0;
    // Upper-case hexadecimal, two digits per byte; valid while the certificate lives.
    virtual char const* GetSerialNumber() const = 0;
    // The SHA-1 of the DER form, 40 lower-case hexadecimal digits.
    virtual char const* GetFingerprint() const = 0;
    // Counted from 1: 3 for a v3 certificate.
    virtual unsigned GetVersion() const = 0;
    virtual PublicKey const& GetPublicKey() const = 0;
    virtual unsigned GetExtensionCount() const = 0;
    virtual CertificateExtension& GetExtension( unsigned index ) const = 0;
    // By short name, long name or registered dotted identifier.
    virtual CertificateExtension& GetExtension( std::string const& name ) const = 0;
    virtual bool HasExtension( std::string const& name ) const = 0;
    virtual void WritePEM( OctetSink& sink ) const = 0;
    virtual bool IsCA() const = 0;
    virtual bool IsSignedBy( PublicKey const& key ) const = 0;
    virtual Certificate* NewClone() const = 0;
};

// Certificates in the order they were read.
class CertificateCollection {
public:
    virtual ~CertificateCollection() = default;

    virtual unsigned GetCertificateCount() const = 0;
    virtual Certificate const& GetCertificate( unsigned index ) const = 0;
    virtual void WritePEM( OctetSink& sink ) const = 0;
    virtual CertificateCollection* NewClone() const = 0;
};

// Certificates leaf first, each issued by the next; complete when the last is a self-signed root.
class CertificateChain {
public:
    virtual ~CertificateChain() = default;

    virtual unsigned GetCertificateCount() const = 0;
    virtual Certificate const& GetCertificate( unsigned index ) const = 0;
    virtual bool IsComplete() const = 0;
    virtual void WritePEM( OctetSink& sink ) const = 0;
    virtual CertificateChain* NewClone() const = 0;
};

// What a certificate validator is shown while a peer's chain is verified.
class CertificateChainValidationContext {
public:
    virtual ~CertificateChainValidationContext() = default;

    virtual CertificateChain const& GetChain() const = 0;
    virtual unsigned GetErrorDepth() const = 0;
    // The system's certificate error number (see OpenSSLCertificateChainValidationContext).
    virtual int GetErrorCode() const = 0;
    virtual Owned<CryptoLibraryString*> GetErrorDescription() const = 0;
};
