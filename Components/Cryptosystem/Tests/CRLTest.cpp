// CRLTest.cpp - revocation lists read from the openssl command's lists and built here, checked
// against their issuer, and the addresses of distribution points.

#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/StringSink.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/TestCertificates.h"

namespace {

using CryptoTest::LoadCertificate;
using CryptoTest::LoadKey;
using CryptoTest::TextOf;

std::string const kIntermediateName = "/CN=Test Intermediate";

// The shared certificates, plus two leaves of the intermediate (serials 0x10 and 0x11) and lists
// of the intermediate made by the openssl command: "ca-numbered.crl" numbered 7 with the first
// leaf revoked for keyCompromise, and "ca-plain.crl" without a number or entries.
class CRLTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CryptoTest::InstallCryptosystem();
        TestCertificates const& files = TestCertificates::Get();
        files.Write( "crl-ca.cnf",
                     "[ca]\ndefault_ca = d\n[d]\ndatabase = crl-index.txt\n"
                     "crlnumber = crl-number\ndefault_md = sha256\ndefault_crl_days = 7\n"
                     "[plain]\ndatabase = crl-index-plain.txt\ndefault_md = sha256\n"
                     "default_crl_days = 7\n" );
        files.Write( "crl-index.txt", "" );
        files.Write( "crl-index-plain.txt", "" );
        files.Write( "crl-number", "07\n" );
        for ( char const* serial : { "0x10", "0x11" } ) {
            files.Run( std::string( "openssl x509 -req -in leaf.csr -CA intermediate.pem -CAkey "
                                    "intermediate.key -days 30 -set_serial " ) +
                       serial + " -out crl-leaf-" + ( serial + 2 ) + ".pem" );
        }
        std::string ca =
            "openssl ca -config crl-ca.cnf -keyfile intermediate.key -cert "
            "intermediate.pem ";
        files.Run( ca + "-revoke crl-leaf-10.pem -crl_reason keyCompromise" );
        files.Run( ca + "-gencrl -out ca-numbered.crl" );
        files.Run( "openssl crl -in ca-numbered.crl -outform DER -out ca-numbered.der" );
        files.Run( ca + "-name plain -gencrl -out ca-plain.crl" );
    }

    static std::unique_ptr<OpenSSLCRL> Read( std::string const& bytes ) {
        TextSource source( bytes );
        return KorvelCryptosystem()->ReadCRL( source );
    }

    static std::unique_ptr<OpenSSLCRL> ReadFile( std::string const& file ) {
        return Read( TestCertificates::Get().Read( file ) );
    }

    static std::string Der( OpenSSLCRL const& crl ) {
        StringSink sink;
        crl.WriteX509( sink );
        return sink.TakeString();
    }

    static std::string Pem( OpenSSLCRL const& crl ) {
        StringSink sink;
        crl.WritePEM( sink );
        return sink.TakeString();
    }

    // What `openssl verify` says of the leaf with the list as the only one it checks.
    static std::string OpenSSLVerdict( OpenSSLCRL const& crl, std::string const& leaf ) {
        TestCertificates::Get().Write( "crl-under-test.crl", Pem( crl ) );
        return TestCertificates::Get().Output(
            "openssl verify -crl_check -CAfile root.pem -untrusted intermediate.pem -CRLfile "
            "crl-under-test.crl " +
            leaf + " 2>&1; true" );
    }

    // An hour ago in whole seconds, so that the openssl command finds the lists current.
    AbsoluteTime const m_lastUpdate{
        static_cast<double>( std::time( nullptr ) - 978307200 - 3600 ) };
    AbsoluteTime const m_nextUpdate = m_lastUpdate + TimeDifference( 7 * 86400 );
};

TEST_F( CRLTest, ReadsTheOpenSSLCommandsListsAsPEMAndDER ) {
    auto pem = ReadFile( "ca-numbered.crl" );
    auto der = ReadFile( "ca-numbered.der" );
    EXPECT_EQ( Der( *pem ), Der( *der ) );
    EXPECT_EQ( TestCertificates::Get().Read( "ca-numbered.der" ), Der( *pem ) );
    EXPECT_EQ( kIntermediateName, pem->GetIssuer().MakeString()->GetString() );
    EXPECT_EQ( 7u, pem->GetCRLNumber() );
    EXPECT_EQ( 1u, pem->GetRevokedCount() );
    EXPECT_NEAR( 7 * 86400, pem->GetNextUpdate().Seconds() - pem->GetLastUpdate().Seconds(), 1 );
    EXPECT_TRUE( pem->HasExtension( "crlNumber" ) );
    EXPECT_TRUE( pem->HasExtension( "2.5.29.20" ) );
    EXPECT_FALSE( pem->HasExtension( "authorityKeyIdentifier" ) );

    auto plain = ReadFile( "ca-plain.crl" );
    EXPECT_EQ( 0u, plain->GetCRLNumber() );
    EXPECT_EQ( 0u, plain->GetRevokedCount() );
    EXPECT_EQ( 0u, plain->GetExtensionCount() );
}

