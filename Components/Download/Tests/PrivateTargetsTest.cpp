// PrivateTargetsTest.cpp - which addresses count as private, and the policy that keeps fetches
// for agents' requests off them except for the hosts allowed.

#include "Download/PrivateTargets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

namespace {

bool IsPrivate( std::string const& text ) {
    sockaddr_storage storage{};
    if ( text.find( ':' ) == std::string::npos ) {
        sockaddr_in& a = reinterpret_cast<sockaddr_in&>( storage );
        a.sin_family = AF_INET;
        EXPECT_EQ( inet_pton( AF_INET, text.c_str(), &a.sin_addr ), 1 ) << text;
    } else {
        sockaddr_in6& a = reinterpret_cast<sockaddr_in6&>( storage );
        a.sin6_family = AF_INET6;
        EXPECT_EQ( inet_pton( AF_INET6, text.c_str(), &a.sin6_addr ), 1 ) << text;
    }
    return IsPrivateAddress( reinterpret_cast<sockaddr const*>( &storage ) );
}

TEST( PrivateTargetsTest, LoopbackLinkLocalPrivateAndReservedAddressesArePrivate ) {
    struct Case {
        char const* address;
        bool isPrivate;
    };
    Case const cases[] = {
        { "127.0.0.1", true },       { "127.255.1.2", true },    { "10.1.2.3", true },
        { "172.16.0.1", true },      { "172.31.255.255", true }, { "172.32.0.1", false },
        { "192.168.1.1", true },     { "169.254.169.254", true }, { "100.64.0.1", true },
        { "0.0.0.0", true },         { "224.0.0.1", true },      { "255.255.255.255", true },
        { "8.8.8.8", false },        { "93.184.216.34", false }, { "::1", true },
        { "::", true },              { "fe80::1", true },        { "fd00::1", true },
        { "fc00::1", true },         { "ff02::1", true },        { "::ffff:127.0.0.1", true },
        { "::ffff:10.0.0.1", true }, { "::ffff:8.8.8.8", false }, { "2001:4860::8888", false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.address );
        EXPECT_EQ( IsPrivate( c.address ), c.isPrivate );
    }
}

TEST( PrivateTargetsTest, HostsOfURLsAreReadAsLibcurlReadsThem ) {
    EXPECT_EQ( HostOfURL( "http://Files.Example.TEST:8080/a?b" ), "files.example.test" );
    EXPECT_EQ( HostOfURL( "https://user:pw@127.0.0.1/x" ), "127.0.0.1" );
    EXPECT_EQ( HostOfURL( "http://[::1]:80/" ), "[::1]" );
    EXPECT_EQ( HostOfURL( "not a url" ), "" );
}

}  // namespace
