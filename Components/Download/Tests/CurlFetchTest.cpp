// CurlFetchTest.cpp - transfers against a loopback stub server: bodies, errors, limits, redirects,
// protocols, credentials and what reaches the log.

#include <stdexcept>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/DataProtection.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Download/Curl.h"
#include "FetchTestServers.h"
#include "Foundation/VectorSink.h"
#include "TestSupport/CapturedLog.h"

namespace {

class CountingSink : public VectorSink {
public:
    void End() override { ++ends; }

    int ends = 0;
};

class ThrowingSink : public OctetSink {
public:
    void Write( Range<std::uint8_t const*> ) override { throw std::runtime_error( "disk full" ); }

    void End() override {}
};

std::string Pattern( std::size_t size ) {
    std::string bytes;
    for ( std::size_t i = 0; i < size; ++i ) {
        bytes.push_back( static_cast<char>( i % 256 ) );
    }
    return bytes;
}

Potential<ClientAuthentication> UserAuth( std::string const& user, std::string password ) {
    return ClientAuthentication( UserAndPass(
        user, ProtectedString( password, DataProtection::GetDefaultProtectorType() ) ) );
}

class CurlFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new StubServer( "http" ); }

    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    static StubServer* s_server;
    ScopedDataProtection m_protection;
    MockAppConfig m_config;
};

StubServer* CurlFetchTest::s_server = nullptr;

}  // namespace

TEST_F( CurlFetchTest, HeadGivesSizeAndTimeWithoutBody ) {
    Curl curl( s_server->URL( "/file?size=1234" ), Curl::REQUEST_HEAD, {}, m_config,
               Curl::PROXY_FROM_SETTINGS );
    EXPECT_TRUE( curl.Fetch() );
    EXPECT_EQ( curl.m_responseCode, 200 );
    EXPECT_EQ( curl.m_responseHeaders.GetHeaderValue( "content-length" ), "1234" );
    EXPECT_EQ( CurlHelper::GetCurlTime( curl.m_responseHeaders.GetHeaderValue( "last-modified" ) ),
               1445412480 );
    EXPECT_TRUE( curl.m_lastError.empty() );
    auto requests = s_server->Requests();
    ASSERT_FALSE( requests.empty() );
    EXPECT_NE( requests.back().find( "\"method\": \"HEAD\"" ), std::string::npos );
    EXPECT_NE( requests.back().find( "\"cache-control\": \"no-cache\"" ), std::string::npos );
}

TEST_F( CurlFetchTest, BodyArrivesWholeAndSpacesAreEscaped ) {
    CountingSink sink;
    Curl curl( s_server->URL( "/file/a b?size=300000" ), Curl::REQUEST_GET, {}, m_config,
               Curl::PROXY_FROM_SETTINGS );
    curl.SetDataSink( sink );
    double lastTotal = 0;
    curl.m_progressCallbacks.push_back( [&]( double total, double ) { lastTotal = total; } );
    EXPECT_TRUE( curl.Fetch() );
    EXPECT_EQ( std::string( sink.GetVector().begin(), sink.GetVector().end() ), Pattern( 300000 ) );
    EXPECT_EQ( sink.ends, 1 );
    EXPECT_EQ( lastTotal, 300000 );
    EXPECT_NE( s_server->Requests().back().find( "/file/a%20b?size=300000" ), std::string::npos );
}

TEST_F( CurlFetchTest, FailuresKeepTheirCodesAndTexts ) {
    m_config.SetNumeric( "LowSpeedTime", 1 );
    m_config.SetNumeric( "LowSpeedLimit", 1000 );

    struct {
        std::string url;
        long responseCode;
        char const* error;  // empty: the transfer itself succeeded
    } const cases[] = {
        { s_server->URL( "/missing" ), 404, "" },
        { s_server->URL( "/close" ), 200, "(error code 18): " },
        // Ended by the low-speed limit long before any whole-transfer time-out.
        { s_server->URL( "/slow?stall=20" ), 200, "(error code 28): " },
        { s_server->URL( "/redirect/11" ), 302, "(error code 47): " },
        { "http://127.0.0.1:1/", 1, "Couldn't connect to server (error code 7): " },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.url );
        CountingSink sink;
        Curl curl( c.url, Curl::REQUEST_GET, {}, m_config, Curl::PROXY_FROM_SETTINGS );
        curl.SetDataSink( sink );
        EXPECT_FALSE( curl.Fetch() );
        EXPECT_EQ( sink.ends, 1 );
        if ( std::string( c.error ).empty() ) {
            EXPECT_EQ( curl.m_responseCode, c.responseCode );
            EXPECT_EQ( curl.m_lastError, "" );
        } else {
            EXPECT_NE( curl.m_lastError.find( c.error ), std::string::npos ) << curl.m_lastError;
            EXPECT_EQ( curl.m_responseCode, 1 );
        }
    }
}