TEST_F( CRLTest, ChecksNothingUntilTheSignatureIsVerifiedAgainstItsIssuer ) {
    auto crl = ReadFile( "ca-numbered.crl" );
    Owned<Certificate*> revoked = LoadCertificate( "crl-leaf-10.pem" );
    Owned<Certificate*> kept = LoadCertificate( "crl-leaf-11.pem" );

    EXPECT_EQ( "Cannot check revocation: the CRL signature has not been verified",
               TextOf<DetailedException>( [&] { crl->CheckStatus( *revoked ); } ) );
    EXPECT_EQ(
        "CRL issuer does not match the signing certificate: /CN=Test Intermediate != "
        "/CN=Test Root/O=Korvel Tests",
        TextOf<DetailedException>( [&] { crl->Verify( *LoadCertificate( "root.pem" ) ); } ) );
    EXPECT_FALSE( crl->IsVerified() );
    EXPECT_FALSE( crl->Clone()->IsVerified() );

    crl->Verify( *LoadCertificate( "intermediate.pem" ) );
    ASSERT_TRUE( crl->CheckStatus( *revoked ).Exists() );
    EXPECT_EQ( OpenSSLCRL::keyCompromise, crl->CheckStatus( *revoked ).Get() );
    EXPECT_FALSE( crl->CheckStatus( *kept ).Exists() );
    // Same serial number space, another issuer: not on this list.
    EXPECT_FALSE( crl->CheckStatus( *LoadCertificate( "intermediate.pem" ) ).Exists() );
    auto clone = crl->Clone();
    EXPECT_TRUE( clone->IsVerified() );
    EXPECT_EQ( OpenSSLCRL::keyCompromise, clone->CheckStatus( *revoked ).Get() );
}

TEST_F( CRLTest, RefusesAListWhoseSignatureDoesNotVerify ) {
    std::string der = TestCertificates::Get().Read( "ca-numbered.der" );
    der[der.size() - 5] ^= 0x01;  // inside the signature value
    auto tampered = Read( der );
    std::string text =
        TextOf<OpenSSLError>( [&] { tampered->Verify( *LoadCertificate( "intermediate.pem" ) ); } );
    EXPECT_EQ( 0u, text.rfind( "CRL signature verification failed", 0 ) ) << text;
    EXPECT_FALSE( tampered->IsVerified() );
    EXPECT_THROW( tampered->CheckStatus( *LoadCertificate( "crl-leaf-10.pem" ) ),
                  DetailedException );

    // A list that another key signed under the same issuer name.
    TestCertificates::Get().Run(
        "openssl req -new -x509 -key other.key -subj '/CN=Test Intermediate' -days 30 -out "
        "crl-forger.pem && openssl ca -config crl-ca.cnf -name plain -keyfile other.key -cert "
        "crl-forger.pem -gencrl -out crl-forged.crl" );
    auto forged = ReadFile( "crl-forged.crl" );
    EXPECT_THROW( forged->Verify( *LoadCertificate( "intermediate.pem" ) ), OpenSSLError );
}

TEST_F( CRLTest, RefusesWhatIsNotAList ) {
    for ( std::string bytes :
          { std::string(), std::string( "not a list" ),
            std::string( "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" ),
            TestCertificates::Get().Read( "leaf.der" ) } ) {
        SCOPED_TRACE( bytes );
        std::string text = TextOf<OpenSSLError>( [&] { Read( bytes ); } );
        EXPECT_EQ( 0u, text.rfind( "Failed to parse CRL", 0 ) ) << text;
    }
}

