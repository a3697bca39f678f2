// HostAndPortTest.cpp - host-and-port texts, host resolution (with a private hosts file in a
// child's own mount namespace) and the addresses of this machine's interfaces.

#include "Network/HostAndPort.h"

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "Foundation/IPAddressText.h"
#include "Foundation/NumericConversion.h"
#include "NetworkTestSupport.h"
#include "Runtime/StopInterface.h"

using namespace NetworkTest;

namespace {

using HugePort = ConversionLostHugePositive<unsigned short, unsigned>;

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

std::string ParseText( std::string const& text, unsigned short defaultPort ) {
    try {
        HostAndPort const parsed = ParseHostAndPort( text, defaultPort );
        return parsed.Host() + "|" + std::to_string( parsed.Port() );
    } catch ( InvalidHostAndPort const& e ) {
        return e.what();
    }
}

std::string Listed( std::vector<IP6Address> const& addresses ) {
    std::string text;
    for ( IP6Address const& address : addresses ) {
        text += IP6AddressToString( address ) + " ";
    }
    return text;
}

// Runs the function in a child process that first enters namespaces of its own, and returns
// what it returned; "SKIP: ..." when the system does not allow the namespaces.
std::string InChild( int namespaces, std::function<std::string()> const& body ) {
    int fds[2];
    if ( pipe( fds ) != 0 ) {
        return "SKIP: no pipe";
    }
    pid_t const child = fork();
    if ( child == 0 ) {
        close( fds[0] );
        std::string result;
        if ( unshare( namespaces ) != 0 ) {
            result = "SKIP: unshare is not allowed here";
        } else {
            try {
                result = body();
            } catch ( std::exception const& e ) {
                result = std::string( "exception " ) + e.what();
            }
        }
        ssize_t const written = write( fds[1], result.data(), result.size() );
        _exit( written == ssize_t( result.size() ) ? 0 : 1 );
    }
    close( fds[1] );
    std::string output;
    char buffer[512];
    ssize_t n;
    while ( ( n = read( fds[0], buffer, sizeof buffer ) ) > 0 ) {
        output.append( buffer, std::size_t( n ) );
    }
    close( fds[0] );
    int status = 0;
    waitpid( child, &status, 0 );
    return output;
}

}  // namespace

TEST( HostAndPortTest, ParsesHostsPortsAndBrackets ) {
    struct Case {
        char const* text;
        char const* result;
    };

    Case const cases[] = {
        { "server:443", "server|443" },
        { " server : 443 ", "server|443" },
        { "server", "server|7" },
        { "", "|7" },
        { "[fe80::1]:17472", "fe80::1|17472" },
        { "[ fe80::1 ]: 80 ", "fe80::1|80" },
        { "[fe80::1]", "fe80::1|7" },
        { "[fe80::1",
          "InvalidHostAndPort: Invalid host/port Missing final bracket for IPV6: [fe80::1" },
        { "[fe80::1]x",
          "InvalidHostAndPort: Invalid host/port Expected a port after IPV6 address: [fe80::1]x" },
        { "[fe80::1]:", "InvalidHostAndPort: Invalid host/port Invalid port: " },
        // Without brackets an IPv6 text splits like any other: its run of colons separates once.
        { "fe80::1", "fe80|1" },
        { "fe80::1:2", "InvalidHostAndPort: Invalid host/port Found too many colons" },
        { "a:b:c", "InvalidHostAndPort: Invalid host/port Found too many colons" },
        // A trailing colon gives a single field; a run of colons separates once.
        { "server:", "InvalidHostAndPort: Invalid host/port Found too many colons" },
        { "server::80", "server|80" },
        // 65535 stands for no port and is never accepted.
        { "server:65535", "InvalidHostAndPort: Invalid host/port Invalid port: 65535" },
        { "server:65536", "InvalidHostAndPort: Invalid host/port Invalid port: 65536" },
        { "server: abc", "InvalidHostAndPort: Invalid host/port Invalid port:  abc" },
        { "server:8o", "InvalidHostAndPort: Invalid host/port Invalid port: 8o" },
        { "server:+80", "server|80" },
        { "server:-2", "server|65534" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( ParseText( c.text, 7 ), c.result );
    }
}

TEST( HostAndPortTest, WritesAndOrders ) {
    HostAndPort const ip6( "fe80::1", 80 );
    EXPECT_EQ( ip6.ToString(), "fe80::1:80" );
    std::ostringstream stream;
    stream << ip6;
    EXPECT_EQ( stream.str(), "fe80::1:80" );
    EXPECT_THROW( ParseHostAndPort( ip6.ToString(), 0 ), InvalidHostAndPort );

    EXPECT_TRUE( HostAndPort( "a", 9 ) < HostAndPort( "ab", 1 ) );
    EXPECT_TRUE( HostAndPort( "a", 1 ) < HostAndPort( "a", 2 ) );
    EXPECT_TRUE( HostAndPort( "B", 1 ) < HostAndPort( "a", 1 ) );
    EXPECT_EQ( HostAndPort( "a", 1 ), HostAndPort( "a", 1 ) );
    EXPECT_NE( HostAndPort( "a", 1 ), HostAndPort( "A", 1 ) );
}

TEST( HostAndPortTest, ResolvesLiteralsAndLocalNames ) {
    Fixture f;
    NeverStopped stop;
    EXPECT_EQ( ResolveHost( f.network, stop, "10.0.0.1", 80 ),
               Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 80 ) );
    // A short literal is read by the resolver, as inet_aton reads it.
    EXPECT_EQ( ResolveHost( f.network, stop, "10.1", 80 ),
               Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 80 ) );
    EXPECT_EQ( ResolveHost( f.network, stop, "0.0.0.0", 80 ),
               Posix::MakeIP4SocketAddress( 0, 0, 0, 0, 80 ) );
    EXPECT_EQ( ResolveHost( f.network, stop, "::1", 443 ), IP6Loopback( 443 ) );
    EXPECT_EQ( ResolveHost( f.network, stop, "127.0.0.1:17472" ), IP4Loopback( 17472 ) );
    EXPECT_EQ( ResolveHost( f.network, stop, "[::1]:80" ), IP6Loopback( 80 ) );
    EXPECT_EQ( ResolveHost( f.network, stop, HostAndPort( "localhost", 5 ) ), IP4Loopback( 5 ) );
    EXPECT_THROW( ResolveHost( f.network, stop, "10.0.0.1", 65536 ), HugePort );
    try {
        ResolveHost( f.network, stop, "localhost" );
        ADD_FAILURE() << "resolved without a port";
    } catch ( ResolveHostFailed const& e ) {
        EXPECT_STREQ( e.what(), "ResolveHostFailed:  No host port provided." );
    }
    try {
        ResolveHost( f.network, stop, "no-such-host.invalid", 80 );
        ADD_FAILURE() << "resolved a name that cannot exist";
    } catch ( ResolveHostFailed const& e ) {
        std::string const text = e.what();
        EXPECT_EQ( text.rfind( "ResolveHostFailed:  Unable to resolve host name "
                               "no-such-host.invalid (error code ",
                               0 ),
                   0u )
            << text;
        EXPECT_NE( text.find( "), either host name is invalid or DNS is not working." ),
                   std::string::npos );
    }
    EXPECT_EQ( Listed( GetHostAddresses( "127.0.0.1:99" ) ), "::ffff:127.0.0.1 " );
    try {
        GetHostAddresses( "" );
        ADD_FAILURE();
    } catch ( ResolveHostFailed const& e ) {
        EXPECT_STREQ( e.what(), "ResolveHostFailed:  No host name provided." );
    }
    EXPECT_THROW( GetHostAddresses( "a:b:c" ), InvalidHostAndPort );
}

