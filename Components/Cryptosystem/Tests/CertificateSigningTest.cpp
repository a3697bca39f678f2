// CertificateSigningTest.cpp - signing requests, the certificate signer and its extension
// builder, and the system's registered object identifiers.

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLASN1BitString.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateSigning.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/StringSink.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/TestCertificates.h"

namespace {

using CryptoTest::LoadKey;
using CryptoTest::TextOf;

// The process-wide cryptosystem with the system's identifiers registered.
class SigningTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CryptoTest::InstallCryptosystemWithSystemIdentifiers(); }

    static Owned<CertificateName*> Name( std::string const& commonName ) {
        Owned<CertificateName*> name( KorvelCryptosystem()->NewCertificateName() );
        name->SetCommonName( commonName );
        return name;
    }

    // A signer of the root key with the root as issuer name and a day of validity.
    static Owned<CertificateSigner*> RootSigner( PrivateKey const& key ) {
        Owned<CertificateSigner*> signer( key.NewCertificateSigner( Crypto::SHA256 ) );
        signer->SetIssuer( *Name( "Test Root" ) );
        signer->SetNotAfterDuration( TimeDifference( 86400 ) );
        return signer;
    }

    static Owned<CertificateSigningRequest*> Request( PrivateKey const& key,
                                                      std::string const& commonName ) {
        Owned<PublicKey*> publicKey( key.NewPublicKey() );
        Owned<CertificateSigningRequest*> request(
            KorvelCryptosystem()->NewCertificateSigningRequest( *publicKey ) );
        request->SetSubject( *Name( commonName ) );
        return request;
    }

    static std::vector<std::string> ExtensionNames( Certificate const& certificate ) {
        std::vector<std::string> names;
        for ( unsigned i = 0; i < certificate.GetExtensionCount(); ++i ) {
            names.push_back( certificate.GetExtension( i ).GetName()->GetString() );
        }
        return names;
    }

    static std::string LongName( int nid ) { return OBJ_nid2ln( nid ); }
};

TEST_F( SigningTest, NamesWhatIsMissingInOrder ) {
    Owned<PrivateKey*> key = LoadKey( "root" );
    Owned<CertificateSigner*> signer( key->NewCertificateSigner( Crypto::SHA256 ) );
    Owned<PublicKey*> publicKey( key->NewPublicKey() );
    Owned<CertificateSigningRequest*> request(
        KorvelCryptosystem()->NewCertificateSigningRequest( *publicKey ) );
    using Missing = OpenSSLCertificateSigner::MissingRequiredInfo;
    auto sign = [&] { signer->Sign( *request ); };
    EXPECT_EQ( "MissingRequiredInfo: Missing required information issuer",
               TextOf<Missing>( sign ) );
    signer->SetIssuer( *Name( "Test Root" ) );
    EXPECT_EQ( "MissingRequiredInfo: Missing required information subject",
               TextOf<Missing>( sign ) );
    request->SetSubject( *Name( "Subject" ) );
    EXPECT_EQ( "MissingRequiredInfo: Missing required information notAfter duration",
               TextOf<Missing>( sign ) );
    signer->SetNotAfterDuration( TimeDifference( 60 ) );
    EXPECT_EQ( "/CN=Subject", signer->Sign( *request )->GetSubject().MakeString()->GetString() );
}