TEST_F( CRLTest, NumbersEachBuildAndContinuesANumberedList ) {
    Owned<Certificate*> issuer = LoadCertificate( "intermediate.pem" );
    Owned<PrivateKey*> key = LoadKey( "intermediate" );
    auto builder = KorvelCryptosystem()->CreateCRLBuilder( *issuer );
    auto first = builder->Build( *key, Crypto::SHA256, m_lastUpdate, m_nextUpdate );
    auto second = builder->Build( *key, Crypto::SHA256, m_lastUpdate, m_nextUpdate );
    EXPECT_EQ( 1u, first->GetCRLNumber() );
    EXPECT_EQ( 2u, second->GetCRLNumber() );
    EXPECT_EQ( 1u, first->GetCRLNumber() );  // builds are independent copies
    EXPECT_EQ( 0u, second->GetRevokedCount() );
    EXPECT_EQ( 0, second->GetExtensionIndex( "authorityKeyIdentifier" ) );
    EXPECT_EQ( 1, second->GetExtensionIndex( "crlNumber" ) );
    EXPECT_EQ( kIntermediateName, second->GetIssuer().MakeString()->GetString() );

    auto numbered = ReadFile( "ca-numbered.crl" );
    auto continued = KorvelCryptosystem()->CreateCRLBuilder( *numbered );
    continued->AddRevokedCertificate( *LoadCertificate( "crl-leaf-11.pem" ), m_lastUpdate,
                                      OpenSSLCRL::superseded );
    auto eighth = continued->Build( *key, Crypto::SHA256, m_lastUpdate, m_nextUpdate );
    EXPECT_EQ( 8u, eighth->GetCRLNumber() );
    EXPECT_EQ(
        9u, continued->Build( *key, Crypto::SHA256, m_lastUpdate, m_nextUpdate )->GetCRLNumber() );
    EXPECT_EQ( 2u, eighth->GetRevokedCount() );
    // The continued list is what the openssl command reads as revoking both leaves.
    EXPECT_NE( std::string::npos,
               OpenSSLVerdict( *eighth, "crl-leaf-11.pem" ).find( "certificate revoked" ) );
    EXPECT_EQ( OpenSSLCRL::superseded,
               eighth->CheckStatus( *LoadCertificate( "crl-leaf-11.pem" ) ).Get() );
    EXPECT_EQ( OpenSSLCRL::keyCompromise,
               eighth->CheckStatus( *LoadCertificate( "crl-leaf-10.pem" ) ).Get() );
}

TEST_F( CRLTest, BuildsListsThatTheOpenSSLCommandAcceptsWithEachReason ) {
    Owned<Certificate*> issuer = LoadCertificate( "intermediate.pem" );
    Owned<Certificate*> leaf = LoadCertificate( "leaf.pem" );  // a negative serial number
    Owned<PrivateKey*> key = LoadKey( "intermediate" );

    struct {
        OpenSSLCRL::Reason reason;
        bool revoked;
        char const* openSSLVerdict;
    } const cases[] = {
        // The reason extension is written even for unspecified.
        { OpenSSLCRL::unspecified, true, "certificate revoked" },
        { OpenSSLCRL::keyCompromise, true, "certificate revoked" },
        { OpenSSLCRL::certificateHold, true, "certificate revoked" },
        // Taken off the list: not revoked.
        { OpenSSLCRL::removeFromCRL, false, "leaf.pem: OK" },
    };

    for ( auto const& row : cases ) {
        SCOPED_TRACE( row.reason );
        auto builder = KorvelCryptosystem()->CreateCRLBuilder( *issuer );
        builder->AddRevokedCertificate( *leaf, m_lastUpdate - TimeDifference( 60 ), row.reason );
        auto built = builder->Build( *key, Crypto::SHA512, m_lastUpdate, m_nextUpdate );
        EXPECT_TRUE( built->IsVerified() );
        Potential<OpenSSLCRL::Reason> status = built->CheckStatus( *leaf );
        EXPECT_EQ( row.revoked, status.Exists() );
        if ( row.revoked ) {
            EXPECT_EQ( row.reason, status.Get() );
        }
        EXPECT_NE( std::string::npos,
                   OpenSSLVerdict( *built, "leaf.pem" ).find( row.openSSLVerdict ) );

        // What was written reads back the same, and verifies against the issuer.
        auto reread = Read( Pem( *built ) );
        EXPECT_EQ( Der( *built ), Der( *reread ) );
        EXPECT_EQ( m_lastUpdate.Seconds(), reread->GetLastUpdate().Seconds() );
        EXPECT_EQ( m_nextUpdate.Seconds(), reread->GetNextUpdate().Seconds() );
        EXPECT_EQ( 1u, reread->GetRevokedCount() );
        reread->Verify( *issuer );
        EXPECT_EQ( status, reread->CheckStatus( *leaf ) );
    }
}

