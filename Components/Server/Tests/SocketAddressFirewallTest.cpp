// SocketAddressFirewallTest.cpp - the allow-list's decisions for sources of both families, the
// entries it leaves out, when it resolves names, and that resolution holds no lock that checks
// wait on.

#include "Server/Core/SocketAddressFirewall.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Network/HostAndPort.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

namespace {

SocketAddress IP4( unsigned char a, unsigned char b, unsigned char c, unsigned char d ) {
    return Posix::MakeIP4SocketAddress( a, b, c, d, 17472 );
}

// ::ffff:a.b.c.d as an IPv6 socket address.
SocketAddress Mapped( unsigned char a, unsigned char b, unsigned char c, unsigned char d ) {
    return Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0xffff, ( a << 8 ) | b, ( c << 8 ) | d,
                                        443 );
}

// Resolves the names of its table and hands everything else to the system resolver, recording
// every call.
class TableResolver {
public:
    std::map<std::string, SocketAddress> names;
    std::vector<std::string> calls;

    SocketAddress operator()( std::string const& host, unsigned port ) {
        calls.push_back( host );
        auto const found = names.find( host );
        return found != names.end() ? found->second : ResolveHost( m_network, m_stop, host, port );
    }

private:
    Posix::ThreadModel m_threads;
    CStandardClock m_clock;
    Posix::Network m_network{ m_threads, m_clock };
    ManualStopInterface m_stop;
};

class SocketAddressFirewallTest : public ::testing::Test {
protected:
    Posix::ThreadModel m_threads;
    TableResolver m_resolver;
    SocketAddressFirewall m_firewall{ m_threads, [this]( std::string const& host, unsigned port ) {
                                         return m_resolver( host, port );
                                     } };
};

TEST_F( SocketAddressFirewallTest, DecisionsFollowTheAllowedHosts ) {
    CapturedLog log;

    struct {
        SocketAddress source;
        bool allowedBefore;  // before the first list
        bool allowed;        // under "10.0.0.1,,10.0.0.2:8080,[::ffff:10.0.0.5],[fe80::7]"
    } const cases[] = {
        { IP4( 10, 0, 0, 1 ), true, true },
        // Any port of an allowed address.
        { IP4( 10, 0, 0, 2 ), true, true },
        // A mapped source matches an IPv4 entry, and an IPv4 source a mapped entry.
        { Mapped( 10, 0, 0, 1 ), true, true },
        { IP4( 10, 0, 0, 5 ), true, true },
        { Posix::MakeIP6SocketAddress( 0xfe80, 0, 0, 0, 0, 0, 0, 7, 1 ), true, true },
        { IP4( 10, 0, 0, 3 ), true, false },
        { Posix::MakeIP6SocketAddress( 0xfe80, 0, 0, 0, 0, 0, 0, 8, 1 ), true, false },
        // A source without an IP is refused whenever the list is enforced.
        { SocketAddress(), true, false },
    };

    for ( auto const& c : cases ) {
        EXPECT_EQ( c.allowedBefore, m_firewall.IsSourceAllowed( c.source ) ) << c.source.ToString();
    }
    m_firewall.SetAndEnforceFirewall( "10.0.0.1,,10.0.0.2:8080,[::ffff:10.0.0.5],[fe80::7]" );
    EXPECT_EQ( 4u, m_firewall.GetAllowedHosts().addresses.size() );
    for ( auto const& c : cases ) {
        EXPECT_EQ( c.allowed, m_firewall.IsSourceAllowed( c.source ) ) << c.source.ToString();
    }
    EXPECT_TRUE( log.Contains( "Adding allowed address: 512:8080:10.0.0.2" ) ) << log.AllText();
    EXPECT_TRUE( log.Contains( "Found matching allowed address: 512:8080:10.0.0.2" ) );
    EXPECT_TRUE( log.Contains( "Disallowing message from invalid SocketAddress: NoAddress" ) );

    m_firewall.DisableFirewall();
    for ( auto const& c : cases ) {
        EXPECT_TRUE( m_firewall.IsSourceAllowed( c.source ) ) << c.source.ToString();
    }
}

TEST_F( SocketAddressFirewallTest, UnusableEntriesAreLoggedAndLeftOut ) {
    m_resolver.names["nowhere"] = SocketAddress();

    struct {
        char const* text;
        std::vector<std::string> allowed;  // sources in a.b.c.d form
        std::vector<std::string> logged;
    } const cases[] = {
        // Blanks around an entry are trimmed by the parser; an IPv6 address needs brackets.
        { " 10.0.0.1 , fe80::1:2, 10.0.0.2",
          { "10.0.0.1", "10.0.0.2" },
          { "Error parsing host  fe80::1:2: InvalidHostAndPort: Invalid host/port Found too many "
            "colons" } },
        { "nowhere,10.0.0.3", { "10.0.0.3" }, { "Ignoring invalid socket address: NoAddress" } },
        { "10.0.0.4:http", {}, { "Error parsing host 10.0.0.4:http: " } },
        // A comma at the start gives one empty entry.
        { ",10.0.0.5", { "10.0.0.5" }, { "Error parsing host : " } },
        // Nothing usable allows nothing.
        { "", {}, {} },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        CapturedLog log;
        m_firewall.SetAndEnforceFirewall( c.text );
        for ( std::string const& fragment : c.logged ) {
            EXPECT_TRUE( log.Contains( fragment ) ) << log.AllText();
        }
        std::vector<std::string> allowed;
        for ( unsigned char host = 1; host <= 5; ++host ) {
            if ( m_firewall.IsSourceAllowed( IP4( 10, 0, 0, host ) ) ) {
                allowed.push_back( "10.0.0." + std::to_string( host ) );
            }
        }
        EXPECT_EQ( c.allowed, allowed );
    }
}

