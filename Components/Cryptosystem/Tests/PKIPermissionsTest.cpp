// PKIPermissionsTest.cpp - permission bits in certificates, their granting, and the TLS chain.

#include "Cryptosystem/PKIPermissions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/ASN1Utilities.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateSigning.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/Hex.h"
#include "Foundation/HostName.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/TestCertificates.h"

namespace {

using CryptoTest::LoadKey;
using Bits = PKIPermissions::Bits;

class PKITest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CryptoTest::InstallCryptosystemWithSystemIdentifiers(); }

    static Owned<PublicKey*> PublicOf( std::string const& name ) {
        return Owned<PublicKey*>( LoadKey( name )->NewPublicKey() );
    }

    static std::string ValueHex( Certificate const& certificate, std::string const& name ) {
        return HexEncode( certificate.GetExtension( name ).GetEncodedValue() );
    }

    static std::string Allowed( Certificate const& certificate,
                                bool ( *query )( Certificate const&, Bits ) ) {
        std::string bits;
        for ( unsigned bit = 1; bit <= 9; ++bit ) {
            if ( query( certificate, static_cast<Bits>( bit ) ) ) {
                bits += std::to_string( bit );
            }
        }
        return bits;
    }
};

TEST_F( PKITest, RootHasAndGrantsEverything ) {
    Owned<PrivateKey*> key = LoadKey( "root" );
    Owned<Certificate*> root =
        IssueRootPKICertificate( *key, "PKI Root", TimeDifference( 3600 ), Crypto::SHA256 );
    EXPECT_EQ( "123456789", Allowed( *root, HasPKIPermission ) );
    EXPECT_EQ( "123456789", Allowed( *root, CanGrantPKIPermission ) );
    EXPECT_EQ( "03020640", ValueHex( *root, KorvelOID::kPermissionHas ) );
    EXPECT_EQ( "03020640", ValueHex( *root, KorvelOID::kPermissionGrant ) );
    EXPECT_EQ( "03020186", ValueHex( *root, "keyUsage" ) );
    EXPECT_TRUE( root->GetExtension( KorvelOID::kPermissionHas ).IsCritical() );
    EXPECT_TRUE( root->IsCA() );
    EXPECT_TRUE( root->IsSignedBy( *PublicOf( "root" ) ) );
    EXPECT_FALSE( root->HasExtension( "authorityKeyIdentifier" ) );
    EXPECT_EQ( 86400 + 3600,
               root->GetNotAfterDate().Seconds() - root->GetNotBeforeDate().Seconds() );
    EXPECT_FALSE( IsTLS314Certificate( *root ) );
}

TEST_F( PKITest, IssuesOnlyWhatTheIssuerMayGrant ) {
    Owned<PrivateKey*> rootKey = LoadKey( "root" );
    Owned<Certificate*> root =
        IssueRootPKICertificate( *rootKey, "PKI Root", TimeDifference( 3600 ), Crypto::SHA256 );
    PKICertificateSigner rootSigner( *rootKey, *root, Crypto::SHA256 );
    EXPECT_THROW( rootSigner.IssueCertificate( "x", *PublicOf( "leaf" ), PKIHasPermissions(),
                                               PKIGrantPermissions() ),
                  OpenSSLCertificateSigner::MissingRequiredInfo );
    rootSigner.SetNotAfterDuration( TimeDifference( 600 ) );

    Owned<Certificate*> server =
        rootSigner.IssueCertificate( "server", *PublicOf( "intermediate" ),
                                     PKIHasPermissions().WithServerTLS(), PKIGrantPermissions() );
    EXPECT_EQ( "2", Allowed( *server, HasPKIPermission ) );
    EXPECT_EQ( "", Allowed( *server, CanGrantPKIPermission ) );
    EXPECT_EQ( "030100", ValueHex( *server, KorvelOID::kPermissionGrant ) );
    EXPECT_FALSE( server->HasExtension( "keyUsage" ) );
    EXPECT_FALSE( server->HasExtension( "basicConstraints" ) );
    EXPECT_EQ( 86400 + 600,
               server->GetNotAfterDate().Seconds() - server->GetNotBeforeDate().Seconds() );

    // The server's certificate may grant nothing: only empty sets pass.
    PKICertificateSigner serverSigner( *LoadKey( "intermediate" ), *server, Crypto::SHA256 );
    serverSigner.SetNotAfterDuration( TimeDifference( 600 ) );
    EXPECT_THROW(
        serverSigner.IssueCertificate( "y", *PublicOf( "leaf" ),
                                       PKIHasPermissions().WithClientTLS(), PKIGrantPermissions() ),
        PKICertificateSigner::CannotGrantPermission );
    Owned<Certificate*> nothing = serverSigner.IssueCertificate(
        "y", *PublicOf( "leaf" ), PKIHasPermissions(), PKIGrantPermissions() );
    EXPECT_EQ( "", Allowed( *nothing, HasPKIPermission ) );

    // The first bit refused, in ascending order, is named.
    Owned<Certificate*> zoneGranter =
        rootSigner.IssueCertificate( "zone", *PublicOf( "other" ), PKIHasPermissions(),
                                     PKIGrantPermissions().WithZoneServerTLS() );
    PKICertificateSigner zoneSigner( *LoadKey( "other" ), *zoneGranter, Crypto::SHA256 );
    zoneSigner.SetNotAfterDuration( TimeDifference( 600 ) );
    try {
        zoneSigner.IssueCertificate( "z", *PublicOf( "leaf" ),
                                     PKIHasPermissions().WithZoneServerTLS().WithServerTLS(),
                                     PKIGrantPermissions() );
        ADD_FAILURE() << "granted beyond the issuer's permissions";
    } catch ( PKICertificateSigner::CannotGrantPermission const& error ) {
        EXPECT_STREQ( "CannotGrantPermission:  Insufficient privilege to grant permission 2",
                      error.what() );
    }
    EXPECT_EQ( "3", Allowed( *zoneSigner.IssueCertificate( "z", *PublicOf( "leaf" ),
                                                           PKIHasPermissions().WithZoneServerTLS(),
                                                           PKIGrantPermissions() ),
                             HasPKIPermission ) );

    // An issuer certificate of another key is refused when the signer is made.
    EXPECT_THROW( PKICertificateSigner( *LoadKey( "leaf" ), *root, Crypto::SHA256 ),
                  OpenSSLCertificateSigner::MismatchingPrivateKey );
}

