// OpenSSLCRL.cpp - revocation lists over OpenSSL: reading, checking, building and distribution
// points.

#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLBIO.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLDigest.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/PEM.h"
#include "Foundation/StringSink.h"

namespace {

OwnedX509CRL DuplicateCRL( X509_CRL& crl ) {
    X509_CRL* copy = X509_CRL_dup( &crl );
    if ( copy == nullptr ) {
        throw OpenSSLError( "Failed to duplicate CRL" );
    }
    return OwnedX509CRL( copy );
}

OwnedX509CRL ReadCRL( OctetSource& source ) {
    StringSink sink;
    source.Pipe( sink );
    std::string const& bytes = sink.GetString();
    X509_CRL* crl = nullptr;
    if ( ContainsPEMHeader( bytes ) ) {
        auto bio = NewBIORef( AsOctets( bytes ) );
        crl = PEM_read_bio_X509_CRL( bio.Get(), nullptr, nullptr, nullptr );
    } else {
        unsigned char const* cursor = reinterpret_cast<unsigned char const*>( bytes.data() );
        crl = d2i_X509_CRL( nullptr, &cursor, Narrow<long>( bytes.size() ) );
    }
    if ( crl == nullptr ) {
        throw OpenSSLError( "Failed to parse CRL" );
    }
    return OwnedX509CRL( crl );
}

struct FreeDistributionPoints {
    void operator()( CRL_DIST_POINTS* points ) const { CRL_DIST_POINTS_free( points ); }
};

std::string NameText( X509_NAME* name ) {
    return OpenSSLX509NameRef( name ).MakeString()->GetString();
}

}  // namespace

OpenSSLCRL::OpenSSLCRL( OctetSource& source ) : m_crl( ReadCRL( source ) ), m_issuer( nullptr ) {
    DeriveFields();
}

OpenSSLCRL::OpenSSLCRL( X509_CRL& crl ) : m_crl( DuplicateCRL( crl ) ), m_issuer( nullptr ) {
    DeriveFields();
}

void OpenSSLCRL::DeriveFields() {
    m_issuer.Reset( X509_CRL_get_issuer( m_crl.Get() ) );
    int count = X509_CRL_get_ext_count( m_crl.Get() );
    for ( int i = 0; i < count; ++i ) {
        m_extensions.PushBack(
            new OpenSSLCertificateExtensionRef( X509_CRL_get_ext( m_crl.Get(), i ) ) );
    }
}

std::unique_ptr<OpenSSLCRL> OpenSSLCRL::Clone() const {
    auto copy = std::make_unique<OpenSSLCRL>( *m_crl.Get() );
    copy->m_verified = m_verified;
    return copy;
}

void OpenSSLCRL::Verify( Certificate const& issuer ) {
    X509* x509 = dynamic_cast<OpenSSLCertificate const&>( issuer ).GetX509();
    X509_NAME* subject = X509_get_subject_name( x509 );
    if ( X509_NAME_cmp( X509_CRL_get_issuer( m_crl.Get() ), subject ) != 0 ) {
        throw DetailedException( "CRL issuer does not match the signing certificate: " +
                                 NameText( X509_CRL_get_issuer( m_crl.Get() ) ) +
                                 " != " + NameText( subject ) );
    }
    EVP_PKEY* key = X509_get0_pubkey( x509 );
    if ( key == nullptr || X509_CRL_verify( m_crl.Get(), key ) != 1 ) {
        throw OpenSSLError( "CRL signature verification failed" );
    }
    m_verified = true;
}

Potential<OpenSSLCRL::Reason> OpenSSLCRL::CheckStatus( Certificate const& certificate ) const {
    X509* x509 = dynamic_cast<OpenSSLCertificate const&>( certificate ).GetX509();
    if ( !m_verified ) {
        throw DetailedException(
            "Cannot check revocation: the CRL signature has not been verified" );
    }
    X509_REVOKED* entry = nullptr;
    if ( X509_CRL_get0_by_cert( m_crl.Get(), &entry, x509 ) != 1 ) {
        return Potential<Reason>();
    }
    int critical = 0;
    auto* reason = static_cast<ASN1_ENUMERATED*>(
        X509_REVOKED_get_ext_d2i( entry, NID_crl_reason, &critical, nullptr ) );
    if ( reason == nullptr ) {
        // Absent (critical -1) or undecodable: recorded as no reason.
        ERR_clear_error();
        return Potential<Reason>( static_cast<Reason>( -1 ) );
    }
    long value = ASN1_ENUMERATED_get( reason );
    ASN1_ENUMERATED_free( reason );
    return Potential<Reason>( static_cast<Reason>( value ) );
}

