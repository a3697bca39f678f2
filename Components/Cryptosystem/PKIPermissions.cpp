// PKIPermissions.cpp - the permission bits of the system's own PKI, its signers and the TLS
// chain.

#include "Cryptosystem/PKIPermissions.h"

#include "Cryptosystem/ASN1Object.h"
#include "Cryptosystem/ASN1Utilities.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/CertificateName.h"
#include "Cryptosystem/CertificateSigning.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateSigning.h"
#include "Foundation/HostName.h"
#include "Runtime/Cryptosystem.h"

namespace {

constexpr char const* kTLSRootName = "Korvel 314 TLS Root CA";
constexpr double kOneDay = 86400;
// 10 years of 365.2425 days.
constexpr double kTLSCertificateDuration = 315569520;
constexpr auto kSHA256 = static_cast<Crypto::HashAlgorithm>( 2 );

bool AllowsBit( Certificate const& certificate, char const* extension, PKIPermissions::Bits bit ) {
    Owned<ASN1BitString*> bits = ASN1Utilities::MaybeDecodeBitString( certificate, extension );
    if ( bits.Get() == nullptr ) {
        return false;
    }
    return bits->IsBitSet( bit ) || bits->IsBitSet( PKIPermissions::kAll );
}

Owned<CertificateName*> NameWithCommonName( std::string const& commonName ) {
    Owned<CertificateName*> name( KorvelCryptosystem()->NewCertificateName() );
    name->SetCommonName( commonName );
    return name;
}

Owned<CertificateSigningRequest*> RequestFor( PublicKey const& key,
                                              CertificateName const& subject ) {
    Owned<CertificateSigningRequest*> request(
        KorvelCryptosystem()->NewCertificateSigningRequest( key ) );
    request->SetSubject( subject );
    return request;
}

void SetBits( ASN1BitString& bits, std::initializer_list<unsigned> numbers ) {
    for ( unsigned bit : numbers ) {
        bits.SetBit( bit, true );
    }
}

// Digital signature, certificate signing, revocation-list signing.
void AddCAKeyUsage( ExtensionBuilder& builder ) {
    SetBits( builder.NewBitString( "keyUsage", true ), { 0, 5, 6 } );
}

void AddTLSFlag( ExtensionBuilder& builder ) {
    SetBits( builder.NewBitString( KorvelOID::kTLS314Flag, false ), { 1 } );
}

ExtendedKeyUsage& UsageOf( ExtensionBuilder& builder ) {
    return dynamic_cast<OpenSSLExtensionBuilder&>( builder ).extendedKeyUsage;
}

// A self-signed CA for the key, made with the builder the caller fills.
template <typename Fill>
Owned<Certificate*> IssueRoot( PrivateKey const& key,
                               std::string const& commonName,
                               TimeDifference notBefore,
                               TimeDifference notAfter,
                               Crypto::HashAlgorithm hash,
                               Fill fill ) {
    Owned<PublicKey*> publicKey( key.NewPublicKey() );
    Owned<CertificateSigner*> signer( key.NewCertificateSigner( hash ) );
    Owned<CertificateName*> name = NameWithCommonName( commonName );
    signer->SetIssuer( *name );
    signer->SetNotBeforeDuration( notBefore );
    signer->SetNotAfterDuration( notAfter );
    Owned<CertificateSigningRequest*> request = RequestFor( *publicKey, *name );
    Owned<ExtensionBuilder*> builder( signer->NewExtensionBuilder() );
    fill( *builder );
    return signer->Sign( *request, *builder );
}

}  // namespace

bool HasPKIPermission( Certificate const& certificate, PKIPermissions::Bits bit ) {
    return AllowsBit( certificate, KorvelOID::kPermissionHas, bit );
}

bool CanGrantPKIPermission( Certificate const& certificate, PKIPermissions::Bits bit ) {
    return AllowsBit( certificate, KorvelOID::kPermissionGrant, bit );
}

Owned<Certificate*> IssueRootPKICertificate( PrivateKey const& key,
                                             std::string const& commonName,
                                             TimeDifference duration,
                                             Crypto::HashAlgorithm hash ) {
    return IssueRoot( key, commonName, TimeDifference( -kOneDay ), duration, hash,
                      []( ExtensionBuilder& builder ) {
                          builder.NewBasicConstraints( true, Potential<unsigned>() );
                          AddCAKeyUsage( builder );
                          UsageOf( builder ).WithClientAuth().WithServerAuth();
                          SetBits( builder.NewBitString( KorvelOID::kPermissionHas, true ), { 1 } );
                          SetBits( builder.NewBitString( KorvelOID::kPermissionGrant, true ),
                                   { 1 } );
                      } );
}

