// FetchAuthenticationTest.cpp - credentials of fetches, the Basic header value and the header a
// real transfer sends, and the negotiation context of this platform.

#include "Download/FetchAuthentication.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/DataProtection.h"
#include "Cryptosystem/SSLIdentity.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Cryptosystem/Tests/WipeRecorder.h"
#include "Download/Curl.h"
#include "Download/Posix/NoSSPI.h"
#include "Download/SSPI.h"
#include "Download/URLAuthMap.h"
#include "FetchTestServers.h"
#include "Foundation/PercentEncoding.h"
#include "TestSupport/CapturedLog.h"

namespace {

ProtectedString Protect( std::string text ) {
    return ProtectedString( text, DataProtection::GetDefaultProtectorType() );
}

std::string Plain( ZeroingBasicString<char> const& text ) {
    return std::string( text.c_str(), text.size() );
}

class FakeIdentity : public SSLIdentity {
public:
    SSLIdentity* NewClone() const override { return new FakeIdentity; }
};

class FetchAuthenticationTest : public ::testing::Test {
protected:
    ScopedDataProtection m_protection;
};

}  // namespace

TEST_F( FetchAuthenticationTest, BasicValueEncodesUserColonPassword ) {
    struct {
        char const* user;
        char const* password;
        char const* expected;
    } const cases[] = {
        { "user", "pass", "Basic dXNlcjpwYXNz" },  // whole groups, no padding
        { "user", "", "Basic dXNlcjo=" },          // empty password: user and colon
        { "", "", "Basic Og==" },                  // a lone colon
        // Bytes as they are, a colon in the password kept.
        { "Zo\xc3\xab", "p:w \xc3\xa9", "Basic Wm/DqzpwOncgw6k=" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.expected );
        EXPECT_EQ( c.expected,
                   Plain( MakeBasicAuth( UserAndPass( c.user, Protect( c.password ) ) ) ) );
    }
}

TEST_F( FetchAuthenticationTest, BasicValueWipesItsWorkingCopies ) {
    UserAndPass const credentials( "alice", Protect( "s3cret" ) );
    std::string value;
    WipeRecorder wipes;
    value = Plain( MakeBasicAuth( credentials ) );

    EXPECT_EQ( "Basic YWxpY2U6czNjcmV0", value );
    EXPECT_TRUE( wipes.SomeBlockHolds( "alice:s3cret" ) );
    EXPECT_TRUE( wipes.SomeBlockHolds( "Basic YWxpY2U6czNjcmV0" ) );
}

TEST_F( FetchAuthenticationTest, KindsAndSharedCertificateClone ) {
    ClientAuthentication const none;
    EXPECT_EQ( ClientAuthentication::kNone, none.kind );
    EXPECT_TRUE( none.userAndPass.user.empty() );
    EXPECT_TRUE( none.userAndPass.password.GetUnsafeString().empty() );
    EXPECT_EQ( nullptr, none.certificateAuth.identity );

    ClientAuthentication const user( UserAndPass( "u", Protect( "p" ) ) );
    EXPECT_EQ( ClientAuthentication::kUserAndPass, user.kind );
    EXPECT_EQ( nullptr, user.certificateAuth.identity );

    FakeIdentity original;
    ClientAuthentication certificate{ ClientCertificateAuth( original ) };
    ClientAuthentication const copy = certificate;
    EXPECT_EQ( ClientAuthentication::kClientCertificate, copy.kind );
    ASSERT_NE( nullptr, copy.certificateAuth.identity );
    EXPECT_NE( &original, copy.certificateAuth.identity.get() );  // a clone, not the caller's
    EXPECT_EQ( certificate.certificateAuth.identity, copy.certificateAuth.identity );
    EXPECT_TRUE( copy.userAndPass.user.empty() );
}