unsigned OpenSSLCRL::GetRevokedCount() const {
    STACK_OF( X509_REVOKED )* entries = X509_CRL_get_REVOKED( m_crl.Get() );
    // OpenSSL keeps no entry list for an empty list.
    if ( entries == nullptr ) {
        return 0;
    }
    return Narrow<unsigned>( sk_X509_REVOKED_num( entries ) );
}

unsigned OpenSSLCRL::GetCRLNumber() const {
    int critical = 0;
    auto* number = static_cast<ASN1_INTEGER*>(
        X509_CRL_get_ext_d2i( m_crl.Get(), NID_crl_number, &critical, nullptr ) );
    if ( number == nullptr ) {
        ERR_clear_error();
        return 0;
    }
    OwnedASN1Integer owned( number );
    return ParseASN1Integer( number );
}

AbsoluteTime OpenSSLCRL::GetLastUpdate() const {
    return ASN1TimeToAbsoluteTime( X509_CRL_get0_lastUpdate( m_crl.Get() ) );
}

AbsoluteTime OpenSSLCRL::GetNextUpdate() const {
    return ASN1TimeToAbsoluteTime( X509_CRL_get0_nextUpdate( m_crl.Get() ) );
}

unsigned OpenSSLCRL::GetExtensionCount() const {
    return Narrow<unsigned>( X509_CRL_get_ext_count( m_crl.Get() ) );
}

CertificateExtension& OpenSSLCRL::GetExtension( unsigned index ) const {
    if ( index >= m_extensions.size() ) {
        throw DetailedException( "Invalid extension index" );
    }
    return m_extensions[index];
}

int OpenSSLCRL::GetExtensionIndex( std::string const& name ) const {
    int nid = OBJ_txt2nid( name.c_str() );
    if ( nid == NID_undef ) {
        ERR_clear_error();
        throw DetailedException( "No NID found for extension: " + name );
    }
    return X509_CRL_get_ext_by_NID( m_crl.Get(), nid, -1 );
}

bool OpenSSLCRL::HasExtension( std::string const& name ) const {
    return GetExtensionIndex( name ) != -1;
}

CertificateExtension& OpenSSLCRL::GetExtension( std::string const& name ) const {
    int index = GetExtensionIndex( name );
    if ( index == -1 ) {
        throw DetailedException( "No extension found: " + name );
    }
    return GetExtension( static_cast<unsigned>( index ) );
}

void OpenSSLCRL::WriteX509( OctetSink& sink ) const {
    auto bio = NewBIO( BIO_s_mem() );
    if ( i2d_X509_CRL_bio( bio.Get(), m_crl.Get() ) != 1 ) {
        throw OpenSSLError( "Failed to serialize CRL" );
    }
    WriteBIO( bio.Get(), sink );
}

void OpenSSLCRL::WritePEM( OctetSink& sink ) const {
    auto bio = NewBIO( BIO_s_mem() );
    if ( PEM_write_bio_X509_CRL( bio.Get(), m_crl.Get() ) != 1 ) {
        throw OpenSSLError( "Failed to serialize CRL" );
    }
    WriteBIO( bio.Get(), sink );
}

