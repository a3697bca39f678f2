// AgentRingTest.cpp - three agent processes and the registration double on one machine: they
// register, form a ring, keep it alive with keep-alives, and stop cleanly on SIGTERM.

#include <signal.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Tests/AgentFolder.h"
#include "Network/SocketAddress.h"
#include "RegistrationServerDouble.h"
#include "Runtime/AbsoluteTime.h"

namespace {

constexpr std::size_t AGENTS = 3;

// The keep-alive check's last status line in the logs: seconds since each side was heard from and
// the hops from the leader on each side; nothing before the first.
struct LinkStatus {
    bool leader = false;
    unsigned sincePeer = 0;
    unsigned sinceBackPeer = 0;
    unsigned hopsInFront = 0;
    unsigned hopsBehind = 0;
};

// The number after the text at or after the position, or nothing.
std::optional<unsigned> NumberAfter( std::string const& logs,
                                     std::string const& text,
                                     std::size_t& at ) {
    at = logs.find( text, at );
    if ( at == std::string::npos ) {
        return std::nullopt;
    }
    at += text.size();
    std::size_t used = 0;
    unsigned const value = static_cast<unsigned>( std::stoul( logs.substr( at, 12 ), &used ) );
    at += used;
    return value;
}

std::optional<LinkStatus> LastLinkStatus( std::string const& logs ) {
    std::size_t at = logs.rfind( "Time since lastPeerReceive: " );
    if ( at == std::string::npos ) {
        return std::nullopt;
    }
    LinkStatus status;
    status.leader = logs.compare( logs.rfind( "LeaderFlag= " ) + 12, 4, "true" ) == 0;
    for ( auto [text, field] : { std::pair{ "lastPeerReceive: ", &status.sincePeer },
                                 std::pair{ "lastBackPeerReceive: ", &status.sinceBackPeer },
                                 std::pair{ "hflF=", &status.hopsInFront },
                                 std::pair{ "hflB=", &status.hopsBehind } } ) {
        std::optional<unsigned> const value = NumberAfter( logs, text, at );
        if ( !value ) {
            return std::nullopt;
        }
        *field = *value;
    }
    return status;
}

// The last status line of each agent, for failure messages.
std::string Statuses( std::vector<std::unique_ptr<AgentFolder>> const& agents ) {
    std::string text;
    for ( auto const& agent : agents ) {
        std::string const logs = agent->Logs();
        std::size_t const at = logs.rfind( "LeaderFlag= " );
        text += at == std::string::npos ? std::string( "none" )
                                        : logs.substr( at, logs.find( '\n', at ) - at );
        text += "\n";
    }
    return text;
}

// Heard from both sides within the receive time-out, with hop counts from both.
bool LinkedBothWays( LinkStatus const& status ) {
    return status.sincePeer < 10 && status.sinceBackPeer < 10 && status.hopsInFront > 0 &&
           status.hopsBehind > 0;
}

// Heard from one side only: an end of the chain, whose other side closes the ring through the
// server's reflection; it leads.
bool LeadsAtAnEnd( LinkStatus const& status ) {
    bool const front = status.sinceBackPeer < 10 && status.hopsInFront > 0;
    bool const behind = status.sincePeer < 10 && status.hopsBehind > 0;
    return status.leader && front != behind;
}

// The peers lie in address order: the middle node hears both sides, the two ends one each.
bool RingOfThree( std::vector<std::unique_ptr<AgentFolder>> const& agents ) {
    unsigned middles = 0;
    unsigned ends = 0;
    for ( auto const& agent : agents ) {
        std::optional<LinkStatus> const status = LastLinkStatus( agent->Logs() );
        if ( !status ) {
            return false;
        }
        middles += LinkedBothWays( *status ) ? 1 : 0;
        ends += LeadsAtAnEnd( *status ) ? 1 : 0;
    }
    return middles == 1 && ends == 2;
}

// Waits, at most a generous 90 s, until the condition holds.
bool WaitFor( std::function<bool()> const& condition ) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds( 90 );
    while ( !condition() ) {
        if ( std::chrono::steady_clock::now() > end ) {
            return false;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
    }
    return true;
}

std::size_t Count( std::string const& text, std::string const& what ) {
    std::size_t count = 0;
    for ( std::size_t at = text.find( what ); at != std::string::npos;
          at = text.find( what, at + 1 ) ) {
        ++count;
    }
    return count;
}

TEST( AgentRingTest, ThreeAgentsRegisterFormARingKeepItAliveAndStopOnSigterm ) {
    // Listen ports free a moment ago, one per agent.
    std::vector<unsigned short> ports;
    {
        std::array<std::unique_ptr<RegistrationDouble::Server>, AGENTS> probes;
        for ( auto& probe : probes ) {
            probe = std::make_unique<RegistrationDouble::Server>();
            ports.push_back( probe->Port() );
        }
    }
    std::vector<SocketAddress> ring;
    for ( unsigned short port : ports ) {
        ring.push_back( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, port ) );
    }
    RegistrationDouble::Server server;
    RegistrationDouble::ServeRing( server, ring,
                                   [] { return Time_t_to_AbsoluteTime( ::time( nullptr ) ); } );

