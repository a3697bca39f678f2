// OpenSSLCertificateSigning.cpp - signing requests, the certificate signer and the extension
// builder over OpenSSL.

#include "Cryptosystem/OpenSSL/OpenSSLCertificateSigning.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Cryptosystem/OpenSSL/OpenSSLASN1BasicConstraints.h"
#include "Cryptosystem/OpenSSL/OpenSSLASN1BitString.h"
#include "Cryptosystem/OpenSSL/OpenSSLBIO.h"
#include "Cryptosystem/OpenSSL/OpenSSLDigest.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Foundation/NumericConversion.h"
#include "Runtime/Cryptosystem.h"

void OpenSSLExtensionBuilder::Reset() {
    m_values.clear();
    m_names.clear();
    m_critical.clear();
    extendedKeyUsage = ExtendedKeyUsage();
}

void OpenSSLExtensionBuilder::InsistUniqueName( std::string const& name ) const {
    if ( std::find( m_names.begin(), m_names.end(), name ) != m_names.end() ) {
        throw DuplicateExtensionName( name );
    }
}

ASN1BitString& OpenSSLExtensionBuilder::NewBitString( std::string const& name, bool critical ) {
    InsistUniqueName( name );
    auto* bits = new OpenSSLASN1BitString();
    m_values.PushBack( bits );
    m_names.push_back( name );
    m_critical.push_back( critical );
    return *bits;
}

void OpenSSLExtensionBuilder::NewBasicConstraints( bool isCA, Potential<unsigned> pathLength ) {
    std::string const name = "basicConstraints";
    InsistUniqueName( name );
    Owned<OpenSSLASN1BasicConstraints*> constraints( new OpenSSLASN1BasicConstraints() );
    constraints->SetIsCA( isCA );
    constraints->SetPathLength( pathLength );
    m_values.PushBack( constraints.Release() );
    m_names.push_back( name );
    m_critical.push_back( true );
}

Owned<OpenSSLCertificateExtensionOwned*> OpenSSLExtensionBuilder::BuildExtension(
    unsigned index ) const {
    if ( index >= m_values.size() || index >= m_names.size() || index >= m_critical.size() ) {
        throw InvalidIndex();
    }
    Owned<OpenSSLCertificateExtensionOwned*> extension(
        new OpenSSLCertificateExtensionOwned( m_names[index] ) );
    extension->SetIsCritical( m_critical[index] );
    extension->SetValue( m_values[index] );
    return extension;
}

void KorvelOID::Register( Cryptosystem const& cryptosystem ) {
    cryptosystem.RegisterOID( kPermissionGrant, "KorvelPermissionGrant",
                              "Korvel Protocol 315 Permission Grant" );
    cryptosystem.RegisterOID( kPermissionHas, "KorvelPermissionHas",
                              "Korvel Protocol 315 Permission Has" );
    cryptosystem.RegisterOID( kTLS314Flag, "KorvelTLS314Flag", "Korvel Protocol 314 TLS Flag" );
}

namespace {

OpenSSLKey const& AsOpenSSLKey( PublicKey const& key ) {
    auto const* openSSLKey = dynamic_cast<OpenSSLKey const*>( &key );
    if ( openSSLKey == nullptr ) {
        throw OpenSSLCertificateSigningRequest::InvalidPublicKey();
    }
    return *openSSLKey;
}

}  // namespace

OpenSSLCertificateSigningRequest::OpenSSLCertificateSigningRequest( PublicKey const& key )
    : m_publicKey( key.NewClone() ), m_request( X509_REQ_new() ), m_subject( nullptr ) {
    if ( m_request.Get() == nullptr ) {
        throw OpenSSLError();
    }
    m_subject.Reset( X509_REQ_get_subject_name( m_request.Get() ) );
    OpenSSLKey const& openSSLKey = AsOpenSSLKey( *m_publicKey );
    if ( !openSSLKey.HasKey() ||
         X509_REQ_set_pubkey( m_request.Get(), openSSLKey.GetKey() ) != 1 ) {
        throw OpenSSLError( "Failed to set public key of request" );
    }
}

