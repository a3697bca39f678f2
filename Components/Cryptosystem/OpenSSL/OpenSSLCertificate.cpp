// OpenSSLCertificate.cpp - certificates, collections, chains and the chain verification view over
// OpenSSL.

#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <typeinfo>

#include "Cryptosystem/OpenSSL/KorvelOpenSSLErrors.h"
#include "Cryptosystem/OpenSSL/OpenSSLBIO.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Foundation/Hex.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/PEM.h"
#include "Foundation/StringSink.h"
#include "Foundation/StringUtilities.h"

namespace {

// Another reference to the same object. A certificate never changes its X509 once made, so a
// shared reference serves as a copy; X509_dup would decode the whole certificate, key included,
// again, which is what dominates checking a chain under OpenSSL 3.
X509* ShareX509( X509& x509 ) {
    if ( X509_up_ref( &x509 ) != 1 ) {
        throw OpenSSLError( "Duplicating x509 certificate" );
    }
    return &x509;
}

std::string BIOText( BIO* bio ) {
    StringSink sink;
    WriteBIO( bio, sink );
    return sink.TakeString();
}

EVP_PKEY* KeyOf( PublicKey const& key ) {
    auto const* openSSLKey = dynamic_cast<OpenSSLKey const*>( &key );
    if ( openSSLKey != nullptr && openSSLKey->HasKey() ) {
        return openSSLKey->GetKey();
    }
    return nullptr;
}

}  // namespace

OwnedX509 DuplicateX509( X509& x509 ) {
    X509* copy = X509_dup( &x509 );
    if ( copy == nullptr ) {
        throw OpenSSLError( "Duplicating x509 certificate" );
    }
    return OwnedX509( copy );
}

OwnedX509 ReadX509FromDER( Range<std::uint8_t const*> der ) {
    unsigned char const* cursor = der.begin();
    X509* x509 = d2i_X509( nullptr, &cursor, Narrow<int>( der.size() ) );
    if ( x509 == nullptr ) {
        ERR_clear_error();
        throw OpenSSLCertificate::NoCertificateFound();
    }
    return OwnedX509( x509 );
}

Owned<stack_st_X509*, DisposeX509Stack> NewX509Stack() {
    stack_st_X509* stack = sk_X509_new_null();
    if ( stack == nullptr ) {
        throw OpenSSLError( "Failed to create x509 stack" );
    }
    return Owned<stack_st_X509*, DisposeX509Stack>( stack );
}

void PushX509( stack_st_X509* stack, OwnedX509& x509 ) {
    if ( sk_X509_push( stack, x509.Get() ) <= 0 ) {
        throw OpenSSLError( "Failed to push x509 onto stack" );
    }
    x509.Release();
}

Owned<X509_STORE*, DisposeX509_STORE> NewX509Store() {
    X509_STORE* store = X509_STORE_new();
    if ( store == nullptr ) {
        throw OpenSSLError( "Failed to create new X509 store" );
    }
    return Owned<X509_STORE*, DisposeX509_STORE>( store );
}

Owned<X509_STORE_CTX*, DisposeX509_STORE_CTX> NewX509StoreContext() {
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    if ( context == nullptr ) {
        throw OpenSSLError( "Failed to create new X509 store context" );
    }
    return Owned<X509_STORE_CTX*, DisposeX509_STORE_CTX>( context );
}

OpenSSLCertificate::OpenSSLCertificate( OctetSource& source )
    : m_x509( nullptr ), m_subject( nullptr ), m_issuer( nullptr ) {
    StringSink sink;
    source.Pipe( sink );
    std::string const& text = sink.GetString();
    OwnedX509 x509;
    if ( ContainsPEMHeader( text ) ) {
        auto bio = NewBIORef( AsOctets( text ) );
        x509.Reset( PEM_read_bio_X509( bio.Get(), nullptr, nullptr, nullptr ) );
        if ( x509.Get() == nullptr ) {
            ERR_clear_error();
            throw NoCertificateFound();
        }
    } else {
        x509 = ReadX509FromDER( AsOctets( text ) );
    }
    m_x509 = x509.Release();
    DeriveFields();
}

