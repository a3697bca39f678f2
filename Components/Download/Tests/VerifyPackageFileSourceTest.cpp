// VerifyPackageFileSourceTest.cpp - which URLs and UNC paths may be fetched, and UNC rewriting.

#include "Download/VerifyPackageFileSource.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "Foundation/IPAddressText.h"
#include "Network/HostAndPort.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

class VerifyPackageFileSourceTest : public ::testing::Test {
protected:
    bool Verify( std::string& location, bool allowLocal = false ) {
        return VerifyPackageFileSource( m_network, m_stop, location, allowLocal );
    }

    Posix::ThreadModel m_threadModel;
    CStandardClock m_clock;
    Posix::Network m_network{ m_threadModel, m_clock };
    ManualStopInterface m_stop;
};

TEST_F( VerifyPackageFileSourceTest, AcceptsOrRefusesWithoutRewriting ) {
    struct Case {
        char const* location;
        bool allowLocal;
        bool accepted;
    } const cases[] = {
        { "HTTPS://srv/a.zip", false, true },
        { "ftps://srv/a.zip", false, true },
        { "ftp://srv/a.zip", false, true },
        { "file:///etc/passwd", false, false },
        { "gopher://srv/", false, false },
        { "\\\\192.0.2.7\\admin$\\a.zip", false, false },
        { "\\\\192.0.2.7\\admin$\\a.zip", true, false },
        { "\\\\srv?x\\share\\a.zip", true, false },
        { "\\\\.\\share\\a.zip", true, false },
        { "\\\\localhost\\share\\a.zip", true, true },  // local allowed: unchanged
        { "not a location", false, false },
    };

    for ( Case const& c : cases ) {
        std::string location = c.location;
        EXPECT_EQ( c.accepted, Verify( location, c.allowLocal ) ) << c.location;
        EXPECT_EQ( c.location, location );
    }
}

TEST_F( VerifyPackageFileSourceTest, LocalServersAreRefused ) {
    std::vector<std::string> locals = { "127.0.0.1", "localhost", "[::1]" };
    std::vector<IP6Address> const mine = GetLocalAddresses();
    if ( !mine.empty() ) {
        locals.push_back( IPAddressToStringFriendly( mine.front() ) );
    }
    for ( std::string const& host : locals ) {
        std::string location = "\\\\" + host + "\\share\\a.zip";
        CapturedLog log;
        EXPECT_FALSE( Verify( location ) ) << host;
        EXPECT_TRUE( log.Contains( "Requested UNC server " ) ) << host;
    }
}

TEST_F( VerifyPackageFileSourceTest, RemoteServerIsWrittenAsItsAddress ) {
    struct Case {
        char const* location;
        char const* rewritten;
    } const cases[] = {
        { "\\\\192.0.2.7\\share\\dir\\a.zip", "\\\\192.0.2.7\\share\\dir\\a.zip" },
        { "\\\\192.0.2.7:4455\\share\\a.zip", "\\\\192.0.2.7:4455\\share\\a.zip" },
    };

    for ( Case const& c : cases ) {
        std::string location = c.location;
        CapturedLog log;
        EXPECT_TRUE( Verify( location ) ) << c.location;
        EXPECT_EQ( c.rewritten, location );
        EXPECT_TRUE( log.Contains( "Modifying UNC path to resolved IP address: " ) );
    }
    std::string unresolvable = "\\\\no-such-host.invalid\\share\\a.zip";
    EXPECT_THROW( Verify( unresolvable ), ResolveHostFailed );
}

// A server named by a host name is written as its address: the name comes from a hosts file
// mounted over /etc/hosts in a child's private mount namespace.
TEST_F( VerifyPackageFileSourceTest, ServerNameIsResolvedFromTheHostsFile ) {
    char hostsPath[] = "/tmp/unc-hosts-XXXXXX";
    int const fd = ::mkstemp( hostsPath );
    ASSERT_NE( -1, fd );
    std::string const hosts = "192.0.2.9 fileserver.test\n";
    ASSERT_EQ( static_cast<ssize_t>( hosts.size() ), ::write( fd, hosts.data(), hosts.size() ) );
    ::close( fd );
    pid_t const pid = ::fork();
    ASSERT_NE( -1, pid );
    if ( pid == 0 ) {
        if ( ::unshare( CLONE_NEWNS ) != 0 ||
             ::mount( "none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr ) != 0 ||
             ::mount( hostsPath, "/etc/hosts", nullptr, MS_BIND, nullptr ) != 0 ) {
            ::_exit( 77 );
        }
        std::string location = "\\\\FileServer.test:445\\share\\dir\\a.zip";
        bool const accepted = Verify( location );
        ::_exit( accepted && location == "\\\\192.0.2.9:445\\share\\dir\\a.zip" ? 0 : 1 );
    }
    int status = 0;
    ASSERT_EQ( pid, ::waitpid( pid, &status, 0 ) );
    ::unlink( hostsPath );
    ASSERT_TRUE( WIFEXITED( status ) );
    if ( WEXITSTATUS( status ) == 77 ) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ( 0, WEXITSTATUS( status ) );
}