OpenSSLCRLBuilder::OpenSSLCRLBuilder( Certificate const& issuer ) {
    X509* x509 = dynamic_cast<OpenSSLCertificate const&>( issuer ).GetX509();
    m_crl.Reset( X509_CRL_new() );
    if ( m_crl.Get() == nullptr ) {
        throw OpenSSLError( "Failed to create new CRL" );
    }
    // Build replaces it; it is here so that the list is complete before the first Build.
    OwnedASN1Time epoch = AbsoluteTimeToASN1Time( AbsoluteTime( 0 ) );
    if ( X509_CRL_set1_lastUpdate( m_crl.Get(), epoch.Get() ) != 1 ) {
        throw OpenSSLError( "Failed to set CRL last update" );
    }
    if ( X509_CRL_set_version( m_crl.Get(), 1 ) != 1 ) {
        throw OpenSSLError( "Failed to set CRL version" );
    }
    m_issuer.Copy( X509_get_subject_name( x509 ) );
    if ( X509_CRL_set_issuer_name( m_crl.Get(), m_issuer.GetName() ) != 1 ) {
        throw OpenSSLError( "Failed to set issuer name" );
    }
    X509V3_CTX context;
    X509V3_set_ctx( &context, x509, nullptr, nullptr, m_crl.Get(), 0 );
    Owned<X509_EXTENSION*, DisposeByX509_EXTENSION_free> keyIdentifier( X509V3_EXT_conf_nid(
        nullptr, &context, NID_authority_key_identifier, const_cast<char*>( "keyid,issuer" ) ) );
    if ( keyIdentifier.Get() == nullptr ) {
        throw OpenSSLError( "Error creating extension" );
    }
    if ( X509_CRL_add_ext( m_crl.Get(), keyIdentifier.Get(), -1 ) != 1 ) {
        throw OpenSSLError( "Error setting extension" );
    }
    if ( X509_up_ref( x509 ) != 1 ) {
        throw OpenSSLError( "Duplicating x509 certificate" );
    }
    m_issuerCertificate = x509;
}

OpenSSLCRLBuilder::OpenSSLCRLBuilder( OpenSSLCRL const& crl )
    : m_crl( DuplicateCRL( *crl.GetCRL() ) ), m_signedOriginal( DuplicateCRL( *crl.GetCRL() ) ) {
    m_issuer.Copy( X509_CRL_get_issuer( m_crl.Get() ) );
}

OpenSSLCRLBuilder::~OpenSSLCRLBuilder() {
    X509_free( m_issuerCertificate );
}

void OpenSSLCRLBuilder::AddRevokedCertificate( Certificate const& certificate,
                                               AbsoluteTime revocationTime,
                                               OpenSSLCRL::Reason reason ) {
    auto const* openSSLCertificate = dynamic_cast<OpenSSLCertificate const*>( &certificate );
    if ( openSSLCertificate == nullptr ) {
        throw DetailedException( "Invalid certificate" );
    }
    X509* x509 = openSSLCertificate->GetX509();
    if ( X509_NAME_cmp( X509_get_issuer_name( x509 ), m_issuer.GetName() ) != 0 ) {
        throw DetailedException( "Cannot add certificate to CRL: issuers do not match: " +
                                 m_issuer.MakeString()->GetString() +
                                 " != " + NameText( X509_get_issuer_name( x509 ) ) );
    }
    Owned<X509_REVOKED*, DisposeByX509_REVOKED_free> entry( X509_REVOKED_new() );
    if ( entry.Get() == nullptr ) {
        throw OpenSSLError( "Failed to allocate X509_REVOKED" );
    }
    if ( X509_REVOKED_set_serialNumber(
             entry.Get(), const_cast<ASN1_INTEGER*>( X509_get0_serialNumber( x509 ) ) ) != 1 ) {
        throw OpenSSLError( "Failed to set revoked serial number" );
    }
    OwnedASN1Time when = AbsoluteTimeToASN1Time( revocationTime );
    if ( X509_REVOKED_set_revocationDate( entry.Get(), when.Get() ) != 1 ) {
        throw OpenSSLError( "Failed to set revoked timestamp" );
    }
    OwnedASN1Enumerated code = NewASN1Enumerated( reason );
    if ( X509_REVOKED_add1_ext_i2d( entry.Get(), NID_crl_reason, code.Get(), 0, 0 ) != 1 ) {
        throw OpenSSLError( "Failed to set revoked reason" );
    }
    if ( X509_CRL_add0_revoked( m_crl.Get(), entry.Get() ) != 1 ) {
        throw OpenSSLError( "Failed to add revoked certificate to CRL" );
    }
    entry.Release();
}

void OpenSSLCRLBuilder::CheckSigningKey( EVP_PKEY* key ) const {
    bool matches = m_issuerCertificate != nullptr
                       ? X509_check_private_key( m_issuerCertificate, key ) == 1
                       : X509_CRL_verify( m_signedOriginal.Get(), key ) == 1;
    if ( !matches ) {
        ERR_clear_error();
        throw DetailedException(
            "Cannot build CRL: the signing key is not the key of the CRL issuer " +
            m_issuer.MakeString()->GetString() );
    }
}