OpenSSLCertificate::OpenSSLCertificate( X509& x509 )
    : m_x509( ShareX509( x509 ) ), m_subject( nullptr ), m_issuer( nullptr ) {
    DeriveFields();
}

OpenSSLCertificate::OpenSSLCertificate( X509* x509 )
    : m_x509( nullptr ), m_subject( nullptr ), m_issuer( nullptr ) {
    if ( x509 == nullptr ) {
        throw NoCertificateFound();
    }
    m_x509 = ShareX509( *x509 );
    DeriveFields();
}

OpenSSLCertificate::~OpenSSLCertificate() {
    X509_free( m_x509 );
}

void OpenSSLCertificate::DeriveFields() {
    // The constructor's body has not finished, so the destructor will not free what is taken.
    try {
        m_subject.Reset( X509_get_subject_name( m_x509 ) );
        m_issuer.Reset( X509_get_issuer_name( m_x509 ) );
        int count = X509_get_ext_count( m_x509 );
        for ( int i = 0; i < count; ++i ) {
            m_extensions.PushBack(
                new OpenSSLCertificateExtensionRef( X509_get_ext( m_x509, i ) ) );
        }
        m_version = static_cast<unsigned>( X509_get_version( m_x509 ) + 1 );

        EVP_PKEY* key = X509_get0_pubkey( m_x509 );
        if ( key == nullptr ) {
            ERR_clear_error();
            throw NoPublicKeyFoundInCertificate();
        }

        m_notBefore = ASN1TimeToAbsoluteTime( X509_get0_notBefore( m_x509 ) );
        m_notAfter = ASN1TimeToAbsoluteTime( X509_get0_notAfter( m_x509 ) );

        ASN1_INTEGER const* serial = X509_get0_serialNumber( m_x509 );
        if ( serial != nullptr ) {
            auto bio = NewBIO( BIO_s_mem() );
            i2a_ASN1_INTEGER( bio.Get(), serial );
            m_serialNumber = TrimWhiteSpace( BIOText( bio.Get() ) );
        }

        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if ( X509_digest( m_x509, EVP_sha1(), digest, &length ) != 1 || length != 20 ) {
            throw OpenSSLError( "Error calculating certificate fingerprint" );
        }
        m_fingerprint = HexEncode( Range<unsigned char const*>( digest, digest + length ) );
    } catch ( ... ) {
        X509_free( m_x509 );
        m_x509 = nullptr;
        throw;
    }
}

PublicKey const& OpenSSLCertificate::GetPublicKey() const {
    // Copying a key makes OpenSSL 3 encode and decode it again, which costs more than checking
    // a whole chain; the copy is made when first asked for, once, also with several readers.
    std::call_once( m_publicKeyMade, [this] {
        m_publicKey.Reset( new OpenSSLPublicKey( *X509_get0_pubkey( m_x509 ) ) );
    } );
    return *m_publicKey;
}

unsigned OpenSSLCertificate::GetExtensionCount() const {
    return static_cast<unsigned>( X509_get_ext_count( m_x509 ) );
}

CertificateExtension& OpenSSLCertificate::GetExtension( unsigned index ) const {
    if ( index >= m_extensions.size() ) {
        throw NoSuchExtensionFound();
    }
    return m_extensions[index];
}

int OpenSSLCertificate::GetExtensionIndex( std::string const& name ) const {
    int nid = OBJ_txt2nid( name.c_str() );
    if ( nid == NID_undef ) {
        ERR_clear_error();
        throw OpenSSLCertificateExtension::InvalidExtensionName( "No NID found for name '" + name +
                                                                 "'" );
    }
    return X509_get_ext_by_NID( m_x509, nid, -1 );
}

