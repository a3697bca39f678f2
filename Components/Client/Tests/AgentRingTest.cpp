// AgentRingTest.cpp - three agent processes and the registration double on one machine: they
// register, form a ring, keep it alive with keep-alives, and stop cleanly on SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Client/ClientCommands.h"
#include "Client/Questions/HashedString.h"
#include "Client/Sensors/SensorEvaluationData.h"
#include "Client/Tests/AgentFolder.h"
#include "Messages/QueryMessage.h"
#include "Messages/SensorHashSet.h"
#include "Messages/Tests/SigningKey.h"
#include "Network/SocketAddress.h"
#include "RegistrationServerDouble.h"
#include "ReportServerDouble.h"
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

// Listen ports free a moment ago, one per agent.
std::vector<unsigned short> FreePorts() {
    std::vector<unsigned short> ports;
    std::array<std::unique_ptr<RegistrationDouble::Server>, AGENTS> probes;
    for ( auto& probe : probes ) {
        probe = std::make_unique<RegistrationDouble::Server>();
        ports.push_back( probe->Port() );
    }
    return ports;
}

std::vector<SocketAddress> RingOf( std::vector<unsigned short> const& ports ) {
    std::vector<SocketAddress> ring;
    for ( unsigned short port : ports ) {
        ring.push_back( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, port ) );
    }
    return ring;
}

// Agents registering with the server on the given port, each listening on its own port, with
// the server's key (a fresh one when none is given). Each agent's settings take a few runs of the
// executable: prepared side by side.
std::vector<std::unique_ptr<AgentFolder>> PrepareAgents( unsigned short serverPort,
                                                         std::vector<unsigned short> const& ports,
                                                         unsigned verbosity,
                                                         PublicKey const* serverKey = nullptr ) {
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
            agent.SetNumber( "ServerPort", serverPort );
            agent.SetNumber( "StartupDelayInSeconds", 0 );
            agent.SetNumber( "ListenPort", ports[i] );
            agent.SetNumber( "LogVerbosityLevel", verbosity );
            // The shortest interval the setting allows, should the question tests' nudge to
            // register be missed: the first re-registration then falls due within a minute.
            agent.SetNumber( "RegistrationIntervalMinutes", 1 );
        } );
    }
    for ( std::thread& thread : preparing ) {
        thread.join();
    }
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
        EXPECT_EQ( 0, prepared[i] );
        if ( serverKey != nullptr ) {
            agents[i]->InstallServerKey( *serverKey );
        } else {
            agents[i]->InstallServerKey();
        }
    }
    return agents;
}

