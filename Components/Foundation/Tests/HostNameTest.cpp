// HostNameTest.cpp - the fully qualified name and bounded copies.

#include "Foundation/HostName.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "TestSupport/CapturedLog.h"

namespace {

TEST( HostNameTest, MakeFQDN ) {
    struct {
        char const* host;
        char const* nis;
        char const* configured;
        char const* expected;
    } const cases[] = {
        { "box", "(none)", "", "box" },
        { "box", "", "", "box" },
        { "box", "corp.example", "", "box.corp.example" },
        { "box.lan", "corp.example", "", "box.lan" },
        { "box", "corp.example", "example.org", "box.example.org" },
        { "box.lan", "(none)", "example.org", "box.lan.example.org" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.expected );
        EXPECT_EQ( c.expected, MakeFQDN( c.host, c.nis, c.configured ) );
    }
}

TEST( HostNameTest, KeptNameUntilCleared ) {
    CapturedLog log( 41 );
    SetFQDN( "agent.example" );
    SetFQDNDomainName( "other.example" );
    EXPECT_EQ( "agent.example", GetFQDN() );
    EXPECT_TRUE( log.Contains( "GetFQDN: setting fqdn to: agent.example\n" ) );
    EXPECT_TRUE( log.Contains( "GetFQDN: setting domain to: other.example\n" ) );

    SetFQDN( "" );
    char host[2048] = {};
    gethostname( host, sizeof host - 1 );
    EXPECT_EQ( std::string( host ) + ".other.example", GetFQDN() );
    EXPECT_TRUE( log.Contains( std::string( "GetFQDN: hostname: " ) + host + "\n" ) );
    SetFQDNDomainName( "" );
    SetFQDN( "" );
}

TEST( HostNameTest, BoundedCopies ) {
    char buffer[8];
    EXPECT_EQ( 0, strcpy_s( buffer, 4, "abc" ) );
    EXPECT_STREQ( "abc", buffer );
    EXPECT_EQ( 34, strcpy_s( buffer, 3, "abc" ) );
    EXPECT_STREQ( "", buffer );
    EXPECT_EQ( 0, strncpy_s( buffer, 4, "abcdef", 3 ) );
    EXPECT_STREQ( "abc", buffer );
    EXPECT_EQ( 0, strncpy_s( buffer, 4, "abcdef", 0 ) );
    EXPECT_STREQ( "", buffer );
    EXPECT_EQ( 22, strcpy_s( nullptr, 4, "abc" ) );
    EXPECT_EQ( 22, strcpy_s( buffer, 0, "abc" ) );
    buffer[0] = 'x';
    EXPECT_EQ( 22, strcpy_s( buffer, 4, nullptr ) );
    EXPECT_STREQ( "", buffer );
}

}  // namespace