PKICertificateSigner::PKICertificateSigner( PrivateKey const& issuerKey,
                                            Certificate const& issuerCertificate,
                                            Crypto::HashAlgorithm hash )
    : m_issuerKey( issuerKey.NewClone() ),
      m_issuerCertificate( issuerCertificate.NewClone() ),
      m_signer( m_issuerKey->NewCertificateSigner( hash ) ) {
    m_signer->SetIssuer( *m_issuerCertificate );
    m_signer->SetNotBeforeDuration( TimeDifference( -kOneDay ) );
}

PKICertificateSigner::~PKICertificateSigner() = default;

void PKICertificateSigner::SetNotAfterDuration( TimeDifference duration ) {
    m_signer->SetNotAfterDuration( duration );
}

void PKICertificateSigner::GrantBits( ASN1BitString& bits,
                                      PKIPermissions const& permissions ) const {
    for ( PKIPermissions::Bits bit : permissions ) {
        if ( !CanGrantPKIPermission( *m_issuerCertificate, bit ) ) {
            throw CannotGrantPermission( bit );
        }
        bits.SetBit( bit, true );
    }
}

Owned<Certificate*> PKICertificateSigner::IssueCertificate(
    std::string const& commonName,
    PublicKey const& subjectKey,
    PKIHasPermissions const& has,
    PKIGrantPermissions const& grant ) const {
    Owned<CertificateName*> name = NameWithCommonName( commonName );
    Owned<CertificateSigningRequest*> request = RequestFor( subjectKey, *name );
    Owned<ExtensionBuilder*> builder( m_signer->NewExtensionBuilder() );
    GrantBits( builder->NewBitString( KorvelOID::kPermissionHas, true ), has.GetPermissions() );
    GrantBits( builder->NewBitString( KorvelOID::kPermissionGrant, true ), grant.GetPermissions() );
    return m_signer->Sign( *request, *builder );
}

Owned<Certificate*> IssueRootTLS314Certificate( PrivateKey const& key,
                                                TimeDifference duration,
                                                Crypto::HashAlgorithm hash ) {
    return IssueRoot( key, kTLSRootName, -duration, duration, hash,
                      []( ExtensionBuilder& builder ) {
                          AddTLSFlag( builder );
                          builder.NewBasicConstraints( true, Potential<unsigned>( 0u ) );
                          AddCAKeyUsage( builder );
                          UsageOf( builder ).WithClientAuth().WithServerAuth();
                      } );
}

TLS314CertificateSigner::TLS314CertificateSigner( PrivateKey const& issuerKey,
                                                  Certificate const& issuerCertificate,
                                                  Crypto::HashAlgorithm hash )
    : m_issuerKey( issuerKey.NewClone() ),
      m_issuerCertificate( issuerCertificate.NewClone() ),
      m_signer( m_issuerKey->NewCertificateSigner( hash ) ) {
    m_signer->SetIssuer( *m_issuerCertificate );
}

TLS314CertificateSigner::~TLS314CertificateSigner() = default;

void TLS314CertificateSigner::SetDuration( TimeDifference duration ) {
    m_signer->SetNotBeforeDuration( -duration );
    m_signer->SetNotAfterDuration( duration );
}

Owned<Certificate*> TLS314CertificateSigner::IssueCertificate(
    CertificateSigningRequest const& request ) const {
    Owned<ExtensionBuilder*> builder( m_signer->NewExtensionBuilder() );
    AddTLSFlag( *builder );
    builder->NewBasicConstraints( false, Potential<unsigned>() );
    // Digital signature and key encipherment.
    SetBits( builder->NewBitString( "keyUsage", true ), { 0, 2 } );
    UsageOf( *builder ).WithClientAuth().WithServerAuth();
    return m_signer->Sign( request, *builder );
}

Owned<CertificateChain*> IssueTLS314CertificateInternal( PrivateKey const& rootKey,
                                                         PublicKey const& tlsKey ) {
    Owned<Certificate*> root =
        IssueRootTLS314Certificate( rootKey, kTLS314RootExpiration, kSHA256 );
    TLS314CertificateSigner signer( rootKey, *root, kSHA256 );
    signer.SetDuration( TimeDifference( kTLSCertificateDuration ) );
    Owned<CertificateName*> name = NameWithCommonName( GetFQDN() );
    Owned<CertificateSigningRequest*> request = RequestFor( tlsKey, *name );
    Owned<Certificate*> certificate = signer.IssueCertificate( *request );
    OpenSSLCertificateStackBuilder stack;
    stack.PushBack( *certificate );
    return Owned<CertificateChain*>( stack.BuildChain().Release() );
}

bool IsTLS314Certificate( Certificate const& certificate ) {
    return ASN1Utilities::MaybeDecodeBitString( certificate, KorvelOID::kTLS314Flag ).Get() !=
           nullptr;
}