CertificateExtension& OpenSSLCertificate::GetExtension( std::string const& name ) const {
    int index = GetExtensionIndex( name );
    if ( index < 0 ) {
        throw NoSuchExtensionFound();
    }
    return GetExtension( static_cast<unsigned>( index ) );
}

bool OpenSSLCertificate::HasExtension( std::string const& name ) const {
    return GetExtensionIndex( name ) >= 0;
}

void OpenSSLCertificate::WritePEM( OctetSink& sink ) const {
    auto bio = NewBIO( BIO_s_mem() );
    if ( PEM_write_bio_X509( bio.Get(), m_x509 ) != 1 ) {
        throw OpenSSLError( "Failed to serialize certificate" );
    }
    WriteBIO( bio.Get(), sink );
}

bool OpenSSLCertificate::IsCA() const {
    return X509_check_ca( m_x509 ) != 0;
}

bool OpenSSLCertificate::IsSignedBy( PublicKey const& key ) const {
    EVP_PKEY* evpKey = KeyOf( key );
    return evpKey != nullptr && IsSignedBy( *evpKey );
}

bool OpenSSLCertificate::IsSignedBy( EVP_PKEY& key ) const {
    if ( X509_verify( m_x509, &key ) == 1 ) {
        return true;
    }
    // The answer is the result; the reasons OpenSSL queued would only mislead a later error.
    ERR_clear_error();
    return false;
}

Owned<OpenSSLCertificate*> OpenSSLCertificate::CloneCert() const {
    KORVEL_ASSERT( m_x509 != nullptr );
    return Owned<OpenSSLCertificate*>( new OpenSSLCertificate( *m_x509 ) );
}

Certificate* OpenSSLCertificate::NewClone() const {
    return CloneCert().Release();
}

OpenSSLCertificateCollection::OpenSSLCertificateCollection( OctetSource& source ) {
    auto bio = NewBIO( BIO_s_mem() );
    if ( WriteToBIO( source, bio.Get() ) == 0 ) {
        return;
    }
    for ( ;; ) {
        X509* x509 = PEM_read_bio_X509( bio.Get(), nullptr, nullptr, nullptr );
        if ( x509 == nullptr ) {
            break;
        }
        OwnedX509 owner( x509 );
        m_certificates.PushBack( new OpenSSLCertificate( *x509 ) );
    }
    unsigned long error = ERR_peek_last_error();
    if ( error != 0 ) {
        bool endOfInput = !m_certificates.empty() && ERR_GET_LIB( error ) == ERR_LIB_PEM &&
                          ERR_GET_REASON( error ) == PEM_R_NO_START_LINE;
        if ( !endOfInput ) {
            throw OpenSSLError( "Failed to parse certificate collection" );
        }
        ERR_clear_error();
    }
}

OpenSSLCertificateCollection::OpenSSLCertificateCollection(
    OwnedVector<OpenSSLCertificate> const& certificates ) {
    for ( OpenSSLCertificate const& certificate : certificates ) {
        m_certificates.PushBack( certificate.CloneCert().Release() );
    }
}

OpenSSLCertificateCollection::OpenSSLCertificateCollection( stack_st_X509* stack ) {
    int count = stack == nullptr ? 0 : sk_X509_num( stack );
    for ( int i = 0; i < count; ++i ) {
        m_certificates.PushBack( new OpenSSLCertificate( sk_X509_value( stack, i ) ) );
    }
}

unsigned OpenSSLCertificateCollection::GetCertificateCount() const {
    return static_cast<unsigned>( m_certificates.size() );
}

Certificate const& OpenSSLCertificateCollection::GetCertificate( unsigned index ) const {
    return GetRealCertificate( index );
}

OpenSSLCertificate const& OpenSSLCertificateCollection::GetRealCertificate( unsigned index ) const {
    if ( index >= m_certificates.size() ) {
        throw InvalidIndex();
    }
    return m_certificates[index];
}

void OpenSSLCertificateCollection::WritePEM( OctetSink& sink ) const {
    for ( OpenSSLCertificate const& certificate : m_certificates ) {
        certificate.WritePEM( sink );
    }
}