TEST_F( SigningTest, IssuesVersion3WithValiditySpanAndFreshShortSerials ) {
    Owned<PrivateKey*> key = LoadKey( "root" );
    Owned<CertificateSigner*> signer = RootSigner( *key );
    signer->SetNotBeforeDuration( TimeDifference( -86400 ) );
    signer->SetNotAfterDuration( TimeDifference( 3600 ) );
    Owned<CertificateSigningRequest*> request = Request( *key, "Subject" );
    double now = static_cast<double>( std::time( nullptr ) ) - 978307200;
    Owned<Certificate*> first = signer->Sign( *request );
    Owned<Certificate*> second = signer->Sign( *request );

    EXPECT_EQ( 3u, first->GetVersion() );
    EXPECT_EQ( "/CN=Test Root", first->GetIssuer().MakeString()->GetString() );
    EXPECT_NEAR( now - 86400, first->GetNotBeforeDate().Seconds(), 5 );
    EXPECT_NEAR( now + 3600, first->GetNotAfterDate().Seconds(), 5 );
    EXPECT_TRUE( first->IsSignedBy( *Owned<PublicKey*>( key->NewPublicKey() ) ) );

    // 20 random bytes with the top bit clear: never negative, never longer than 20 octets.
    std::string serial = first->GetSerialNumber();
    EXPECT_NE( serial, std::string( second->GetSerialNumber() ) );
    for ( Certificate const* certificate : { first.Get(), second.Get() } ) {
        auto const& real = dynamic_cast<OpenSSLCertificate const&>( *certificate );
        ASN1_INTEGER const* number = X509_get0_serialNumber( real.GetX509() );
        EXPECT_EQ( V_ASN1_INTEGER, ASN1_STRING_type( number ) );  // not negative
        int length = ASN1_STRING_length( number );
        EXPECT_LE( length, 20 );
        if ( length == 20 ) {
            EXPECT_LT( ASN1_STRING_get0_data( number )[0], 0x80 );
        }
    }
    // Signing changed neither the signer nor the request.
    EXPECT_EQ( 3600, signer->GetNotAfterDuration().Seconds() );
    EXPECT_EQ( "/CN=Subject", request->GetSubject().MakeString()->GetString() );
}

TEST_F( SigningTest, AddsItsOwnExtensionsAfterTheBuildersInOrder ) {
    Owned<PrivateKey*> rootKey = LoadKey( "root" );
    Owned<CertificateSigner*> signer = RootSigner( *rootKey );
    Owned<CertificateSigningRequest*> request = Request( *LoadKey( "leaf" ), "leaf" );
    std::string const ski = LongName( NID_subject_key_identifier );
    std::string const aki = LongName( NID_authority_key_identifier );
    std::string const san = LongName( NID_subject_alt_name );
    std::string const eku = LongName( NID_ext_key_usage );

    EXPECT_EQ( std::vector<std::string>{ ski }, ExtensionNames( *signer->Sign( *request ) ) );

    // With an issuer certificate the authority key identifier follows; DNS names are kept as
    // given, duplicates too, and are not critical.
    Owned<CertificateSigningRequest*> rootRequest = Request( *rootKey, "Test Root" );
    Owned<Certificate*> root = signer->Sign( *rootRequest );
    signer->SetIssuer( *root );
    request->AddDNSName( "leaf.example" );
    request->AddDNSName( "leaf.example" );
    Owned<Certificate*> leaf = signer->Sign( *request );
    EXPECT_EQ( ( std::vector<std::string>{ ski, san, aki } ), ExtensionNames( *leaf ) );
    EXPECT_EQ( "DNS: leaf.example, DNS: leaf.example",
               leaf->GetExtension( "subjectAltName" ).MakeStringValue()->GetString() );
    EXPECT_FALSE( leaf->GetExtension( "subjectAltName" ).IsCritical() );
    EXPECT_TRUE( leaf->IsSignedBy( root->GetPublicKey() ) );

    Owned<ExtensionBuilder*> builder( signer->NewExtensionBuilder() );
    auto& extensions = dynamic_cast<OpenSSLExtensionBuilder&>( *builder );
    builder->NewBasicConstraints( true, 2u );
    builder->NewBitString( "keyUsage", true ).SetBit( 5, true );
    extensions.extendedKeyUsage.WithServerAuth();
    Owned<Certificate*> withBuilder = signer->Sign( *request, *builder );
    EXPECT_EQ( ( std::vector<std::string>{ LongName( NID_basic_constraints ),
                                           LongName( NID_key_usage ), eku, ski, san, aki } ),
               ExtensionNames( *withBuilder ) );
    EXPECT_TRUE( withBuilder->IsCA() );
    EXPECT_EQ( 2u, withBuilder->GetExtension( "basicConstraints" )
                       .DecodeAsBasicConstraints()
                       ->GetPathLength()
                       .Get() );
    auto usageOf = []( Certificate const& certificate ) {
        return X509_get_extended_key_usage(
            dynamic_cast<OpenSSLCertificate const&>( certificate ).GetX509() );
    };
    EXPECT_EQ( XKU_SSL_SERVER, usageOf( *withBuilder ) );

    extensions.extendedKeyUsage.WithClientAuth();
    EXPECT_EQ( XKU_SSL_SERVER | XKU_SSL_CLIENT, usageOf( *signer->Sign( *request, *builder ) ) );
}

