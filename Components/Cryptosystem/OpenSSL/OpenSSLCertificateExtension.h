// OpenSSLCertificateExtension.h - certificate extensions over OpenSSL's X509_EXTENSION, owned or
// viewed inside a certificate.

#pragma once

#include <openssl/types.h>

// As x509.h declares it, without pulling that in.
typedef struct X509_extension_st X509_EXTENSION;

#include <string>

#include "Cryptosystem/CertificateExtension.h"
#include "Foundation/Exceptions.h"

// A certificate extension over an X509_EXTENSION; whether the object is owned is left to the
// subclasses. Not thread-safe: callers sharing one provide the locking.
class OpenSSLCertificateExtension : public CertificateExtension {
public:
    class InvalidExtensionName : public DetailedException {
    public:
        explicit InvalidExtensionName( std::string const& detail )
            : DetailedException( "InvalidExtensionName:  " + detail ) {}
    };

    class InvalidExtensionFound : public BasicException {};

    class NoExtensionFound : public BasicException {};

    class FailedToEncodeASN1Object : public BasicException {};

    virtual X509_EXTENSION* GetExtension() const = 0;

    // OpenSSL's numeric identifier of the extension's object; 0 when OpenSSL does not know it.
    int GetNID() const;

    Owned<CryptoLibraryString*> GetName() const override;
    void SetName( std::string const& name ) override;
    Range<std::uint8_t const*> GetEncodedValue() const override;
    void SetEncodedValue( Range<std::uint8_t const*> value ) override;
    void SetValue( ASN1Object const& object ) override;
    Owned<ASN1BitString*> DecodeAsBitString() const override;
    Owned<ASN1BasicConstraints*> DecodeAsBasicConstraints() const override;
    bool IsCritical() const override;
    void SetIsCritical( bool critical ) override;
    Owned<CryptoLibraryString*> MakeStringValue() const override;
};

// An extension that owns its X509_EXTENSION.
class OpenSSLCertificateExtensionOwned : public OpenSSLCertificateExtension {
public:
    // A new, non-critical extension with an empty value, named as SetName accepts.
    explicit OpenSSLCertificateExtensionOwned( std::string const& name );
    ~OpenSSLCertificateExtensionOwned() override;

    OpenSSLCertificateExtensionOwned( OpenSSLCertificateExtensionOwned const& ) = delete;
    OpenSSLCertificateExtensionOwned& operator=( OpenSSLCertificateExtensionOwned const& ) = delete;

    // Replaces the owned extension by a duplicate of the given one.
    void Copy( X509_EXTENSION* extension );

    X509_EXTENSION* GetExtension() const override { return m_extension; }

private:
    X509_EXTENSION* m_extension;
};

// A view of an extension that belongs to a certificate; it must not outlive that certificate.
class OpenSSLCertificateExtensionRef : public OpenSSLCertificateExtension {
public:
    explicit OpenSSLCertificateExtensionRef( X509_EXTENSION* extension )
        : m_extension( extension ) {}

    void Reset( X509_EXTENSION* extension ) { m_extension = extension; }

    X509_EXTENSION* GetExtension() const override { return m_extension; }

private:
    X509_EXTENSION* m_extension;
};