OpenSSLCertificateSigningRequest::OpenSSLCertificateSigningRequest( OctetSource& source )
    : m_subject( nullptr ) {
    auto bio = NewBIO( BIO_s_mem() );
    WriteToBIO( source, bio.Get() );
    m_request.Reset( PEM_read_bio_X509_REQ( bio.Get(), nullptr, nullptr, nullptr ) );
    if ( m_request.Get() == nullptr ) {
        throw NoCSRFound();
    }
    m_subject.Reset( X509_REQ_get_subject_name( m_request.Get() ) );
    EVP_PKEY* key = X509_REQ_get0_pubkey( m_request.Get() );
    if ( key == nullptr ) {
        ERR_clear_error();
        throw NoPublicKeyFound();
    }
    if ( X509_REQ_verify( m_request.Get(), key ) != 1 ) {
        throw FailedToVerifyCertRequestSignature();
    }
    m_publicKey.Reset( new OpenSSLPublicKey( *key ) );
}

OpenSSLCertificateSigningRequest::~OpenSSLCertificateSigningRequest() = default;

void OpenSSLCertificateSigningRequest::Sign( PrivateKey const& key, Crypto::HashAlgorithm hash ) {
    auto const* openSSLKey = dynamic_cast<OpenSSLKey const*>( &key );
    if ( openSSLKey == nullptr || !openSSLKey->HasKey() ) {
        throw InvalidPublicKey();
    }
    if ( X509_REQ_sign( m_request.Get(), openSSLKey->GetKey(), GetDigest( hash ) ) <= 0 ) {
        throw FailedToSignCertRequest();
    }
}

void OpenSSLCertificateSigningRequest::WritePEM( OctetSink& sink ) const {
    auto bio = NewBIO( BIO_s_mem() );
    if ( PEM_write_bio_X509_REQ( bio.Get(), m_request.Get() ) != 1 ) {
        ERR_clear_error();
        return;
    }
    WriteBIO( bio.Get(), sink );
}

PublicKey const& OpenSSLCertificateSigningRequest::GetPublicKey() const {
    return *m_publicKey;
}

void OpenSSLCertificateSigningRequest::SetSubject( CertificateName const& name ) {
    OpenSSLX509NameOwned copy;
    copy.Copy( name );
    if ( X509_REQ_set_subject_name( m_request.Get(), copy.GetName() ) != 1 ) {
        throw OpenSSLError( "Failed to set new subject" );
    }
    m_subject.Reset( X509_REQ_get_subject_name( m_request.Get() ) );
}

void OpenSSLCertificateSigningRequest::AddDNSName( std::string const& name ) {
    if ( name.empty() ) {
        throw OpenSSLError( "Invalid empty dnsValue" );
    }
    auto value = NewASN1_IA5String();
    if ( ASN1_STRING_set( value.Get(), name.data(), Narrow<int>( name.size() ) ) != 1 ) {
        throw OpenSSLError( "Error setting ASN1_STRING for dnsValue" );
    }
    auto generalName = NewGeneralName();
    GENERAL_NAME_set0_value( generalName.Get(), GEN_DNS, value.Release() );
    if ( m_dnsNames.Get() == nullptr ) {
        m_dnsNames = NewGeneralNames();
    }
    if ( sk_GENERAL_NAME_push( m_dnsNames.Get(), generalName.Get() ) <= 0 ) {
        throw OpenSSLError( "Failed to add dnsValue" );
    }
    generalName.Release();
}

OwnedGeneralNames OpenSSLCertificateSigningRequest::GetSubjectAltNames() const {
    auto copy = NewGeneralNames();
    int count = m_dnsNames.Get() == nullptr ? 0 : sk_GENERAL_NAME_num( m_dnsNames.Get() );
    for ( int i = 0; i < count; ++i ) {
        GENERAL_NAME* name = GENERAL_NAME_dup( sk_GENERAL_NAME_value( m_dnsNames.Get(), i ) );
        if ( name == nullptr || sk_GENERAL_NAME_push( copy.Get(), name ) <= 0 ) {
            GENERAL_NAME_free( name );
            throw OpenSSLError( "Failed to copy dnsValue" );
        }
    }
    return copy;
}

CertificateSigningRequest* OpenSSLCertificateSigningRequest::NewClone() const {
    Owned<OpenSSLCertificateSigningRequest*> clone(
        new OpenSSLCertificateSigningRequest( *m_publicKey ) );
    clone->SetSubject( m_subject );
    return clone.Release();
}

OpenSSLCertificateSigner::OpenSSLCertificateSigner( OpenSSLKey const& privateKey,
                                                    Crypto::HashAlgorithm hash )
    : m_privateKey( privateKey.CloneKey().release() ), m_hash( hash ) {}

OpenSSLCertificateSigner::~OpenSSLCertificateSigner() = default;

