// OpenSSLCertificate.h - certificates, collections, chains and the chain verification view over
// OpenSSL, with the OpenSSL certificate-object helpers.

#pragma once

#include <openssl/types.h>

#include <mutex>
#include <string>

#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateExtension.h"
#include "Cryptosystem/OpenSSL/OpenSSLX509Name.h"
#include "Foundation/Exceptions.h"
#include "Foundation/OwnedVector.h"
#include "Foundation/Range.h"

class OctetSource;
struct stack_st_X509;

// An immutable certificate holding a reference to its X509, which nobody may change while the
// certificate lives (clones and the objects it was made from share it). Its fields, names and
// extension views are derived when it is made and live as long as it does; the public key
// object is made on first use. Safe to read from several threads.
class OpenSSLCertificate : public Certificate {
public:
    class NoCertificateFound : public BasicException {};

    class NoPublicKeyFoundInCertificate : public BasicException {};

    class NoSuchExtensionFound : public BasicException {};

    // Reads the first certificate, PEM or DER; bytes after it are ignored.
    explicit OpenSSLCertificate( OctetSource& source );
    // Keeps its own reference; the caller keeps its own. Nobody changes an X509 that a
    // certificate holds.
    explicit OpenSSLCertificate( X509& x509 );
    explicit OpenSSLCertificate( X509* x509 );
    ~OpenSSLCertificate() override;

    OpenSSLCertificate( OpenSSLCertificate const& ) = delete;
    OpenSSLCertificate& operator=( OpenSSLCertificate const& ) = delete;

    CertificateName const& GetSubject() const override { return m_subject; }

    CertificateName const& GetIssuer() const override { return m_issuer; }

    AbsoluteTime GetNotAfterDate() const override { return m_notAfter; }

    AbsoluteTime GetNotBeforeDate() const override { return m_notBefore; }

    char const* GetSerialNumber() const override { return m_serialNumber.c_str(); }

    char const* GetFingerprint() const override { return m_fingerprint.c_str(); }

    unsigned GetVersion() const override { return m_version; }

    PublicKey const& GetPublicKey() const override;
    unsigned GetExtensionCount() const override;
    CertificateExtension& GetExtension( unsigned index ) const override;
    CertificateExtension& GetExtension( std::string const& name ) const override;
    bool HasExtension( std::string const& name ) const override;
    void WritePEM( OctetSink& sink ) const override;
    bool IsCA() const override;
    bool IsSignedBy( PublicKey const& key ) const override;
    Certificate* NewClone() const override;

    bool IsSignedBy( EVP_PKEY& key ) const;
    Owned<OpenSSLCertificate*> CloneCert() const;
    // The index of the first extension of that name, negative when absent.
    int GetExtensionIndex( std::string const& name ) const;

    X509* GetX509() const { return m_x509; }

private:
    void DeriveFields();

    X509* m_x509;
    OpenSSLX509NameRef m_subject;
    OpenSSLX509NameRef m_issuer;
    OwnedVector<OpenSSLCertificateExtensionRef> m_extensions;
    AbsoluteTime m_notAfter;
    AbsoluteTime m_notBefore;
    std::string m_serialNumber;
    std::string m_fingerprint;
    unsigned m_version = 0;
    mutable std::once_flag m_publicKeyMade;
    mutable Owned<PublicKey*> m_publicKey;
};

// Certificates in input order. Reading accepts PEM only: any number of certificates followed
// by text that holds no further PEM block.
class OpenSSLCertificateCollection : public CertificateCollection {
public:
    class InvalidIndex : public BasicException {};

    explicit OpenSSLCertificateCollection( OctetSource& source );
    // Clones every certificate.
    explicit OpenSSLCertificateCollection( OwnedVector<OpenSSLCertificate> const& certificates );
    // One certificate per element, in stack order; a null element raises NoCertificateFound.
    explicit OpenSSLCertificateCollection( stack_st_X509* stack );
    OpenSSLCertificateCollection( OpenSSLCertificateCollection&& ) = default;

    unsigned GetCertificateCount() const override;
    Certificate const& GetCertificate( unsigned index ) const override;
    void WritePEM( OctetSink& sink ) const override;
    CertificateCollection* NewClone() const override;

    OpenSSLCertificate const& GetRealCertificate( unsigned index ) const;

    OwnedVector<OpenSSLCertificate> const& GetCertificates() const { return m_certificates; }

private:
    OwnedVector<OpenSSLCertificate> m_certificates;
};