CertificateCollection* OpenSSLCertificateCollection::NewClone() const {
    return new OpenSSLCertificateCollection( m_certificates );
}

namespace {

// Checks that the certificates form a chain, leaf first; true when it ends in a self-signed root.
bool CheckChain( OpenSSLCertificateCollection const& collection ) {
    using Invalid = OpenSSLCertificateChain::InvalidCertificateChain;
    unsigned n = collection.GetCertificateCount();
    if ( n == 0 ) {
        throw Invalid( "Chain may not be empty" );
    }
    bool complete = false;
    for ( unsigned i = 0; i < n; ++i ) {
        unsigned j = i + 1;
        bool last = j == n;
        if ( !last && !collection.GetRealCertificate( j ).IsCA() ) {
            throw Invalid( "Issuer certificate " + std::to_string( j ) + " is not a CA" );
        }
        unsigned k = last ? i : j;
        X509* issuer = collection.GetRealCertificate( k ).GetX509();
        OpenSSLCertificate const& subject = collection.GetRealCertificate( i );
        int r = X509_check_issued( issuer, subject.GetX509() );
        if ( last && r == X509_V_ERR_SUBJECT_ISSUER_MISMATCH ) {
            break;
        }
        if ( r != X509_V_OK ) {
            throw Invalid( "Certificate " + std::to_string( i ) +
                           " was not issued by certificate " + std::to_string( k ) + ": Error " +
                           std::to_string( r ) + ": " + X509_verify_cert_error_string( r ) );
        }
        EVP_PKEY* key = X509_get0_pubkey( issuer );
        if ( key == nullptr ) {
            ERR_clear_error();
            throw Invalid( "Issuer certificate " + std::to_string( k ) +
                           " does not have a public key" );
        }
        if ( X509_verify( subject.GetX509(), key ) != 1 ) {
            std::string errors = OpenSSLErrors::GetErrorString();
            throw Invalid( "Signature is invalid on certificate " + std::to_string( i ) +
                           ( errors.empty() ? "" : ": " + errors ) );
        }
        if ( last ) {
            complete = true;
        }
    }
    return complete;
}

}  // namespace

OpenSSLCertificateChain::OpenSSLCertificateChain( OctetSource& source )
    : OpenSSLCertificateChain( OpenSSLCertificateCollection( source ) ) {}

OpenSSLCertificateChain::OpenSSLCertificateChain( stack_st_X509* stack )
    : OpenSSLCertificateChain( OpenSSLCertificateCollection( stack ) ) {}

OpenSSLCertificateChain::OpenSSLCertificateChain( OpenSSLCertificateCollection collection )
    : m_collection( std::move( collection ) ), m_complete( CheckChain( m_collection ) ) {}

unsigned OpenSSLCertificateChain::GetCertificateCount() const {
    return m_collection.GetCertificateCount();
}

Certificate const& OpenSSLCertificateChain::GetCertificate( unsigned index ) const {
    return m_collection.GetCertificate( index );
}

OpenSSLCertificate const& OpenSSLCertificateChain::GetRealCertificate( unsigned index ) const {
    return m_collection.GetRealCertificate( index );
}

void OpenSSLCertificateChain::WritePEM( OctetSink& sink ) const {
    m_collection.WritePEM( sink );
}

CertificateChain* OpenSSLCertificateChain::NewClone() const {
    return new OpenSSLCertificateChain(
        OpenSSLCertificateCollection( m_collection.GetCertificates() ) );
}