OpenSSLX509Name const& OpenSSLCertificateSigner::GetIssuerName() const {
    if ( m_issuerCertificate.Get() != nullptr ) {
        return static_cast<OpenSSLX509Name const&>( m_issuerCertificate->GetSubject() );
    }
    return m_issuerName;
}

void OpenSSLCertificateSigner::SetIssuer( CertificateName const& name ) {
    OpenSSLX509NameOwned copy;
    copy.Copy( name );
    m_issuerCertificate.Reset();
    m_issuerName.Copy( copy.GetName() );
}

void OpenSSLCertificateSigner::SetIssuer( Certificate const& issuer ) {
    Owned<Certificate*> clone( issuer.NewClone() );
    auto* certificate = dynamic_cast<OpenSSLCertificate*>( clone.Get() );
    if ( certificate == nullptr ) {
        throw InvalidIssuerCert();
    }
    if ( X509_check_private_key( certificate->GetX509(), m_privateKey->GetKey() ) != 1 ) {
        throw MismatchingPrivateKey( OpenSSLErrors::GetErrorString() );
    }
    clone.Release();
    m_issuerCertificate.Reset( certificate );
}

CertificateSigner* OpenSSLCertificateSigner::NewClone() const {
    Owned<OpenSSLCertificateSigner*> clone( new OpenSSLCertificateSigner( *m_privateKey, m_hash ) );
    clone->m_issuerName.Copy( m_issuerName.GetName() );
    if ( m_issuerCertificate.Get() != nullptr ) {
        clone->m_issuerCertificate = m_issuerCertificate->CloneCert();
    }
    clone->m_notAfter = m_notAfter;
    clone->m_notBefore = m_notBefore;
    return clone.Release();
}

ExtensionBuilder* OpenSSLCertificateSigner::NewExtensionBuilder() const {
    return new OpenSSLExtensionBuilder();
}

Owned<Certificate*> OpenSSLCertificateSigner::Sign(
    CertificateSigningRequest const& request ) const {
    return SignWith( request, nullptr );
}

Owned<Certificate*> OpenSSLCertificateSigner::Sign( CertificateSigningRequest const& request,
                                                    ExtensionBuilder const& builder ) const {
    return SignWith( request, &builder );
}

namespace {

// Whole seconds toward zero, saturating at the limits of a 64-bit signed integer.
long SecondsOf( TimeDifference duration ) {
    double seconds = duration.Seconds();
    if ( std::isnan( seconds ) ) {
        throw ConversionLostNaN<long, double>( seconds );
    }
    if ( seconds >= 9223372036854775807.0 ) {
        return std::numeric_limits<long>::max();
    }
    if ( seconds <= -9223372036854775808.0 ) {
        return std::numeric_limits<long>::min();
    }
    return static_cast<long>( seconds );
}

// Makes an extension from OpenSSL's configuration text and appends it.
void AddConfiguredExtension( X509* certificate, X509* issuer, int nid, char const* text ) {
    X509V3_CTX context;
    X509V3_set_ctx( &context, issuer != nullptr ? issuer : certificate, certificate, nullptr,
                    nullptr, 0 );
    X509_EXTENSION* extension = X509V3_EXT_conf_nid( nullptr, &context, nid, text );
    if ( extension == nullptr ) {
        throw OpenSSLError( "Error creating extension" );
    }
    Owned<X509_EXTENSION*, DisposeByX509_EXTENSION_free> owner( extension );
    if ( X509_add_ext( certificate, extension, -1 ) != 1 ) {
        throw OpenSSLError( "Error setting extension" );
    }
}

// A random positive serial number of the given size whose DER form needs no sign byte.
Owned<ASN1_INTEGER*, DisposeByASN1_INTEGER_free> NewSerialNumber( unsigned bytes ) {
    auto number = GenerateRandomBignum( bytes );
    if ( BN_is_bit_set( number.Get(), static_cast<int>( bytes * 8 - 1 ) ) &&
         BN_clear_bit( number.Get(), static_cast<int>( bytes * 8 - 1 ) ) != 1 ) {
        throw OpenSSLError();
    }
    if ( BN_is_zero( number.Get() ) && BN_one( number.Get() ) != 1 ) {
        throw OpenSSLError();
    }
    return NewASN1Integer( *number );
}

}  // namespace