TEST( HostAndPortTest, ANameOfBothFamiliesGivesItsFirstIPv4Address ) {
    char hosts[] = "/tmp/korvel-hosts-XXXXXX";
    int const fd = mkstemp( hosts );
    ASSERT_NE( fd, -1 );
    std::string const content =
        "fd00::7 dualname.test\n10.9.8.7 dualname.test\n10.9.8.8 dualname.test\n";
    ASSERT_EQ( write( fd, content.data(), content.size() ), ssize_t( content.size() ) );
    close( fd );
    std::string const hostsPath = hosts;
    std::string const output = InChild( CLONE_NEWNS, [&hostsPath] {
        if ( mount( "none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr ) != 0 ||
             mount( hostsPath.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr ) != 0 ) {
            return std::string( "SKIP: the hosts file cannot be replaced" );
        }
        // The resolver's own order, as the oracle.
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        std::vector<IP6Address> order;
        if ( getaddrinfo( "dualname.test", nullptr, &hints, &list ) == 0 ) {
            for ( addrinfo* a = list; a != nullptr; a = a->ai_next ) {
                order.push_back(
                    GetIP6PortAddress( Posix::MakeSocketAddress( *a->ai_addr, a->ai_addrlen ) )
                        .Address() );
            }
            freeaddrinfo( list );
        }
        Fixture f;
        NeverStopped stop;
        return ResolveHost( f.network, stop, "dualname.test", 80 ).ToString() + "\n" +
               Listed( GetHostAddresses( "dualname.test:80" ) ) + "\n" + Listed( order );
    } );
    unlink( hosts );
    if ( output.rfind( "SKIP", 0 ) == 0 ) {
        GTEST_SKIP() << output;
    }
    std::istringstream lines( output );
    std::string resolved, all, oracle;
    std::getline( lines, resolved );
    std::getline( lines, all );
    std::getline( lines, oracle );
    EXPECT_EQ( resolved, "512:80:10.9.8.7" );
    EXPECT_EQ( all, oracle );
    EXPECT_NE( all.find( "fd00::7 " ), std::string::npos ) << all;
    EXPECT_NE( all.find( "::ffff:10.9.8.8 " ), std::string::npos ) << all;
}

TEST( HostAndPortTest, LocalAddressesLeaveOutLoopbackInterfaces ) {
    std::string const isolated = InChild( CLONE_NEWNET, [] {
        try {
            return Listed( GetLocalAddresses() );
        } catch ( ResolveHostFailed const& e ) {
            return std::string( e.what() );
        }
    } );
    if ( isolated.rfind( "SKIP", 0 ) == 0 ) {
        GTEST_SKIP() << isolated;
    }
    // A fresh network namespace has the loopback interface only.
    EXPECT_EQ( isolated,
               "ResolveHostFailed:  Local host does not seem to have an IPv4 or IPv6 address" );

    try {
        for ( IP6Address const& address : GetLocalAddresses() ) {
            SCOPED_TRACE( IP6AddressToString( address ) );
            EXPECT_NE( address, IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ) );
            EXPECT_NE( address, IP6Address( IP4Address( 127, 0, 0, 1 ) ) );
        }
    } catch ( ResolveHostFailed const& ) {
        // This machine itself may have no interface but the loopback one.
    }
}
