// CurlTLSTest.cpp - HTTPS transfers against the stub server: verification, trusted hosts,
// redirects from them, revocation lists taking effect and client certificates.

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"
#include "Cryptosystem/SSLIdentity.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Download/Curl.h"
#include "FetchTestServers.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/VectorSink.h"
#include "TestSupport/CapturedLog.h"

namespace {

std::unique_ptr<OpenSSLCRL> ReadTestCRL() {
    std::string pem = FileToString( FetchTestPKI::Get().Path( "ca.crl" ) );
    OctetRangeSource source( AsOctets( pem ) );
    return KorvelCryptosystem()->ReadCRL( source );
}

class CurlTLSTest : public ::testing::Test {
protected:
    static StubServer* Start( std::string const& name, std::vector<std::string> extra = {} ) {
        FetchTestPKI& pki = FetchTestPKI::Get();
        std::vector<std::string> options = { "--cert", pki.Path( name + ".pem" ), "--key",
                                             pki.Path( name + ".key" ) };
        options.insert( options.end(), extra.begin(), extra.end() );
        auto* server = new StubServer( "https", options );
        server->SetScheme( "https" );
        return server;
    }

    static void SetUpTestSuite() {
        s_good = Start( "server" );
        s_revoked = Start( "revoked" );
    }

    static void TearDownTestSuite() {
        delete s_good;
        delete s_revoked;
    }

    void TrustTestCA() {
        m_config.SetString( "TrustedCertPath", FetchTestPKI::Get().Path( "ca.pem" ) );
    }

    static StubServer* s_good;
    static StubServer* s_revoked;
    ScopedDataProtection m_protection;
    MockAppConfig m_config;
};

StubServer* CurlTLSTest::s_good = nullptr;
StubServer* CurlTLSTest::s_revoked = nullptr;

}  // namespace

TEST_F( CurlTLSTest, VerifiedServerGivesItsChain ) {
    {
        Curl untrusted( s_good->URL( "/file?size=10" ), Curl::REQUEST_HEAD, {}, m_config,
                        Curl::PROXY_FROM_SETTINGS );
        EXPECT_FALSE( untrusted.Fetch() );
        EXPECT_FALSE( untrusted.IsRemoteCertificateChainVerified() );
    }
    TrustTestCA();
    Curl curl( s_good->URL( "/file?size=10" ), Curl::REQUEST_HEAD, {}, m_config,
               Curl::PROXY_FROM_SETTINGS );
    EXPECT_EQ( curl.GetRemoteCertificateChain(), nullptr );
    EXPECT_TRUE( curl.Fetch() );
    auto chain = curl.GetRemoteCertificateChain();
    ASSERT_NE( chain, nullptr );
    EXPECT_EQ( chain->GetCertificateCount(), 2u );
    EXPECT_TRUE( chain->GetCertificate( 0 ).HasExtension( "crlDistributionPoints" ) );
    EXPECT_TRUE( curl.IsRemoteCertificateChainVerified() );
}

TEST_F( CurlTLSTest, TrustedHostsAreExemptOnlyWhenNamedExactly ) {
    struct {
        char const* trusted;
        bool fetched;
    } const cases[] = {
        { "fetch.test", true }, { "FETCH.TEST", true },  { "*.", false },
        { "*.test", false },    { "other.test", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.trusted );
        m_config.SetString( "TrustedHostList", c.trusted );
        Curl curl( s_good->URL( "/file?size=10", "fetch.test" ), Curl::REQUEST_HEAD, {}, m_config,
                   Curl::PROXY_FROM_SETTINGS );
        curl.AddLoopbackAliasForTesting( "fetch.test", s_good->Port() );
        EXPECT_EQ( curl.Fetch(), c.fetched );
        // Nothing is verified for an exempt host, so no chain is recorded.
        EXPECT_EQ( curl.GetRemoteCertificateChain() == nullptr, c.fetched );
    }
}

