// OpenSSLCertificateSigning.h - signing requests, the certificate signer and the extension
// builder over OpenSSL.

#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "Cryptosystem/ASN1Object.h"
#include "Cryptosystem/CertificateSigning.h"
#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateExtension.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLX509Name.h"
#include "Foundation/Exceptions.h"
#include "Foundation/OwnedVector.h"

class OctetSource;
class OpenSSLKey;

// Collects the extensions of one signing; the three lists always have the same length.
class OpenSSLExtensionBuilder : public ExtensionBuilder {
public:
    class DuplicateExtensionName : public DetailedException {
    public:
        explicit DuplicateExtensionName( std::string const& name )
            : DetailedException( "DuplicateExtensionName:  " + name ) {}
    };

    class InvalidIndex : public DetailedException {
    public:
        InvalidIndex() : DetailedException( "InvalidIndex: " ) {}
    };

    void Reset() override;
    ASN1BitString& NewBitString( std::string const& name, bool critical ) override;
    void NewBasicConstraints( bool isCA, Potential<unsigned> pathLength ) override;

    unsigned GetExtensionCount() const { return static_cast<unsigned>( m_values.size() ); }

    // A new extension from entry index; the name must be known to OpenSSL.
    Owned<OpenSSLCertificateExtensionOwned*> BuildExtension( unsigned index ) const;
    void InsistUniqueName( std::string const& name ) const;

    ExtendedKeyUsage extendedKeyUsage;

private:
    OwnedVector<ASN1Object> m_values;
    std::vector<std::string> m_names;
    std::vector<bool> m_critical;
};

// A certificate signing request over an X509_REQ, with DNS names kept beside it.
class OpenSSLCertificateSigningRequest : public CertificateSigningRequest {
public:
    class NoCSRFound : public OpenSSLError {
    public:
        NoCSRFound() : OpenSSLError() {}
    };

    class NoPublicKeyFound : public BasicException {};

    class FailedToVerifyCertRequestSignature : public OpenSSLError {
    public:
        FailedToVerifyCertRequestSignature() : OpenSSLError() {}
    };

    class FailedToSignCertRequest : public OpenSSLError {
    public:
        FailedToSignCertRequest() : OpenSSLError() {}
    };

    class InvalidPublicKey : public BasicException {};

    // An empty request for a copy of the key, which must be an OpenSSL key.
    explicit OpenSSLCertificateSigningRequest( PublicKey const& key );
    // The first PEM request of the source; its self-signature must verify.
    explicit OpenSSLCertificateSigningRequest( OctetSource& source );
    ~OpenSSLCertificateSigningRequest() override;

    OpenSSLCertificateSigningRequest( OpenSSLCertificateSigningRequest const& ) = delete;
    OpenSSLCertificateSigningRequest& operator=( OpenSSLCertificateSigningRequest const& ) = delete;

    void Sign( PrivateKey const& key, Crypto::HashAlgorithm hash ) override;
    void WritePEM( OctetSink& sink ) const override;
    PublicKey const& GetPublicKey() const override;

    CertificateName const& GetSubject() const override { return m_subject; }

    void SetSubject( CertificateName const& name ) override;
    void AddDNSName( std::string const& name ) override;
    CertificateSigningRequest* NewClone() const override;

    bool HasSubjectAltNames() const { return m_dnsNames.Get() != nullptr; }

    // Duplicates of the DNS names in order; an empty stack when there are none.
    OwnedGeneralNames GetSubjectAltNames() const;

    X509_req_st* GetRequest() const { return m_request.Get(); }

private:
    Owned<PublicKey*> m_publicKey;
    Owned<X509_req_st*, DisposeByX509_REQ_free> m_request;
    OpenSSLX509NameRef m_subject;
    OwnedGeneralNames m_dnsNames;
};

// Issues X.509 v3 certificates signed with one private key under one issuer. Signing does not
// change the signer; every certificate gets a fresh random serial number.
class OpenSSLCertificateSigner : public CertificateSigner {
public:
    class MissingRequiredInfo : public DetailedException {
    public:
        explicit MissingRequiredInfo( std::string const& what )
            : DetailedException( "MissingRequiredInfo: Missing required information " + what ) {}
    };

    class InvalidPublicKey : public BasicException {};

    class InvalidIssuerCert : public BasicException {};

    class MismatchingPrivateKey : public DetailedException {
    public:
        explicit MismatchingPrivateKey( std::string const& errors )
            : DetailedException(
                  "MismatchingPrivateKey: Issuer certificate does not match private key " +
                  errors ) {}
    };

    class InvalidExtensionBuilder : public BasicException {};

    class InvalidExtension : public DetailedException {
    public:
        explicit InvalidExtension( std::string const& detail )
            : DetailedException( "InvalidExtension:  " + detail ) {}
    };

    class FailedToSignCert : public OpenSSLError {
    public:
        FailedToSignCert() : OpenSSLError() {}
    };

    // The number of random bytes of a serial number: RFC 5280 allows at most 20 octets, and the
    // top bit is cleared so the DER integer needs no sign byte.
    static constexpr unsigned kSerialNumberBytes = 20;

    OpenSSLCertificateSigner( OpenSSLKey const& privateKey, Crypto::HashAlgorithm hash );
    ~OpenSSLCertificateSigner() override;

    Owned<Certificate*> Sign( CertificateSigningRequest const& request ) const override;
    Owned<Certificate*> Sign( CertificateSigningRequest const& request,
                              ExtensionBuilder const& builder ) const override;
    void SetIssuer( CertificateName const& name ) override;
    void SetIssuer( Certificate const& issuer ) override;

    TimeDifference GetNotAfterDuration() const override { return m_notAfter; }

    void SetNotAfterDuration( TimeDifference duration ) override { m_notAfter = duration; }

    TimeDifference GetNotBeforeDuration() const override { return m_notBefore; }

    void SetNotBeforeDuration( TimeDifference duration ) override { m_notBefore = duration; }

    CertificateSigner* NewClone() const override;
    ExtensionBuilder* NewExtensionBuilder() const override;

    // The issuer certificate's subject when there is one, else the issuer name.
    OpenSSLX509Name const& GetIssuerName() const;

private:
    Owned<Certificate*> SignWith( CertificateSigningRequest const& request,
                                  ExtensionBuilder const* builder ) const;

    Owned<OpenSSLKey*> m_privateKey;
    Crypto::HashAlgorithm m_hash;
    OpenSSLX509NameOwned m_issuerName;
    Owned<OpenSSLCertificate*> m_issuerCertificate;
    TimeDifference m_notAfter;
    TimeDifference m_notBefore;
};