TEST_F( SigningTest, BuilderRefusesDuplicatesAndExtensionsTheSignerSets ) {
    Owned<PrivateKey*> key = LoadKey( "root" );
    Owned<CertificateSigner*> signer = RootSigner( *key );
    Owned<ExtensionBuilder*> builder( signer->NewExtensionBuilder() );
    builder->NewBasicConstraints( false, Potential<unsigned>() );
    using Duplicate = OpenSSLExtensionBuilder::DuplicateExtensionName;
    EXPECT_EQ( "DuplicateExtensionName:  basicConstraints", TextOf<Duplicate>( [&] {
                   builder->NewBasicConstraints( true, Potential<unsigned>() );
               } ) );
    builder->Reset();
    builder->NewBasicConstraints( true, Potential<unsigned>() );
    auto& extensions = dynamic_cast<OpenSSLExtensionBuilder&>( *builder );
    EXPECT_EQ( 1u, extensions.GetExtensionCount() );
    EXPECT_EQ( "InvalidIndex: ", TextOf<OpenSSLExtensionBuilder::InvalidIndex>(
                                     [&] { extensions.BuildExtension( 1 ); } ) );

    builder->NewBitString( "subjectKeyIdentifier", false ).SetBit( 0, true );
    Owned<CertificateSigningRequest*> request = Request( *key, "Subject" );
    EXPECT_EQ( "InvalidExtension:  Not allowed to manually specify extension '" +
                   LongName( NID_subject_key_identifier ) + "'",
               TextOf<OpenSSLCertificateSigner::InvalidExtension>(
                   [&] { signer->Sign( *request, *builder ); } ) );

    builder->Reset();
    builder->NewBitString( "1.3.6.1.4.1.58213.96.1", false );
    EXPECT_THROW( signer->Sign( *request, *builder ),
                  OpenSSLCertificateExtension::InvalidExtensionName );
}