TEST_F( CurlTLSTest, TrustedHostDoesNotRedirectUnverified ) {
    m_config.SetString( "TrustedHostList", "fetch.test" );
    std::string elsewhere = s_good->URL( "/file?size=10", "other.test" );
    Curl curl( s_good->URL( "/goto?url=" + elsewhere, "fetch.test" ), Curl::REQUEST_HEAD, {},
               m_config, Curl::PROXY_FROM_SETTINGS );
    curl.AddLoopbackAliasForTesting( "fetch.test", s_good->Port() );
    curl.AddLoopbackAliasForTesting( "other.test", s_good->Port() );
    std::size_t before = s_good->Requests().size();
    EXPECT_FALSE( curl.Fetch() );
    EXPECT_EQ( curl.m_responseCode, 302 );
    EXPECT_EQ( s_good->Requests().size(), before + 1 );
}

TEST_F( CurlTLSTest, RedirectToAnotherHostIsVerifiedThere ) {
    // Followed from a verified host to another one: verified there too.
    std::string elsewhere = s_good->URL( "/file?size=10", "other.test" );
    Curl curl( s_good->URL( "/goto?url=" + elsewhere, "fetch.test" ), Curl::REQUEST_HEAD, {},
               m_config, Curl::PROXY_FROM_SETTINGS );
    curl.AddLoopbackAliasForTesting( "fetch.test", s_good->Port() );
    curl.AddLoopbackAliasForTesting( "other.test", s_good->Port() );
    m_config.SetString( "TrustedHostList", "other.test" );
    EXPECT_FALSE( curl.Fetch() );
    TrustTestCA();
    Curl trusted( s_good->URL( "/goto?url=" + elsewhere, "fetch.test" ), Curl::REQUEST_HEAD, {},
                  m_config, Curl::PROXY_FROM_SETTINGS );
    trusted.AddLoopbackAliasForTesting( "fetch.test", s_good->Port() );
    trusted.AddLoopbackAliasForTesting( "other.test", s_good->Port() );
    EXPECT_TRUE( trusted.Fetch() );
}

TEST_F( CurlTLSTest, RevokedLeafIsRefusedOnceItsListIsLoaded ) {
    TrustTestCA();
    auto crl = ReadTestCRL();
    ASSERT_EQ( crl->GetRevokedCount(), 1u );

    struct {
        StubServer* server;
        bool withList;
        bool fetched;
    } const cases[] = {
        { s_revoked, false, true },  // without the list the revocation is unknown
        { s_revoked, true, false },
        { s_good, true, true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.server == s_revoked ) + std::to_string( c.withList ) );
        Curl curl( c.server->URL( "/file?size=10" ), Curl::REQUEST_HEAD, {}, m_config,
                   Curl::PROXY_FROM_SETTINGS );
        if ( c.withList ) {
            curl.AddCRL( *crl );
        }
        EXPECT_EQ( curl.Fetch(), c.fetched ) << curl.m_lastError;
    }
}

TEST_F( CurlTLSTest, ClientCertificateIsPresented ) {
    FetchTestPKI& pki = FetchTestPKI::Get();
    std::unique_ptr<StubServer> server(
        Start( "server", { "--client-ca", pki.Path( "ca.pem" ) } ) );
    TrustTestCA();
    {
        Curl anonymous( server->URL( "/file?size=10" ), Curl::REQUEST_HEAD, {}, m_config,
                        Curl::PROXY_FROM_SETTINGS );
        EXPECT_FALSE( anonymous.Fetch() );
    }
    std::string keyText = FileToString( pki.Path( "client.key" ) );
    std::string certificateText = FileToString( pki.Path( "client.pem" ) );
    OctetRangeSource keySource( AsOctets( keyText ) );
    OctetRangeSource certificateSource( AsOctets( certificateText ) );
    std::unique_ptr<PrivateKey> key(
        KorvelCryptosystem()->NewPrivateKey( keySource, EmptyOctetRange() ) );
    std::unique_ptr<CertificateCollection> certificates(
        KorvelCryptosystem()->NewCertificateCollection( certificateSource ) );
    std::unique_ptr<SSLIdentity> identity(
        KorvelCryptosystem()->NewSSLIdentity( *key, *certificates ) );
    CapturedLog log( 41 );
    Curl curl( server->URL( "/file?size=10" ), Curl::REQUEST_HEAD,
               ClientAuthentication( ClientCertificateAuth( *identity ) ), m_config,
               Curl::PROXY_FROM_SETTINGS );
    EXPECT_TRUE( curl.Fetch() ) << curl.m_lastError;
    EXPECT_TRUE( log.Contains( "Setting up client certificate authentication" ) );
}