int OpenSSLCertificateChainValidationContext::SystemErrorCode( int openSSLCode ) {
    // The system numbers, keyed by OpenSSL's names: conditions 1 to 54 of the older numbering
    // map to their number plus one, 56 to 67 to themselves. OpenSSL 3 moved some of them (the
    // invalid CA is 79 now, 65 to 72 mean other things) and added many the table does not know.
    static std::map<int, int> const systemCodes = {
        { X509_V_OK, 0 },
        { X509_V_ERR_UNSPECIFIED, 2 },
        { X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, 3 },
        { X509_V_ERR_UNABLE_TO_GET_CRL, 4 },
        { X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, 5 },
        { X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, 6 },
        { X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, 7 },
        { X509_V_ERR_CERT_SIGNATURE_FAILURE, 8 },
        { X509_V_ERR_CRL_SIGNATURE_FAILURE, 9 },
        { X509_V_ERR_CERT_NOT_YET_VALID, 10 },
        { X509_V_ERR_CERT_HAS_EXPIRED, 11 },
        { X509_V_ERR_CRL_NOT_YET_VALID, 12 },
        { X509_V_ERR_CRL_HAS_EXPIRED, 13 },
        { X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, 14 },
        { X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, 15 },
        { X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, 16 },
        { X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, 17 },
        { X509_V_ERR_OUT_OF_MEM, 18 },
        { X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 19 },
        { X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 20 },
        { X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 21 },
        { X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 22 },
        { X509_V_ERR_CERT_CHAIN_TOO_LONG, 23 },
        { X509_V_ERR_CERT_REVOKED, 24 },
        { X509_V_ERR_INVALID_CA, 25 },
        { X509_V_ERR_PATH_LENGTH_EXCEEDED, 26 },
        { X509_V_ERR_INVALID_PURPOSE, 27 },
        { X509_V_ERR_CERT_UNTRUSTED, 28 },
        { X509_V_ERR_CERT_REJECTED, 29 },
        { X509_V_ERR_SUBJECT_ISSUER_MISMATCH, 30 },
        { X509_V_ERR_AKID_SKID_MISMATCH, 31 },
        { X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, 32 },
        { X509_V_ERR_KEYUSAGE_NO_CERTSIGN, 33 },
        { X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, 34 },
        { X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, 35 },
        { X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, 36 },
        { X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, 37 },
        { X509_V_ERR_INVALID_NON_CA, 38 },
        { X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, 39 },
        { X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, 40 },
        { X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED, 41 },
        { X509_V_ERR_INVALID_EXTENSION, 42 },
        { X509_V_ERR_INVALID_POLICY_EXTENSION, 43 },
        { X509_V_ERR_NO_EXPLICIT_POLICY, 44 },
        { X509_V_ERR_DIFFERENT_CRL_SCOPE, 45 },
        { X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE, 46 },
        { X509_V_ERR_UNNESTED_RESOURCE, 47 },
        { X509_V_ERR_PERMITTED_VIOLATION, 48 },
        { X509_V_ERR_EXCLUDED_VIOLATION, 49 },
        { X509_V_ERR_SUBTREE_MINMAX, 50 },
        { X509_V_ERR_APPLICATION_VERIFICATION, 51 },
        { X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, 52 },
        { X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, 53 },
        { X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, 54 },
        { X509_V_ERR_CRL_PATH_VALIDATION_ERROR, 55 },
        { X509_V_ERR_SUITE_B_INVALID_VERSION, 56 },
        { X509_V_ERR_SUITE_B_INVALID_ALGORITHM, 57 },
        { X509_V_ERR_SUITE_B_INVALID_CURVE, 58 },
        { X509_V_ERR_SUITE_B_INVALID_SIGNATURE_ALGORITHM, 59 },
        { X509_V_ERR_SUITE_B_LOS_NOT_ALLOWED, 60 },
        { X509_V_ERR_SUITE_B_CANNOT_SIGN_P_384_WITH_P_256, 61 },
        { X509_V_ERR_HOSTNAME_MISMATCH, 62 },
        { X509_V_ERR_EMAIL_MISMATCH, 63 },
        { X509_V_ERR_IP_ADDRESS_MISMATCH, 64 },
        { X509_V_ERR_INVALID_CALL, 65 },
        { X509_V_ERR_STORE_LOOKUP, 66 },
        { X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION, 67 },
    };
    auto found = systemCodes.find( openSSLCode );
    return found == systemCodes.end() ? 1 : found->second;
}