TEST_F( SigningTest, RequestsReadWriteAndCarryDNSNamesOnlyBesideThem ) {
    Owned<PrivateKey*> key = LoadKey( "leaf" );
    Owned<CertificateSigningRequest*> request = Request( *key, "written" );
    request->Sign( *key, Crypto::SHA256 );
    StringSink pem;
    request->WritePEM( pem );
    TextSource source( pem.GetString() );
    Owned<CertificateSigningRequest*> read(
        KorvelCryptosystem()->NewCertificateSigningRequest( source ) );
    EXPECT_EQ( "/CN=written", read->GetSubject().MakeString()->GetString() );

    EXPECT_EQ(
        "Invalid empty dnsValue",
        std::string( TextOf<OpenSSLError>( [&] { request->AddDNSName( "" ); } ) ).substr( 0, 22 ) );
    Owned<CertificateSigningRequest*> clone( request->NewClone() );
    EXPECT_TRUE( clone->GetSubject().Equals( request->GetSubject() ) );

    // A request made by openssl that asks for names yields a certificate without them until
    // names are added here.
    TestCertificates::Get().Run(
        "openssl req -new -key leaf.key -subj /CN=asking -addext subjectAltName=DNS:asked.example "
        "-out asking.csr" );
    TextSource asking( TestCertificates::Get().Read( "asking.csr" ) );
    OpenSSLCertificateSigningRequest fromOpenSSL( static_cast<OctetSource&>( asking ) );
    EXPECT_FALSE( fromOpenSSL.HasSubjectAltNames() );
    Owned<CertificateSigner*> signer = RootSigner( *LoadKey( "root" ) );
    EXPECT_FALSE( signer->Sign( fromOpenSSL )->HasExtension( "subjectAltName" ) );
    fromOpenSSL.AddDNSName( "added.example" );
    EXPECT_EQ( "DNS: added.example", signer->Sign( fromOpenSSL )
                                         ->GetExtension( "subjectAltName" )
                                         .MakeStringValue()
                                         ->GetString() );

    TextSource nothing( "no request" );
    EXPECT_THROW( OpenSSLCertificateSigningRequest( static_cast<OctetSource&>( nothing ) ),
                  OpenSSLCertificateSigningRequest::NoCSRFound );
    // A request whose signature does not match its content.
    std::string tampered = TestCertificates::Get().Read( "asking.csr" );
    std::string::size_type body = tampered.find( '\n' ) + 40;
    tampered[body] = tampered[body] == 'A' ? 'B' : 'A';
    TextSource broken( tampered );
    EXPECT_ANY_THROW( OpenSSLCertificateSigningRequest( static_cast<OctetSource&>( broken ) ) );
}

TEST_F( SigningTest, IssuerCertificateMustBelongToTheKey ) {
    Owned<PrivateKey*> rootKey = LoadKey( "root" );
    Owned<CertificateSigner*> signer = RootSigner( *rootKey );
    Owned<Certificate*> root = signer->Sign( *Request( *rootKey, "Test Root" ) );
    signer->SetIssuer( *root );
    TextSource other( TestCertificates::Get().Read( "other.pem" ) );
    OpenSSLCertificate foreign( static_cast<OctetSource&>( other ) );
    std::string text = TextOf<OpenSSLCertificateSigner::MismatchingPrivateKey>(
        [&] { signer->SetIssuer( foreign ); } );
    EXPECT_EQ(
        0u,
        text.rfind( "MismatchingPrivateKey: Issuer certificate does not match private key ", 0 ) )
        << text;
    Owned<Certificate*> issued = signer->Sign( *Request( *LoadKey( "leaf" ), "leaf" ) );
    EXPECT_TRUE( issued->GetIssuer().Equals( root->GetSubject() ) );
    EXPECT_TRUE( issued->HasExtension( "authorityKeyIdentifier" ) );

    Owned<CertificateSigner*> clone( signer->NewClone() );
    EXPECT_TRUE(
        clone->Sign( *Request( *LoadKey( "leaf" ), "leaf" ) )->IsSignedBy( root->GetPublicKey() ) );
}

TEST_F( SigningTest, RegisteredIdentifiersResolveToTheirNames ) {
    struct {
        char const* oid;
        char const* longName;
    } const cases[] = {
        { KorvelOID::kPermissionGrant, "Korvel Protocol 315 Permission Grant" },
        { KorvelOID::kPermissionHas, "Korvel Protocol 315 Permission Has" },
        { KorvelOID::kTLS314Flag, "Korvel Protocol 314 TLS Flag" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.oid );
        OpenSSLCertificateExtensionOwned extension( c.oid );
        EXPECT_EQ( c.longName, extension.GetName()->GetString() );
    }
    EXPECT_EQ( OBJ_txt2nid( KorvelOID::kPermissionHas ), OBJ_txt2nid( "KorvelPermissionHas" ) );
    EXPECT_FALSE(
        dynamic_cast<OpenSSLCertificate const&>(
            *RootSigner( *LoadKey( "root" ) )->Sign( *Request( *LoadKey( "leaf" ), "x" ) ) )
            .HasExtension( KorvelOID::kPermissionHas ) );
}

}  // namespace
