// URLAuthMapTest.cpp - building the credential map and choosing a URL's credentials.

#include "Download/URLAuthMap.h"

#include <gtest/gtest.h>

#include "Cryptosystem/DataProtection.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/TestCertificates.h"

namespace {

ProtectedString Protect( std::string text ) {
    return ProtectedString( text, DataProtection::GetDefaultProtectorType() );
}

// The user name of the credentials answered, or "-" for none.
std::string UserFor( URLAuthMap const& map, std::string const& url ) {
    Potential<ClientAuthentication> const found = map.Lookup( url );
    return found.Exists() ? found.Get().userAndPass.user : "-";
}

}  // namespace

class URLAuthMapTest : public ::testing::Test {
protected:
    ScopedDataProtection m_protection;
};

TEST_F( URLAuthMapTest, LookupChoosesLongestCoveringEntry ) {
    URLAuthMap map;
    map.AddEntry( "https://srv/", "root", Protect( "p" ) );
    map.AddEntry( "https://srv/pkg/", "pkg", Protect( "p" ) );
    map.AddEntry( "https://port:8443/", "port", Protect( "p" ) );
    map.AddEntry( "https://q/?a=1", "query", Protect( "p" ) );
    map.AddEntry( "http://plain/pk", "prefix", Protect( "p" ) );
    map.AddEntry( "https://tie/b", "b", Protect( "p" ) );
    map.AddEntry( "https://tie/a", "a", Protect( "p" ) );

    struct Case {
        char const* url;
        char const* user;
    } const cases[] = {
        { "https://SRV/pkg/a.zip", "pkg" },
        { "HTTPS://srv/other", "root" },
        { "https://user:pw@srv/pkg/x", "pkg" },  // user information plays no part
        { "https://port/x", "-" },               // 8443 against no port
        { "https://port:8443/x", "port" },
        { "https://srv:443/x", "-" },  // an explicit default port is a port
        { "https://q/x?a=1", "query" },
        { "https://q/x", "-" },
        { "https://q/x?a=2", "-" },
        { "http://plain/pkg/a", "prefix" },  // a plain prefix, no segment boundary
        { "https://plain/pkg/a", "-" },
        { "https://tie/ab", "a" },  // equal lengths: the smaller text wins
        { "https://tie/b", "b" },
        { "not a url", "-" },
    };

    for ( Case const& c : cases ) {
        EXPECT_EQ( c.user, UserFor( map, c.url ) ) << c.url;
    }
    EXPECT_EQ( "-", UserFor( URLAuthMap(), "https://srv/" ) );
}

TEST_F( URLAuthMapTest, SameTextReplacesOtherCaseAddsAndCopiesKeepPasswords ) {
    URLAuthMap map;
    map.AddEntry( "https://srv/", "first", Protect( "one" ) );
    map.AddEntry( "https://srv/", "second", Protect( "two" ) );
    map.AddEntry( "https://SRV/x/", "upper", Protect( "three" ) );
    URLAuthMap const copy = map;
    Potential<ClientAuthentication> const found = copy.Lookup( "https://srv/y" );
    ASSERT_TRUE( found.Exists() );
    EXPECT_EQ( ClientAuthentication::kUserAndPass, found.Get().kind );
    EXPECT_EQ( "second", found.Get().userAndPass.user );
    EXPECT_EQ( "two", std::string( found.Get().userAndPass.password.GetUnsafeString().c_str() ) );
    EXPECT_EQ( "upper", UserFor( copy, "https://srv/x/y" ) );

    CapturedLog log;
    map.AddEntry( "", "none", Protect( "p" ) );
    EXPECT_TRUE( log.Contains( "URL failed to parse, skipping adding auth entry: " ) );
}

TEST_F( URLAuthMapTest, BuiltFromSettingsMaps ) {
    TestCertificates const& pki = TestCertificates::Get();
    using Entry = std::map<std::string, AppConfigValue>;
    std::vector<Entry> const entries = {
        { { "User", std::string( "nourl" ) }, { "Pass", Protect( "p" ) } },
        { { "URL", std::string( "https://plainpass/" ) },
          { "User", std::string( "u" ) },
          { "Pass", std::string( "not protected" ) } },
        { { "URL", std::string( "https://both/" ) },
          { "User", std::string( "basic" ) },
          { "Pass", Protect( "p" ) },
          { "Certificate", pki.Read( "leaf.pem" ) },
          { "PrivateKey", Protect( pki.Read( "leaf.key" ) ) } },
        { { "URL", std::string( "https://urlonly/" ) } },
        { { "URL", std::string( "https://nokey/" ) }, { "Certificate", pki.Read( "leaf.pem" ) } },
        { { "URL", std::string( "https://badkey/" ) },
          { "Certificate", pki.Read( "leaf.pem" ) },
          { "PrivateKey", Protect( "garbage" ) } },
        { { "URL", std::string( "https://cert/" ) },
          { "Certificate", pki.Read( "leaf.pem" ) },
          { "PrivateKey", Protect( pki.Read( "leaf.key" ) ) } },
    };
    CapturedLog log;
    URLAuthMap const map( entries );
    std::string const text = log.AllText();
    for ( char const* line :
          { "Skipping invalid auth value: missing configuration 'url' string config",
            "Skipping invalid basic auth value: missing configuration 'Pass' string config",
            "Skipping invalid certificate auth value: missing configuration 'PrivateKey' string "
            "config",
            "Skipping invalid certificate auth: cannot read key/certificate: " } ) {
        EXPECT_NE( std::string::npos, text.find( line ) ) << line;
    }
    EXPECT_EQ( 4u, log.Statements().size() );  // the URL-only map is skipped silently
    EXPECT_EQ( "-", UserFor( map, "https://plainpass/" ) );
    EXPECT_EQ( "basic", UserFor( map, "https://both/" ) );
    EXPECT_FALSE( map.Lookup( "https://urlonly/" ).Exists() );
    EXPECT_FALSE( map.Lookup( "https://badkey/" ).Exists() );
    Potential<ClientAuthentication> const cert = map.Lookup( "https://cert/a" );
    ASSERT_TRUE( cert.Exists() );
    EXPECT_EQ( ClientAuthentication::kClientCertificate, cert.Get().kind );
    EXPECT_NE( nullptr, cert.Get().certificateAuth.identity );
}