OpenSSLCertificateChainValidationContext::OpenSSLCertificateChainValidationContext(
    X509_STORE_CTX* context )
    : m_chain( X509_STORE_CTX_get0_chain( context ) ),
      m_errorDepth( Narrow<unsigned>( X509_STORE_CTX_get_error_depth( context ) ) ),
      m_libraryErrorCode( X509_STORE_CTX_get_error( context ) ),
      m_errorCode( SystemErrorCode( m_libraryErrorCode ) ) {}

Owned<CryptoLibraryString*> OpenSSLCertificateChainValidationContext::GetErrorDescription() const {
    return Owned<CryptoLibraryString*>(
        new CryptoLibraryString( X509_verify_cert_error_string( m_libraryErrorCode ) ) );
}

int const OpenSSLVerifyCertCallback::kInstanceIndex = SSL_CTX_get_ex_new_index(
    0,
    const_cast<char*>( "Korvel: OpenSSLVerifyCertCallback::kInstanceIndex" ),
    nullptr,
    nullptr,
    nullptr );

void OpenSSLVerifyCertCallback::Install( SSL_CTX* context, int mode ) {
    if ( SSL_CTX_set_ex_data( context, kInstanceIndex, this ) != 1 ) {
        throw OpenSSLError( "Failed to set VerifyCertCallback instance pointer" );
    }
    SSL_CTX_set_verify( context, mode, &OpenSSLVerifyCertCallback::Trampoline );
}

int OpenSSLVerifyCertCallback::Trampoline( int preverified, X509_STORE_CTX* context ) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data( context, SSL_get_ex_data_X509_STORE_CTX_idx() ) );
    SSL_CTX* sslContext = ssl == nullptr ? nullptr : SSL_get_SSL_CTX( ssl );
    auto* self = sslContext == nullptr ? nullptr
                                       : static_cast<OpenSSLVerifyCertCallback*>(
                                             SSL_CTX_get_ex_data( sslContext, kInstanceIndex ) );
    if ( self == nullptr ) {
        KorvelOpenSSLErr( KORVEL_F_VERIFY_CERT_CALLBACK, KORVEL_R_CALLBACK_SELF_POINTER_IS_NULL );
        return 0;
    }
    try {
        return self->IsCertValid( preverified == 1, context ) ? 1 : 0;
    } catch ( ... ) {
        KorvelOpenSSLErr( KORVEL_F_VERIFY_CERT_CALLBACK, KORVEL_R_EXCEPTION_THROWN );
        ERR_add_error_data( 1, WhatOfCaughtException().c_str() );
        return 0;
    }
}

OpenSSLCertificateStackBuilder::OpenSSLCertificateStackBuilder() : m_stack( NewX509Stack() ) {}

OpenSSLCertificateStackBuilder& OpenSSLCertificateStackBuilder::PushBack(
    Certificate const& certificate ) {
    auto const& real = dynamic_cast<OpenSSLCertificate const&>( certificate );
    OwnedX509 copy = DuplicateX509( *real.GetX509() );
    PushX509( m_stack.Get(), copy );
    return *this;
}

OpenSSLCertificateStackBuilder& OpenSSLCertificateStackBuilder::PushBack(
    CertificateChain const& chain ) {
    for ( unsigned i = 0; i < chain.GetCertificateCount(); ++i ) {
        PushBack( chain.GetCertificate( i ) );
    }
    return *this;
}

Owned<OpenSSLCertificateChain*> OpenSSLCertificateStackBuilder::BuildChain() const {
    return Owned<OpenSSLCertificateChain*>( new OpenSSLCertificateChain( m_stack.Get() ) );
}

Owned<OpenSSLCertificateCollection*> OpenSSLCertificateStackBuilder::BuildCollection() const {
    return Owned<OpenSSLCertificateCollection*>(
        new OpenSSLCertificateCollection( m_stack.Get() ) );
}