    // Each agent's settings take a few runs of the executable: prepared side by side.
    std::vector<std::unique_ptr<AgentFolder>> agents;
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
        agents.push_back( std::make_unique<AgentFolder>() );
    }
    std::vector<int> prepared( AGENTS, -1 );
    std::vector<std::thread> preparing;
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
        preparing.emplace_back( [&, i] {
            AgentFolder& agent = *agents[i];
            prepared[i] = agent.Run( { "set-string", "ServerName", "127.0.0.1" } );
            agent.SetNumber( "ServerPort", server.Port() );
            agent.SetNumber( "StartupDelayInSeconds", 0 );
            agent.SetNumber( "ListenPort", ports[i] );
            agent.SetNumber( "LogVerbosityLevel", 60 );
        } );
    }
    for ( std::thread& thread : preparing ) {
        thread.join();
    }
    std::vector<pid_t> supervisors;
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
        ASSERT_EQ( 0, prepared[i] );
        agents[i]->InstallServerKey();
        supervisors.push_back( agents[i]->Start( { "-d" } ) );
        ASSERT_GT( supervisors.back(), 0 );
    }

    // Each node hears keep-alives from the peer ahead and the peer behind: a ring of three.
    ASSERT_TRUE( WaitFor( [&] { return RingOfThree( agents ); } ) ) << Statuses( agents );
    // All registered, each with its own address.
    std::set<std::string> registered;
    for ( std::size_t i = 0; i < server.Requests().size(); ++i ) {
        if ( std::optional<SocketAddress> const address = server.RequestAddress( i ) ) {
            registered.insert( address->ToString() );
        }
    }
    for ( SocketAddress const& address : ring ) {
        EXPECT_EQ( 1u, registered.count( address.ToString() ) ) << address.ToString();
    }
    // The ring stays alive: after several more keep-alive periods every node has gone on
    // sending its keep-alives and the ring still holds.
    std::vector<std::size_t> sent;
    for ( auto const& agent : agents ) {
        sent.push_back( Count( agent->Logs(), "Sending control TO PEER ONLYkeepalive message" ) );
    }
    ASSERT_TRUE( WaitFor( [&] {
        for ( std::size_t i = 0; i < AGENTS; ++i ) {
            if ( Count( agents[i]->Logs(), "Sending control TO PEER ONLYkeepalive message" ) <
                 sent[i] + 3 ) {
                return false;
            }
        }
        return RingOfThree( agents );
    } ) )
        << Statuses( agents );

    for ( pid_t supervisor : supervisors ) {
        ASSERT_EQ( 0, ::kill( supervisor, SIGTERM ) );
    }
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
        EXPECT_EQ( 0, agents[i]->Wait( supervisors[i] ) );
        std::string const logs = agents[i]->Logs();
        for ( char const* line :
              { "Stop Flag detected, stopping CA pump.\n", "End Log (child)\n", "End Log\n" } ) {
            EXPECT_NE( std::string::npos, logs.find( line ) ) << line << logs;
        }
        EXPECT_EQ( std::string::npos, logs.find( "Child process killed" ) ) << logs;
    }
}

}  // namespace