// A collection checked to be a chain, leaf first; whether it ends in a self-signed root is
// decided once, when it is made.
class OpenSSLCertificateChain : public CertificateChain {
public:
    class InvalidCertificateChain : public DetailedException {
    public:
        explicit InvalidCertificateChain( std::string const& detail )
            : DetailedException( "InvalidCertificateChain:  " + detail ) {}
    };

    explicit OpenSSLCertificateChain( OctetSource& source );
    explicit OpenSSLCertificateChain( stack_st_X509* stack );
    explicit OpenSSLCertificateChain( OpenSSLCertificateCollection collection );

    unsigned GetCertificateCount() const override;
    Certificate const& GetCertificate( unsigned index ) const override;

    bool IsComplete() const override { return m_complete; }

    void WritePEM( OctetSink& sink ) const override;
    CertificateChain* NewClone() const override;

    OpenSSLCertificate const& GetRealCertificate( unsigned index ) const;

private:
    OpenSSLCertificateCollection m_collection;
    bool m_complete;
};

// OpenSSL's chain verification as a validator sees it. The system's error numbers follow the
// system's own table, whatever OpenSSL numbers its conditions (see GetErrorCode).
class OpenSSLCertificateChainValidationContext : public CertificateChainValidationContext {
public:
    explicit OpenSSLCertificateChainValidationContext( X509_STORE_CTX* context );

    CertificateChain const& GetChain() const override { return m_chain; }

    unsigned GetErrorDepth() const override { return m_errorDepth; }

    // 0 for success, 1 for a condition the system does not know, otherwise the system number of
    // the OpenSSL condition of that name. The numbers stem from an older OpenSSL numbering and
    // differ from OpenSSL 3's in places; validators compare against these, and in particular
    // 20 is a self-signed certificate in the chain, 21 an issuer not found locally and 22 a leaf
    // signature that cannot be verified (OpenSSL calls these 19, 20 and 21).
    int GetErrorCode() const override { return m_errorCode; }

    Owned<CryptoLibraryString*> GetErrorDescription() const override;

    // The system number of an OpenSSL verification code.
    static int SystemErrorCode( int openSSLCode );

private:
    OpenSSLCertificateChain m_chain;
    unsigned m_errorDepth;
    int m_libraryErrorCode;
    int m_errorCode;
};

// Decides about a peer's certificate during an OpenSSL TLS handshake. Install puts the object
// into the context's extra data and registers a trampoline that calls IsCertValid; nothing
// thrown crosses into OpenSSL: it becomes a rejection and an error on OpenSSL's queue.
class OpenSSLVerifyCertCallback {
public:
    // The SSL_CTX extra-data index of the installed object, reserved at program start.
    static int const kInstanceIndex;

    virtual ~OpenSSLVerifyCertCallback() = default;

    virtual bool IsCertValid( bool preverified, X509_STORE_CTX* context ) = 0;

    // The object must outlive the context.
    void Install( SSL_CTX* context, int mode );

    // What OpenSSL calls: 1 to accept, 0 to reject.
    static int Trampoline( int preverified, X509_STORE_CTX* context );
};

// Copies of certificates collected into an OpenSSL stack, turned into a chain or a collection.
class OpenSSLCertificateStackBuilder {
public:
    OpenSSLCertificateStackBuilder();

    // The certificate must be an OpenSSLCertificate (std::bad_cast otherwise).
    OpenSSLCertificateStackBuilder& PushBack( Certificate const& certificate );
    OpenSSLCertificateStackBuilder& PushBack( CertificateChain const& chain );
    Owned<OpenSSLCertificateChain*> BuildChain() const;
    Owned<OpenSSLCertificateCollection*> BuildCollection() const;

    stack_st_X509* GetStack() const { return m_stack.Get(); }

private:
    Owned<stack_st_X509*, DisposeX509Stack> m_stack;
};

using OwnedX509 = Owned<X509*, DisposeByX509_free>;

OwnedX509 DuplicateX509( X509& x509 );
// NoCertificateFound when nothing decodes.
OwnedX509 ReadX509FromDER( Range<std::uint8_t const*> der );
Owned<stack_st_X509*, DisposeX509Stack> NewX509Stack();
// The stack takes the object and the owner is emptied; on failure the owner keeps it.
void PushX509( stack_st_X509* stack, OwnedX509& x509 );
Owned<X509_STORE*, DisposeX509_STORE> NewX509Store();
Owned<X509_STORE_CTX*, DisposeX509_STORE_CTX> NewX509StoreContext();