TEST_F( CRLTest, RefusesAForeignIssuersCertificateAndKey ) {
    Owned<Certificate*> issuer = LoadCertificate( "intermediate.pem" );
    auto builder = KorvelCryptosystem()->CreateCRLBuilder( *issuer );
    EXPECT_EQ(
        "Cannot add certificate to CRL: issuers do not match: /CN=Test Intermediate != "
        "/CN=Other",
        TextOf<DetailedException>( [&] {
            builder->AddRevokedCertificate( *LoadCertificate( "other.pem" ), m_lastUpdate,
                                            OpenSSLCRL::keyCompromise );
        } ) );
    // The intermediate itself was issued by the root.
    EXPECT_THROW( builder->AddRevokedCertificate( *issuer, m_lastUpdate, OpenSSLCRL::unspecified ),
                  DetailedException );

    std::string const wrongKey =
        "Cannot build CRL: the signing key is not the key of the CRL issuer /CN=Test Intermediate";
    auto buildWith = [&]( OpenSSLCRLBuilder& b, char const* keyName ) {
        return TextOf<DetailedException>(
            [&] { b.Build( *LoadKey( keyName ), Crypto::SHA256, m_lastUpdate, m_nextUpdate ); } );
    };
    EXPECT_EQ( wrongKey, buildWith( *builder, "root" ) );
    auto continued = KorvelCryptosystem()->CreateCRLBuilder( *ReadFile( "ca-numbered.crl" ) );
    EXPECT_EQ( wrongKey, buildWith( *continued, "other" ) );

    // Refused builds used no numbers and left nothing behind.
    auto built =
        builder->Build( *LoadKey( "intermediate" ), Crypto::SHA256, m_lastUpdate, m_nextUpdate );
    EXPECT_EQ( 1u, built->GetCRLNumber() );
    EXPECT_EQ( 0u, built->GetRevokedCount() );
    EXPECT_EQ(
        8u,
        continued->Build( *LoadKey( "intermediate" ), Crypto::SHA256, m_lastUpdate, m_nextUpdate )
            ->GetCRLNumber() );
}

TEST_F( CRLTest, ExtensionLookups ) {
    auto crl = ReadFile( "ca-numbered.crl" );
    unsigned count = crl->GetExtensionCount();
    ASSERT_EQ( 1u, count );
    EXPECT_EQ( "X509v3 CRL Number", crl->GetExtension( "crlNumber" ).GetName()->GetString() );
    EXPECT_EQ( "Invalid extension index",
               TextOf<DetailedException>( [&] { crl->GetExtension( count ); } ) );
    EXPECT_EQ( "No NID found for extension: noSuchExtension",
               TextOf<DetailedException>( [&] { crl->GetExtensionIndex( "noSuchExtension" ); } ) );
    EXPECT_EQ( -1, crl->GetExtensionIndex( "issuingDistributionPoint" ) );
    EXPECT_EQ( "No extension found: issuingDistributionPoint", TextOf<DetailedException>( [&] {
                   crl->GetExtension( std::string( "issuingDistributionPoint" ) );
               } ) );
}

TEST_F( CRLTest, DistributionPointsGiveTheFullNameURIsInOrder ) {
    TestCertificates const& files = TestCertificates::Get();
    files.Write( "crl-dp.cnf",
                 "[dp]\ncrlDistributionPoints = dp1, dp2, dp3\n"
                 "[dp1]\nfullname = URI:http://crl.example/one.crl, email:ops@example.com\n"
                 "[dp2]\nrelativename = rel\n[rel]\nCN = Relative\n"
                 "[dp3]\nfullname = dirName:dir, URI:ldap://crl.example/two\n"
                 "[dir]\nCN = Directory\n" );
    files.Run(
        "openssl x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key "
        "-days 30 -set_serial 0x12 -extfile crl-dp.cnf -extensions dp -out crl-dp.pem" );
    Owned<Certificate*> certificate = LoadCertificate( "crl-dp.pem" );
    Range<std::uint8_t const*> value =
        certificate->GetExtension( "crlDistributionPoints" ).GetEncodedValue();
    EXPECT_EQ(
        ( std::vector<std::string>{ "http://crl.example/one.crl", "ldap://crl.example/two" } ),
        CRLDistributionPoints( value ).GetURLs() );

    std::vector<std::uint8_t> truncated( value.begin(), value.end() - 3 );
    EXPECT_TRUE( CRLDistributionPoints( AllAsArray( truncated ) ).GetURLs().empty() );
    EXPECT_TRUE( CRLDistributionPoints( Range<std::uint8_t const*>() ).GetURLs().empty() );
}

}  // namespace