TEST_F( CurlFetchTest, RedirectsAreFollowedUpToTheLimit ) {
    CountingSink sink;
    Curl curl( s_server->URL( "/redirect/10" ), Curl::REQUEST_GET, {}, m_config,
               Curl::PROXY_FROM_SETTINGS );
    curl.SetDataSink( sink );
    EXPECT_TRUE( curl.Fetch() );
    EXPECT_EQ( std::string( sink.GetVector().begin(), sink.GetVector().end() ), "arrived" );
}

TEST_F( CurlFetchTest, OnlyWebAndFileTransferProtocolsAreSpoken ) {
    std::string const refused[] = {
        "file:///etc/hostname",
        "dict://127.0.0.1:" + std::to_string( s_server->Port() ) + "/d:word",
        "gopher://127.0.0.1:" + std::to_string( s_server->Port() ) + "/",
        // A redirect may lead only to http or https.
        s_server->URL( "/goto?url=file:///etc/hostname" ),
        s_server->URL( "/goto?url=ftp://127.0.0.1:1/x" ),
    };
    for ( auto const& url : refused ) {
        SCOPED_TRACE( url );
        CountingSink sink;
        Curl curl( url, Curl::REQUEST_GET, {}, m_config, Curl::PROXY_FROM_SETTINGS );
        curl.SetDataSink( sink );
        EXPECT_FALSE( curl.Fetch() );
        EXPECT_TRUE( sink.GetVector().empty() );
        EXPECT_NE( curl.m_lastError.find( "(error code 1)" ), std::string::npos )
            << curl.m_lastError;
    }
}

TEST_F( CurlFetchTest, ExceptionFromTheSinkIsRethrownAfterTheTransfer ) {
    ThrowingSink sink;
    Curl curl( s_server->URL( "/file?size=5000" ), Curl::REQUEST_GET, {}, m_config,
               Curl::PROXY_FROM_SETTINGS );
    curl.SetDataSink( sink );
    EXPECT_THROW( curl.Fetch(), std::runtime_error );
}

TEST_F( CurlFetchTest, BasicCredentialsStayOffPlainHTTPUnlessAllowed ) {
    {
        Curl curl( s_server->URL( "/auth?user=fetcher:s3cret" ), Curl::REQUEST_HEAD,
                   UserAuth( "fetcher", "s3cret" ), m_config, Curl::PROXY_FROM_SETTINGS );
        EXPECT_FALSE( curl.Fetch() );
        EXPECT_EQ( curl.m_responseCode, 401 );
        EXPECT_EQ( s_server->AllRequests().find( "Basic " ), std::string::npos );
    }
    m_config.SetBool( "AllowBasicAuthOverHTTP", true );
    Curl curl( s_server->URL( "/auth?user=fetcher:s3cret" ), Curl::REQUEST_HEAD,
               UserAuth( "fetcher", "s3cret" ), m_config, Curl::PROXY_FROM_SETTINGS );
    EXPECT_TRUE( curl.Fetch() );
}

TEST_F( CurlFetchTest, VerboseLogHoldsNoSecrets ) {
    m_config.SetBool( "AllowBasicAuthOverHTTP", true );
    CapturedLog log( 100 );
    {
        Curl curl( s_server->URL( "/auth?user=fetcher:s3cret" ), Curl::REQUEST_HEAD,
                   UserAuth( "fetcher", "s3cret" ), m_config, Curl::PROXY_FROM_SETTINGS );
        EXPECT_TRUE( curl.Fetch() );
    }
    EXPECT_TRUE( log.Contains( "Setting up authentication with user: fetcher" ) );
    EXPECT_TRUE( log.Contains( "Curl: Send header" ) );
    EXPECT_TRUE( log.Contains( "Curl: Receive header -- HTTP/1.1 200 OK" ) );
    EXPECT_FALSE( log.Contains( "s3cret" ) );
    EXPECT_FALSE( log.Contains( "ZmV0Y2hlcjpzM2NyZXQ" ) );  // the Basic token
}

TEST_F( CurlFetchTest, QuietLogLeavesLibraryDiagnosticsOff ) {
    CapturedLog log( 40 );
    Curl curl( s_server->URL( "/file?size=10" ), Curl::REQUEST_HEAD, {}, m_config,
               Curl::PROXY_FROM_SETTINGS );
    EXPECT_TRUE( curl.Fetch() );
    EXPECT_FALSE( log.Contains( "Curl: Info -- " ) );
}