TEST_F( PKITest, QueriesOnForeignCertificatesAnswerFalse ) {
    Owned<Certificate*> plain = CryptoTest::LoadCertificate( "root.pem" );
    CapturedLog log;
    EXPECT_EQ( "", Allowed( *plain, HasPKIPermission ) );
    EXPECT_EQ( "", Allowed( *plain, CanGrantPKIPermission ) );
    EXPECT_FALSE( IsTLS314Certificate( *plain ) );
    EXPECT_EQ( "", log.AllText() );

    // A name OpenSSL does not know, and a value that is no bit string, are logged.
    EXPECT_EQ( nullptr,
               ASN1Utilities::MaybeDecodeBitString( *plain, "1.3.6.1.4.1.58213.95.1" ).Get() );
    EXPECT_TRUE(
        log.Contains( "Error getting certificate extension 1.3.6.1.4.1.58213.95.1: "
                      "InvalidExtensionName:  No NID found for name '1.3.6.1.4.1.58213.95.1'" ) )
        << log.AllText();
    EXPECT_EQ( nullptr, ASN1Utilities::MaybeDecodeBitString( *plain, "basicConstraints" ).Get() );
    EXPECT_TRUE( log.Contains( "Error getting certificate extension basicConstraints: " ) );
    EXPECT_NE( nullptr, ASN1Utilities::MaybeDecodeBitString( *plain, "keyUsage" ).Get() );
}

TEST_F( PKITest, TLSRootAndCertificates ) {
    Owned<PrivateKey*> rootKey = LoadKey( "root" );
    Owned<Certificate*> root =
        IssueRootTLS314Certificate( *rootKey, TimeDifference( 7200 ), Crypto::SHA256 );
    EXPECT_EQ( "/CN=Korvel 314 TLS Root CA", root->GetSubject().MakeString()->GetString() );
    EXPECT_TRUE( IsTLS314Certificate( *root ) );
    EXPECT_EQ( "03020640", ValueHex( *root, KorvelOID::kTLS314Flag ) );
    EXPECT_FALSE( root->GetExtension( KorvelOID::kTLS314Flag ).IsCritical() );
    EXPECT_EQ( 0u, root->GetExtension( "basicConstraints" )
                       .DecodeAsBasicConstraints()
                       ->GetPathLength()
                       .Get() );
    EXPECT_EQ( 2 * 7200, root->GetNotAfterDate().Seconds() - root->GetNotBeforeDate().Seconds() );

    TLS314CertificateSigner signer( *rootKey, *root, Crypto::SHA256 );
    Owned<PublicKey*> leafKey = PublicOf( "leaf" );
    Owned<CertificateSigningRequest*> request(
        KorvelCryptosystem()->NewCertificateSigningRequest( *leafKey ) );
    Owned<CertificateName*> name( KorvelCryptosystem()->NewCertificateName() );
    name->SetCommonName( "tls.example" );
    request->SetSubject( *name );
    EXPECT_THROW( signer.IssueCertificate( *request ),
                  OpenSSLCertificateSigner::MissingRequiredInfo );
    signer.SetDuration( TimeDifference( 1000 ) );
    Owned<Certificate*> tls = signer.IssueCertificate( *request );
    EXPECT_TRUE( IsTLS314Certificate( *tls ) );
    EXPECT_EQ( "030205a0", ValueHex( *tls, "keyUsage" ) );
    EXPECT_EQ( "03020640", ValueHex( *tls, KorvelOID::kTLS314Flag ) );
    EXPECT_FALSE( tls->IsCA() );
    EXPECT_TRUE( tls->HasExtension( "authorityKeyIdentifier" ) );
    EXPECT_EQ( 2000, tls->GetNotAfterDate().Seconds() - tls->GetNotBeforeDate().Seconds() );
}

TEST_F( PKITest, ServerChainIsOneCertificateUnderANewRoot ) {
    Owned<CertificateChain*> chain =
        IssueTLS314CertificateInternal( *LoadKey( "root" ), *PublicOf( "leaf" ) );
    ASSERT_EQ( 1u, chain->GetCertificateCount() );
    EXPECT_FALSE( chain->IsComplete() );
    Certificate const& certificate = chain->GetCertificate( 0 );
    EXPECT_EQ( "/CN=" + GetFQDN(), certificate.GetSubject().MakeString()->GetString() );
    EXPECT_EQ( "/CN=Korvel 314 TLS Root CA", certificate.GetIssuer().MakeString()->GetString() );
    EXPECT_EQ( 2 * 315569520.0,
               certificate.GetNotAfterDate().Seconds() - certificate.GetNotBeforeDate().Seconds() );
    EXPECT_TRUE( IsTLS314Certificate( certificate ) );
    EXPECT_FALSE( certificate.HasExtension( "subjectAltName" ) );
}

}  // namespace