TEST( AgentRingTest, ThreeAgentsRegisterFormARingKeepItAliveAndStopOnSigterm ) {
    std::vector<unsigned short> const ports = FreePorts();
    std::vector<SocketAddress> const ring = RingOf( ports );
    RegistrationDouble::Server server;
    RegistrationDouble::ServeRing( server, ring,
                                   [] { return Time_t_to_AbsoluteTime( ::time( nullptr ) ); } );

    std::vector<std::unique_ptr<AgentFolder>> agents = PrepareAgents( server.Port(), ports, 60 );
    ASSERT_FALSE( ::testing::Test::HasFailure() );
    std::vector<pid_t> supervisors;
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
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

// A server double for a ring of agents that asks them a question: every registration gets the
// ring; the start-up registrations also get one signed shell sensor, and re-registrations get
// nothing more, which tells an agent its sensors are in sync.
class SensorRingServer {
public:
    SensorRingServer( std::vector<SocketAddress> ring, SensorEvaluationData const& sensor )
        : m_ring( std::move( ring ) ),
          m_definition( sensor.name,
                        sensor.query,
                        600,
                        sensor.type,
                        sensor.result_type,
                        false,
                        false,
                        false,
                        0,
                        sensor.content_hash,
                        sensor.what_hash,
                        sensor.what_hash,
                        sensor.what_hash ) {}

    ReportServerDouble& Double() { return m_double; }

    SigningKey& Key() { return m_key; }

    // Re-registrations answered so far, by the agents' listening addresses.
    std::size_t ReRegistered( SocketAddress const& agent ) {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_reRegistrations[agent.ToString()];
    }

private:
    void Answer( Bytes const& request, ReportServerDouble::Reply const& reply ) {
        SplitRange<std::uint8_t const*> in( AllAsArray( request ) );
        MessageLabel label;
        in = in >> label;
        RequestNetConfigMessage message;
        FieldOperator<HypothesisProtocol_1, RequestNetConfigMessage>::Read(
            in, HypothesisProtocol_1(), message );
        std::vector<Bytes> datagrams = RegistrationDouble::RingReply(
            m_ring, message.address, Time_t_to_AbsoluteTime( ::time( nullptr ) ) );
        if ( !message.reRegistration ) {
            datagrams.insert( datagrams.end() - 1,
                              RegistrationDouble::SignedPair(
                                  m_key.Signer(), AddSensorMessageClear( 2 ), m_definition ) );
        }
        for ( Bytes const& datagram : datagrams ) {
            reply( datagram );
        }
        if ( message.reRegistration ) {
            std::lock_guard<std::mutex> lock( m_mutex );
            ++m_reRegistrations[message.address.ToString()];
        }
    }

    std::vector<SocketAddress> m_ring;
    SigningKey m_key;
    AddSensorMessageSigned m_definition;
    std::mutex m_mutex;
    std::map<std::string, std::size_t> m_reRegistrations;
    ReportServerDouble m_double{
        [this]( Bytes const& request, ReportServerDouble::Reply const& reply ) {
            Answer( request, reply );
        } };
};

// Sends one datagram, framed with its length, to a listening agent as a peer would.
bool SendToAgent( unsigned short port, Bytes const& datagram ) {
    int const connection = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons( port );
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    Bytes framed{ std::uint8_t( datagram.size() >> 8 ), std::uint8_t( datagram.size() ) };
    framed.insert( framed.end(), datagram.begin(), datagram.end() );
    bool sent =
        ::connect( connection, reinterpret_cast<sockaddr*>( &address ), sizeof address ) == 0 &&
        ::send( connection, framed.data(), framed.size(), MSG_NOSIGNAL ) ==
            static_cast<ssize_t>( framed.size() );
    // The agent reads before it sees the close.
    ::shutdown( connection, SHUT_WR );
    std::uint8_t buffer[256];
    while ( sent && ::recv( connection, buffer, sizeof buffer, 0 ) > 0 ) {
    }
    ::close( connection );
    return sent;
}

// A signed question for every node: the sensor's value, 100 hops, a report every 10 hops.
QueryMessage AskFor( std::uint32_t sensorHash, SigningKey& key ) {
    AbsoluteTime const now = Time_t_to_AbsoluteTime( ::time( nullptr ) );
    QueryMessage question( 100, 100, 31, 0, 0, now + TimeDifference( 3600 ), {}, {}, false, 10, 0,
                           10, 0, 0, 0, 0, 64000, TimeDifference( 10 ), TimeDifference( 10 ),
                           TimeDifference( 5 ), {}, { sensorHash }, {}, { TimeDifference( 3600 ) },
                           false, false );
    question.AddQuestionSignature( key.Signer() );
    return question;
}

// The computers whose answer to the question reached the server with the sensor's value, in a
// report or reflected back by an end of the chain.
std::set<std::uint32_t> AnsweredBy( ReportServerDouble& server,
                                    std::uint32_t questionID,
                                    std::uint32_t value ) {
    std::set<std::uint32_t> computers;
    auto const collect = [&]( std::vector<QueryMessage> const& messages ) {
        for ( QueryMessage const& reported : messages ) {
            if ( reported.QuestionID() != questionID ) {
                continue;
            }
            for ( auto const& result : reported.SelectResults() ) {
                if ( result.singularResults == std::vector<std::uint32_t>{ value } ) {
                    computers.insert( result.computerID );
                }
            }
        }
    };
    collect( server.Messages<QueryMessage>( IntendedForHypothesisReporting() ) );
    collect( server.Messages<QueryMessage>( IntendedForClientControl() ) );
    return computers;
}

// The agent has re-registered and its main schedule has gone on to a keep-alive check: the reply,
// which held no sensors, has set its sensors in sync.
bool SyncedAfterReRegistration( AgentFolder const& agent ) {
    std::string const logs = agent.Logs();
    std::size_t const at = logs.rfind( "Time For Registration " );
    return at != std::string::npos && logs.find( "LeaderFlag= ", at ) != std::string::npos;
}

// Each agent's log lines about registration, sensors and questions, for failure messages.
std::string RegistrationAndQuestionLines( std::vector<std::unique_ptr<AgentFolder>> const& agents,
                                          SensorRingServer& server,
                                          std::vector<SocketAddress> const& ring ) {
    std::string text;
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
        text += "re " + std::to_string( server.ReRegistered( ring[i] ) ) + "\n";
        std::istringstream in( agents[i]->Logs() );
        for ( std::string line; std::getline( in, line ); ) {
            if ( line.find( "egistration" ) != std::string::npos ||
                 line.find( "QID" ) != std::string::npos ||
                 line.find( "Sending" ) != std::string::npos ||
                 line.find( "ropping" ) != std::string::npos ||
                 line.find( "eflect" ) != std::string::npos ||
                 line.find( "uery" ) != std::string::npos )
                text += line.substr( 0, 200 ) + "\n";
        }
    }
    return text;
}