TEST_F( FetchAuthenticationTest, NoSSPIContextDeniesEveryLogon ) {
    std::unique_ptr<SSPI::Context> context = SSPI::MakeContext();
    ASSERT_NE( nullptr, dynamic_cast<NoSSPI::Context*>( context.get() ) );
    EXPECT_EQ( SSPI::kNotStarted, context->GetState() );
    EXPECT_EQ( 0u, context->GetBufferSize() );

    unsigned char const token[] = { 'N', 'T', 'L' };
    SSPI::Buffer in( token, 3 );
    SSPI::Buffer out( context->GetBufferSize() );
    context->Reset();
    context->Process( in, out );
    EXPECT_EQ( 4, context->GetState() );
    EXPECT_EQ( "", context->GetUsername() );
    // A caller that takes the reply before checking the state is stopped.
    EXPECT_THROW( out.Get(), SSPIBufferEmpty );

    context->SetState( SSPI::kContinueNeeded );
    EXPECT_EQ( SSPI::kContinueNeeded, context->GetState() );
}

TEST_F( FetchAuthenticationTest, TokenBuffersOwnTheirBytes ) {
    EXPECT_THROW( SSPI::Buffer( 0u ).Get(), SSPIBufferEmpty );

    unsigned char bytes[] = { 1, 2, 3 };
    SSPI::Buffer copy( bytes, 3 );
    bytes[0] = 9;
    ASSERT_EQ( 3u, copy.Size() );
    EXPECT_EQ( 0, std::memcmp( copy.Get(), "\x01\x02\x03", 3 ) );
    EXPECT_NE( bytes, copy.Get() );

    copy.Size() = 2;  // a shorter reply token
    EXPECT_EQ( 2u, copy.Size() );
    copy.Size() = 4;  // past the allocation
    EXPECT_THROW( copy.Get(), Assertions::AssertionFailure );
    copy.Size() = 0;
    EXPECT_THROW( copy.Get(), SSPIBufferEmpty );
}

// A transfer presents the credentials of the map entry that covers its URL, as the Basic value
// above; the stub server checks them with its own encoder.
TEST_F( FetchAuthenticationTest, TransferSendsTheBasicValueOfItsMapEntry ) {
    StubServer server( "http" );
    MockAppConfig config;
    config.SetBool( "AllowBasicAuthOverHTTP", true );
    std::string const user = "Zo\xc3\xab";
    std::string const password = "p:w \xc3\xa9";
    URLAuthMap map;
    map.AddEntry( server.URL( "/auth" ), user, Protect( password ) );

    std::string const covered =
        server.URL( "/auth?user=" + PercentEncodeString( user + ":" + password, false ) );
    std::string const other = server.URL( "/headers" );
    ASSERT_TRUE( map.Lookup( covered ).Exists() );
    ASSERT_FALSE( map.Lookup( other ).Exists() );

    CapturedLog log( 100 );
    {
        Curl curl( covered, Curl::REQUEST_HEAD, map.Lookup( covered ), config,
                   Curl::PROXY_FROM_SETTINGS );
        EXPECT_TRUE( curl.Fetch() ) << curl.m_lastError;
        EXPECT_EQ( 200, curl.m_responseCode );
    }
    {
        Curl curl( other, Curl::REQUEST_HEAD, map.Lookup( other ), config,
                   Curl::PROXY_FROM_SETTINGS );
        EXPECT_TRUE( curl.Fetch() ) << curl.m_lastError;
    }
    std::vector<std::string> const requests = server.Requests();
    ASSERT_EQ( 2u, requests.size() );
    std::string const expected = Plain( MakeBasicAuth( UserAndPass( user, Protect( password ) ) ) );
    EXPECT_NE( std::string::npos, requests[0].find( "\"authorization\": \"" + expected + "\"" ) )
        << requests[0];
    EXPECT_EQ( std::string::npos, requests[1].find( "authorization" ) ) << requests[1];
    EXPECT_FALSE( log.Contains( "w \xc3\xa9" ) );
    EXPECT_FALSE( log.Contains( expected.substr( 6 ) ) );
}