Owned<Certificate*> OpenSSLCertificateSigner::SignWith( CertificateSigningRequest const& request,
                                                        ExtensionBuilder const* builder ) const {
    auto const& csr = dynamic_cast<OpenSSLCertificateSigningRequest const&>( request );
    OwnedX509 x509( X509_new() );
    if ( x509.Get() == nullptr ) {
        throw OpenSSLError();
    }
    X509* certificate = x509.Get();
    if ( GetIssuerName().GetNumEntries() == 0 ) {
        throw MissingRequiredInfo( "issuer" );
    }
    if ( csr.GetSubject().GetNumEntries() == 0 ) {
        throw MissingRequiredInfo( "subject" );
    }
    if ( m_notAfter.Seconds() == 0 ) {
        throw MissingRequiredInfo( "notAfter duration" );
    }
    auto const* subjectKey = dynamic_cast<OpenSSLKey const*>( &csr.GetPublicKey() );
    if ( subjectKey == nullptr ) {
        throw InvalidPublicKey();
    }
    if ( !subjectKey->HasKey() ) {
        throw MissingRequiredInfo( "public key" );
    }
    if ( X509_set_pubkey( certificate, subjectKey->GetKey() ) != 1 ) {
        throw OpenSSLError( "Failed to set public key" );
    }
    auto serial = NewSerialNumber( kSerialNumberBytes );
    if ( X509_set_serialNumber( certificate, serial.Get() ) != 1 ) {
        throw OpenSSLError( "Failed to set serial number" );
    }
    if ( X509_set_version( certificate, 2 ) != 1 ) {
        throw OpenSSLError( "Could not set certificate to v3" );
    }
    if ( X509_gmtime_adj( X509_getm_notBefore( certificate ), SecondsOf( m_notBefore ) ) ==
             nullptr ||
         X509_gmtime_adj( X509_getm_notAfter( certificate ), SecondsOf( m_notAfter ) ) ==
             nullptr ) {
        throw OpenSSLError( "Failed to set validity" );
    }
    if ( X509_set_issuer_name( certificate, GetIssuerName().GetName() ) != 1 ) {
        throw OpenSSLError( "Failed to set issuer name" );
    }
    OpenSSLX509NameOwned subject;
    subject.Copy( csr.GetSubject() );
    if ( X509_set_subject_name( certificate, subject.GetName() ) != 1 ) {
        throw OpenSSLError( "Failed to set subject name" );
    }

    X509* issuer = m_issuerCertificate.Get() == nullptr ? nullptr : m_issuerCertificate->GetX509();
    if ( builder != nullptr ) {
        auto const* extensions = dynamic_cast<OpenSSLExtensionBuilder const*>( builder );
        if ( extensions == nullptr ) {
            throw InvalidExtensionBuilder();
        }
        for ( unsigned i = 0; i < extensions->GetExtensionCount(); ++i ) {
            Owned<OpenSSLCertificateExtensionOwned*> extension = extensions->BuildExtension( i );
            int nid = extension->GetNID();
            if ( nid == NID_subject_key_identifier || nid == NID_authority_key_identifier ||
                 nid == NID_ext_key_usage ) {
                throw InvalidExtension( "Not allowed to manually specify extension '" +
                                        extension->GetName()->GetString() + "'" );
            }
            if ( X509_add_ext( certificate, extension->GetExtension(), -1 ) != 1 ) {
                throw OpenSSLError( "Failed to add extension: " +
                                    extension->GetName()->GetString() );
            }
        }
        std::string usage;
        if ( extensions->extendedKeyUsage.clientAuth ) {
            usage = "clientAuth";
        }
        if ( extensions->extendedKeyUsage.serverAuth ) {
            usage += usage.empty() ? "serverAuth" : ",serverAuth";
        }
        if ( !usage.empty() ) {
            AddConfiguredExtension( certificate, issuer, NID_ext_key_usage, usage.c_str() );
        }
    }
    AddConfiguredExtension( certificate, issuer, NID_subject_key_identifier, "hash" );
    if ( csr.HasSubjectAltNames() ) {
        auto names = csr.GetSubjectAltNames();
        if ( X509_add1_ext_i2d( certificate, NID_subject_alt_name, names.Get(), 0,
                                X509V3_ADD_DEFAULT ) != 1 ) {
            throw OpenSSLError( "Unable to add subjectAltName extension" );
        }
    }
    if ( issuer != nullptr ) {
        AddConfiguredExtension( certificate, issuer, NID_authority_key_identifier, "keyid,issuer" );
    }
    if ( X509_sign( certificate, m_privateKey->GetKey(), GetDigest( m_hash ) ) <= 0 ) {
        throw FailedToSignCert();
    }
    return Owned<Certificate*>( new OpenSSLCertificate( *certificate ) );
}
