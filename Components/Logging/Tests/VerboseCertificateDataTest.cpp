// VerboseCertificateDataTest.cpp - certificates described in JSON.

#include "Logging/VerboseCertificateData.h"

#include <json/reader.h>
#include <json/value.h>

#include <string>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "TestSupport/TestCertificates.h"
#include "XML/JSONWriter.h"

namespace {

Json::Value Parse( std::string const& text ) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE( reader.parse( text, value ) ) << text;
    return value;
}

TEST( VerboseCertificateDataTest, DescribesCertificatesWithAndWithoutExtensions ) {
    TestCertificates const& files = TestCertificates::Get();
    TextSource bareText( files.Read( "bare.pem" ) );
    OpenSSLCertificate bare( static_cast<OctetSource&>( bareText ) );
    ASSERT_EQ( 0u, bare.GetExtensionCount() );
    Json::Value described = Parse( GetVerboseCertificateData( bare ) );
    ASSERT_EQ( 1u, described.size() );
    Json::Value const& details = described["CertificateDetails"];
    EXPECT_EQ( "/CN=Bare", details["Subject"].asString() );
    EXPECT_EQ( "/CN=Bare", details["Issuer"].asString() );
    EXPECT_EQ( bare.GetFingerprint(), details["Fingerprint"].asString() );
    EXPECT_EQ( bare.GetSerialNumber(), details["SerialNumber"].asString() );
    EXPECT_TRUE( details["ExtensionCount"].isUInt() );
    EXPECT_EQ( 0u, details["ExtensionCount"].asUInt() );
    EXPECT_TRUE( details["Extensions"].isArray() );
    EXPECT_EQ( 0u, details["Extensions"].size() );

    TextSource leafText( files.Read( "leaf.pem" ) );
    OpenSSLCertificate leaf( static_cast<OctetSource&>( leafText ) );
    Json::Value extensions =
        Parse( GetVerboseCertificateData( leaf ) )["CertificateDetails"]["Extensions"];
    ASSERT_EQ( leaf.GetExtensionCount(), extensions.size() );
    for ( unsigned i = 0; i < extensions.size(); ++i ) {
        SCOPED_TRACE( i );
        ASSERT_EQ( 1u, extensions[i].size() );
        Json::Value const& extension = extensions[i]["Extension"];
        EXPECT_EQ( i, extension["index"].asUInt() );
        EXPECT_EQ( leaf.GetExtension( i ).GetName()->GetString(), extension["name"].asString() );
        EXPECT_EQ( leaf.GetExtension( i ).MakeStringValue()->GetString(),
                   extension["value"].asString() );
    }
    int san = leaf.GetExtensionIndex( "subjectAltName" );
    EXPECT_EQ( "DNS: leaf.example, DNS: www.leaf.example, Email: admin@leaf.example",
               extensions[san]["Extension"]["value"].asString() );
}

TEST( VerboseCertificateDataTest, DescribesCollectionsInOrderInsideTheCurrentValue ) {
    TestCertificates const& files = TestCertificates::Get();
    TextSource empty( "" );
    Json::Value none = Parse( GetVerboseCertificateData(
        OpenSSLCertificateCollection( static_cast<OctetSource&>( empty ) ) ) );
    EXPECT_TRUE( none["Certificates"].isArray() );
    EXPECT_EQ( 0u, none["Certificates"].size() );

    TextSource two( files.Read( "leaf.pem" ) + files.Read( "root.pem" ) );
    OpenSSLCertificateCollection collection( static_cast<OctetSource&>( two ) );
    JSONWriter writer;
    writer.StartObject( "Server Certificate Chain" );
    SerializeVerboseCertificateData( writer, collection );
    writer.EndObject();
    Json::Value written = Parse( writer.GetString( false ) );
    Json::Value const& certificates = written["Server Certificate Chain"]["Certificates"];
    ASSERT_EQ( 2u, certificates.size() );
    EXPECT_EQ( "/CN=leaf.example", certificates[0]["CertificateDetails"]["Subject"].asString() );
    EXPECT_EQ( "/CN=Test Root/O=Korvel Tests",
               certificates[1]["CertificateDetails"]["Subject"].asString() );
}

}  // namespace