// Three agents take a sensor from the double at start-up, answer a signed question about it,
// and the merged answer of all three reaches the double.
void ThreeAgentsAnswerAQuestionAbout( std::string const& script ) {
    std::vector<unsigned short> const ports = FreePorts();
    std::vector<SocketAddress> const ring = RingOf( ports );
    SensorEvaluationData greeting( "Greeting", script, false, false, false, false,
                                   TimeDifference( 600 ), 7, 1, 0, 0, 0 );
    greeting.SetContentHash();
    SensorRingServer server( ring, greeting );
    unsigned short const serverPort = ntohs( GetAddressPort( server.Double().Address() ) );
    std::vector<std::unique_ptr<AgentFolder>> agents =
        PrepareAgents( serverPort, ports, 60, &server.Key().Public() );
    ASSERT_FALSE( ::testing::Test::HasFailure() );
    std::vector<pid_t> supervisors;
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
        supervisors.push_back( agents[i]->Start( { "-d" } ) );
        ASSERT_GT( supervisors.back(), 0 );
    }

    QueryMessage const question = AskFor( greeting.what_hash, server.Key() );
    // An agent's first re-registration would fall due only up to a minute after its start: once
    // the ring stands, the double sends each agent server hashes that differ from its own (a
    // question it has not seen), which makes it register at once. Sent again until the agent acts
    // on them, since an agent still taking in its sensors ignores the server's hashes.
    Bytes const newerQuestion = RegistrationDouble::SignedPair(
        server.Key().Signer(), ServerHashMessageClear( 1 ),
        ServerHashMessageSigned( 0, 0, 0, 0, question.QuestionID(), 0, 0 ) );
    auto told = std::chrono::steady_clock::now();
    ASSERT_TRUE( WaitFor( [&] {
        bool const ringed = RingOfThree( agents );
        bool const tell = ringed && std::chrono::steady_clock::now() >= told;
        if ( tell ) {
            told = std::chrono::steady_clock::now() + std::chrono::seconds( 2 );
        }
        bool synced = true;
        for ( std::size_t i = 0; i < AGENTS; ++i ) {
            if ( tell && server.ReRegistered( ring[i] ) == 0 &&
                 agents[i]->Logs().find( "Forcing Registration" ) == std::string::npos ) {
                SendToAgent( ports[i], newerQuestion );
            }
            synced = synced && server.ReRegistered( ring[i] ) > 0 &&
                     SyncedAfterReRegistration( *agents[i] );
        }
        return synced && ringed;
    } ) )
        << Statuses( agents ) << RegistrationAndQuestionLines( agents, server, ring );

    // Questions travel forward: the chain begins at the end that hears keep-alives only from the
    // peer it sends to, none coming towards it.
    std::size_t head = 0;
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
        if ( LastLinkStatus( agents[i]->Logs() )->sincePeer >= 10 ) {
            head = i;
        }
    }
    ClientAddress const from( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, serverPort ),
                              SocketAddress() );
    ASSERT_TRUE( SendToAgent(
        ports[head], MakeDatagram( MessageLabel( SimpleMessageLabel( 1, NameOf<QueryMessage>(),
                                                                     IntendedForClientControl() ),
                                                 from, ClientAddress::LoopBack() ),
                                   question ) ) );
    std::uint32_t const hello = HashedString::Hash( "hello" );
    EXPECT_TRUE( WaitFor( [&] {
        return AnsweredBy( server.Double(), question.QuestionID(), hello ).size() == AGENTS;
    } ) )
        << AnsweredBy( server.Double(), question.QuestionID(), hello ).size() << " "
        << server.Double().Messages<QueryMessage>( IntendedForHypothesisReporting() ).size() << " "
        << server.Double().Messages<QueryMessage>( IntendedForClientControl() ).size() << "\n"
        << RegistrationAndQuestionLines( agents, server, ring );

    for ( pid_t supervisor : supervisors ) {
        ASSERT_EQ( 0, ::kill( supervisor, SIGTERM ) );
    }
    for ( std::size_t i = 0; i < AGENTS; ++i ) {
        EXPECT_EQ( 0, agents[i]->Wait( supervisors[i] ) );
    }
}

TEST( AgentRingTest, ThreeAgentsAnswerAShellSensorsQuestionAndTheMergedAnswerReachesTheServer ) {
    ThreeAgentsAnswerAQuestionAbout( "echo hello" );
}

// Python sensors run in each agent's script child.
TEST( AgentRingTest, ThreeAgentsAnswerAPythonSensorsQuestionThroughTheirScriptChildren ) {
    ThreeAgentsAnswerAQuestionAbout(
        WrapScriptForSensorRun( "InternalPython", "korvel.result = 'hello'" ) );
}

}  // namespace