std::unique_ptr<OpenSSLCRL> OpenSSLCRLBuilder::Build( PrivateKey const& key,
                                                      Crypto::HashAlgorithm hash,
                                                      AbsoluteTime lastUpdate,
                                                      AbsoluteTime nextUpdate ) {
    auto const& opensslKey = dynamic_cast<OpenSSLKey const&>( key );
    KORVEL_ASSERT( opensslKey.HasKey() );
    EVP_PKEY* signingKey = opensslKey.GetKey();
    CheckSigningKey( signingKey );
    X509_CRL* crl = m_crl.Get();
    if ( X509_CRL_sort( crl ) != 1 ) {
        throw OpenSSLError( "Failed to sort CRL" );
    }
    OwnedASN1Time thisUpdate = AbsoluteTimeToASN1Time( lastUpdate );
    OwnedASN1Time nextUpdateTime = AbsoluteTimeToASN1Time( nextUpdate );
    if ( X509_CRL_set1_lastUpdate( crl, thisUpdate.Get() ) != 1 ||
         X509_CRL_set1_nextUpdate( crl, nextUpdateTime.Get() ) != 1 ) {
        throw OpenSSLError( "Failed to set CRL update times" );
    }

    // The old number extension is kept until the list is signed, so that a failed Build leaves
    // the number where it was.
    unsigned number = 1;
    Owned<X509_EXTENSION*, DisposeByX509_EXTENSION_free> oldNumber;
    int oldIndex = X509_CRL_get_ext_by_NID( crl, NID_crl_number, -1 );
    if ( oldIndex >= 0 ) {
        auto* value = static_cast<ASN1_INTEGER*>(
            X509_CRL_get_ext_d2i( crl, NID_crl_number, nullptr, nullptr ) );
        if ( value == nullptr ) {
            throw OpenSSLError( "Failed to read CRL number" );
        }
        OwnedASN1Integer owned( value );
        number = ParseASN1Integer( value ) + 1u;
        oldNumber.Reset( X509_CRL_delete_ext( crl, oldIndex ) );
        if ( oldNumber.Get() == nullptr ) {
            throw OpenSSLError( "Failed to remove old CRL number" );
        }
    }
    auto restoreNumber = [&]() {
        int added = X509_CRL_get_ext_by_NID( crl, NID_crl_number, -1 );
        if ( added >= 0 ) {
            X509_EXTENSION_free( X509_CRL_delete_ext( crl, added ) );
        }
        if ( oldNumber.Get() != nullptr && X509_CRL_add_ext( crl, oldNumber.Get(), oldIndex ) ) {
            oldNumber.Reset();
        }
    };
    OwnedASN1Integer numberValue = NewASN1Integer( number );
    if ( X509_CRL_add1_ext_i2d( crl, NID_crl_number, numberValue.Get(), 0, 0 ) != 1 ) {
        OpenSSLError error( "Failed to set CRL number" );
        restoreNumber();
        throw error;
    }
    if ( X509_CRL_sign( crl, signingKey, GetDigest( hash ) ) <= 0 ) {
        OpenSSLError error( "Failed to sign CRL" );
        restoreNumber();
        throw error;
    }
    auto built = std::make_unique<OpenSSLCRL>( *crl );
    built->m_verified = true;
    return built;
}

CRLDistributionPoints::CRLDistributionPoints( Range<std::uint8_t const*> der ) {
    if ( der.empty() ) {
        return;
    }
    unsigned char const* cursor = der.begin();
    Owned<CRL_DIST_POINTS*, FreeDistributionPoints> owned(
        d2i_CRL_DIST_POINTS( nullptr, &cursor, Narrow<long>( der.size() ) ) );
    CRL_DIST_POINTS* points = owned.Get();
    if ( points == nullptr ) {
        ERR_clear_error();
        return;
    }
    for ( int i = 0; i < sk_DIST_POINT_num( points ); ++i ) {
        DIST_POINT* point = sk_DIST_POINT_value( points, i );
        if ( point->distpoint == nullptr || point->distpoint->type != 0 ) {
            continue;
        }
        GENERAL_NAMES* names = point->distpoint->name.fullname;
        for ( int j = 0; j < sk_GENERAL_NAME_num( names ); ++j ) {
            GENERAL_NAME* name = sk_GENERAL_NAME_value( names, j );
            if ( name->type == GEN_URI &&
                 ASN1_STRING_length( name->d.uniformResourceIdentifier ) > 0 ) {
                m_urls.push_back( ASN1StringToString( name->d.uniformResourceIdentifier ) );
            }
        }
    }
}
