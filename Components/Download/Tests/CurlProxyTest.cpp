// CurlProxyTest.cpp - proxy settings and transfers through a stub proxy: the absolute-form request,
// Basic and NTLM authentication, bypassing, and passwords kept out of the log.

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Download/Curl.h"
#include "Download/ProxySettings.h"
#include "FetchTestServers.h"
#include "Foundation/VectorSink.h"
#include "TestSupport/CapturedLog.h"

TEST( ProxySettingsTest, ReadsTypePortAndBypassList ) {
    struct {
        char const* type;
        ProxySettings::Type expected;
    } const types[] = {
        { "  ntlm ", ProxySettings::PROXY_NTLM },
        { "Basic", ProxySettings::PROXY_BASIC },
        { "", ProxySettings::PROXY_NONE },
        { "socks", ProxySettings::PROXY_UNKNOWN },
    };

    for ( auto const& c : types ) {
        MockAppConfig config;
        config.SetString( "ProxyType", c.type );
        config.SetString( "ProxyServer", "proxy.test" );
        EXPECT_EQ( ProxySettings( config ).GetType(), c.expected ) << c.type;
    }
    MockAppConfig config;
    config.SetString( "ProxyType", "BASIC" );
    config.SetString( "ProxyPort", "8080" );
    config.SetString( "ProxyPassword", "pw" );
    config.SetString( "BypassProxyHostList", "a.test,*.b.test" );
    ProxySettings settings( config );
    EXPECT_EQ( settings.GetPort(), 8080u );
    EXPECT_STREQ( settings.GetPass().c_str(), "pw" );
    EXPECT_EQ( settings.GetBypassProxyList(),
               ( std::vector<std::string>{ "a.test", "*.b.test", "localhost", "127.0.0.1" } ) );
    config.SetString( "ProxyPort", "80a" );
    EXPECT_EQ( ProxySettings( config ).GetPort(), 0u );
    config.SetNumeric( "ProxyPort", 3128 );
    EXPECT_EQ( ProxySettings( config ).GetPort(), 3128u );
}

namespace {

struct ProxyCase {
    std::string body;
    std::string log;
};

ProxyCase FetchThrough( MockAppConfig const& config,
                        std::string const& url,
                        Curl::ProxyMode mode = Curl::PROXY_FROM_SETTINGS ) {
    CapturedLog log( 100 );
    VectorSink sink;
    {
        Curl curl( url, Curl::REQUEST_GET, {}, config, mode );
        curl.SetDataSink( sink );
        curl.Fetch();
    }
    return { std::string( sink.GetVector().begin(), sink.GetVector().end() ), log.AllText() };
}

MockAppConfig ProxyConfig( std::string const& type,
                           StubServer const& proxy,
                           std::string const& user,
                           std::string const& password ) {
    MockAppConfig config;
    config.SetString( "ProxyType", type );
    config.SetString( "ProxyServer", "127.0.0.1" );
    config.SetNumeric( "ProxyPort", proxy.Port() );
    config.SetString( "ProxyUserid", user );
    config.SetString( "ProxyPassword", password );
    return config;
}

}  // namespace

TEST( CurlProxyTest, BasicProxyGetsTheAbsoluteFormAndCredentials ) {
    StubServer proxy( "proxy", { "--proxy-auth", "basic", "--proxy-user", "pxuser:hunter2" } );
    MockAppConfig config = ProxyConfig( "BASIC", proxy, "pxuser", "hunter2" );
    ProxyCase result = FetchThrough( config, "http://pkg:pkgpass@fetch.test/pkg/a.zip" );
    EXPECT_EQ( result.body, "proxied http://fetch.test/pkg/a.zip" );
    EXPECT_NE( result.log.find( "CURLOPT_PROXYUSERPWD=pxuser:*******" ), std::string::npos );
    EXPECT_NE( result.log.find( "CURLOPT_PROXY=127.0.0.1" ), std::string::npos );
    EXPECT_EQ( result.log.find( "hunter2" ), std::string::npos );
    EXPECT_EQ( result.log.find( "pkgpass" ), std::string::npos );

    // A wrong password is refused by the proxy: no body.
    MockAppConfig wrong = ProxyConfig( "BASIC", proxy, "pxuser", "wrong" );
    EXPECT_EQ( FetchThrough( wrong, "http://fetch.test/x" ).body, "" );
}

TEST( CurlProxyTest, NTLMProxyCompletesTheHandshake ) {
    StubServer proxy( "proxy", { "--proxy-auth", "ntlm" } );
    MockAppConfig config = ProxyConfig( "ntlm", proxy, "DOMAIN\\pxuser", "hunter2" );
    ProxyCase result = FetchThrough( config, "http://fetch.test/pkg/b.zip" );
    EXPECT_EQ( result.body, "proxied http://fetch.test/pkg/b.zip" );
    EXPECT_NE( result.log.find( "CURLOPT_PROXYAUTH=CURLAUTH_NTLM" ), std::string::npos );
    EXPECT_EQ( result.log.find( "hunter2" ), std::string::npos );
    auto requests = proxy.AllRequests();
    EXPECT_NE( requests.find( "\"proxy-authorization\": \"NTLM TlRMTVNTUAABAAAA" ),
               std::string::npos );
    EXPECT_NE( requests.find( "\"proxy-authorization\": \"NTLM TlRMTVNTUAADAAAA" ),
               std::string::npos );
}

TEST( CurlProxyTest, DirectModesNeverTouchTheProxy ) {
    StubServer proxy( "proxy", { "--proxy-auth", "basic", "--proxy-user", "u:p" } );
    StubServer origin( "http" );
    MockAppConfig config = ProxyConfig( "BASIC", proxy, "u", "p" );
    // The loopback address is always on the bypass list.
    ProxyCase loopback = FetchThrough( config, origin.URL( "/file?size=5" ) );
    EXPECT_EQ( loopback.body.size(), 5u );
    EXPECT_NE( loopback.log.find( "Bypass proxy host list matched. Skipping proxy settings" ),
               std::string::npos );
    ProxyCase bypass = FetchThrough( config, origin.URL( "/file?size=6" ), Curl::PROXY_BYPASS );
    EXPECT_EQ( bypass.body.size(), 6u );
    EXPECT_NE( bypass.log.find( "Direct connection (proxy automatically bypassed)" ),
               std::string::npos );
    EXPECT_TRUE( proxy.Requests().empty() );

    MockAppConfig unknown;
    unknown.SetString( "ProxyType", "socks" );
    EXPECT_NE( FetchThrough( unknown, origin.URL( "/file?size=1" ) )
                   .log.find( "Unidentified proxy type specified." ),
               std::string::npos );
}