TEST_F( SocketAddressFirewallTest, NamesAreResolvedOnlyWhenTheTextChanges ) {
    m_resolver.names["hub"] = IP4( 10, 9, 9, 9 );
    m_firewall.SetAndEnforceFirewall( "hub:17472" );
    EXPECT_EQ( 1u, m_resolver.calls.size() );
    // The resolver now answers otherwise, but the same text keeps the old address.
    m_resolver.names["hub"] = IP4( 10, 8, 8, 8 );
    m_firewall.SetAndEnforceFirewall( "hub:17472" );
    m_firewall.DisableFirewall();
    EXPECT_TRUE( m_firewall.IsSourceAllowed( IP4( 10, 8, 8, 8 ) ) );
    m_firewall.SetAndEnforceFirewall( "hub:17472" );
    EXPECT_EQ( 1u, m_resolver.calls.size() );
    EXPECT_TRUE( m_firewall.IsSourceAllowed( IP4( 10, 9, 9, 9 ) ) );
    EXPECT_FALSE( m_firewall.IsSourceAllowed( IP4( 10, 8, 8, 8 ) ) );
    // Any other text, however close, resolves again.
    m_firewall.SetAndEnforceFirewall( "hub" );
    EXPECT_EQ( 2u, m_resolver.calls.size() );
    EXPECT_TRUE( m_firewall.IsSourceAllowed( IP4( 10, 8, 8, 8 ) ) );
}

TEST_F( SocketAddressFirewallTest, ChecksGoOnAgainstTheOldListWhileANewOneResolves ) {
    m_firewall.SetAndEnforceFirewall( "10.0.0.1" );
    std::vector<bool> answersDuringResolution;
    SocketAddressFirewall* firewall = &m_firewall;
    m_resolver.names["slow-hub"] = IP4( 10, 0, 0, 2 );
    // The resolver checks on the resolving thread itself: were the write lock held, the read
    // lock would fail (EDEADLK) and the entry would be logged as an error and left out.
    SocketAddressFirewall checked( m_threads, [&]( std::string const& host, unsigned port ) {
        answersDuringResolution.push_back( firewall->IsSourceAllowed( IP4( 10, 0, 0, 1 ) ) );
        answersDuringResolution.push_back( firewall->IsSourceAllowed( IP4( 10, 0, 0, 2 ) ) );
        return m_resolver( host, port );
    } );
    checked.SetAndEnforceFirewall( "10.0.0.1" );
    firewall = &checked;
    answersDuringResolution.clear();
    CapturedLog log;
    checked.SetAndEnforceFirewall( "slow-hub" );
    EXPECT_EQ( ( std::vector<bool>{ true, false } ), answersDuringResolution );
    EXPECT_FALSE( log.Contains( "Error parsing host" ) ) << log.AllText();
    EXPECT_FALSE( checked.IsSourceAllowed( IP4( 10, 0, 0, 1 ) ) );
    EXPECT_TRUE( checked.IsSourceAllowed( IP4( 10, 0, 0, 2 ) ) );
}

TEST_F( SocketAddressFirewallTest, ChecksRunConcurrentlyWithNewLists ) {
    // Checks log each match; keep them off the console.
    CapturedLog log;
    m_firewall.SetAndEnforceFirewall( "10.0.0.1,10.0.0.2" );
    std::atomic<unsigned> running{ 3 };
    std::atomic<unsigned> refusals{ 0 };
    std::vector<std::thread> checkers;
    for ( int t = 0; t < 3; ++t ) {
        checkers.emplace_back( [&] {
            for ( int i = 0; i < 2000; ++i ) {
                // In every list the test sets.
                if ( !m_firewall.IsSourceAllowed( IP4( 10, 0, 0, 1 ) ) ) {
                    ++refusals;
                }
                m_firewall.IsSourceAllowed( IP4( 10, 0, 0, 2 ) );
            }
            --running;
        } );
    }
    // New lists for as long as the checks run, and at least a few.
    for ( int i = 0; i < 20 || running.load() != 0; ++i ) {
        m_firewall.SetAndEnforceFirewall( i % 2 == 0 ? "10.0.0.1" : "10.0.0.1,10.0.0.2" );
        if ( i % 10 == 0 ) {
            m_firewall.DisableFirewall();
        }
    }
    for ( std::thread& checker : checkers ) {
        checker.join();
    }
    m_firewall.SetAndEnforceFirewall( "10.0.0.1,10.0.0.2" );
    EXPECT_EQ( 0u, refusals.load() );
    EXPECT_EQ( "10.0.0.1,10.0.0.2", m_firewall.GetAllowedHosts().text );
}

TEST( SocketAddressFirewallSystemResolverTest, ResolvesLocalhost ) {
    Posix::ThreadModel threads;
    CStandardClock clock;
    Posix::Network network( threads, clock );
    ManualStopInterface stop;
    SocketAddressFirewall firewall( threads, network, stop );
    firewall.SetAndEnforceFirewall( "localhost:17472" );
    EXPECT_TRUE( firewall.IsSourceAllowed( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 5000 ) ) );
    EXPECT_FALSE( firewall.IsSourceAllowed( Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 5000 ) ) );
}

}  // namespace
