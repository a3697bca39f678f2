// MessageReflectorEngineTest.cpp - hundreds of agents ask for reflection over real loopback
// connections into the server engine's acceptor and demultiplexer; they decode what the
// reflector sends with the agents' own demultiplexers and check the registration service's
// signature on the server hash message.

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Client/Questions/ValueSystem.h"
#include "Config/ClientSettings.h"
#include "Config/GetterFunc.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/AuthenticatedMessageDemultiplexer.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Messages/RingMessages.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/StreamMessageEndpoint.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/MutexGuarded.h"
#include "Server/Core/MessageReflector.h"
#include "Server/Core/SQLGetServerHashMessage.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Tests/ReflectionRequest.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "TestSupport/Eventually.h"
#include "Topology/DatagramOnStreamAcceptor.h"

namespace {

using LinuxEngineTest::Frame;
using LinuxEngineTest::PortOf;
using LinuxEngineTest::RaiseDescriptorLimit;
using LinuxEngineTest::ReceiveUpTo;
using LinuxEngineTest::SendAll;

// One agent double: a loopback socket from an address of its own that asked for reflection.
struct ReflectingAgent {
    int fd = -1;
    SocketAddress address;
    std::string pending;
    bool ended = false;
};

// A socket from the source address to 127.0.0.1:port; -1 on failure.
int ConnectFrom( unsigned char b, unsigned char c, unsigned char d, unsigned short port ) {
    int const fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl( ( 127u << 24 ) | ( unsigned( b ) << 16 ) | ( unsigned( c ) << 8 ) | d );
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons( port );
    server.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    if ( fd < 0 || ::bind( fd, reinterpret_cast<sockaddr*>( &source ), sizeof source ) != 0 ||
         ::connect( fd, reinterpret_cast<sockaddr*>( &server ), sizeof server ) != 0 ) {
        if ( fd >= 0 ) {
            ::close( fd );
        }
        return -1;
    }
    return fd;
}

// The request an agent sends on a new reflector connection, framed.
std::string ReflectionRequest( ClientAddress const& announced ) {
    return Frame( ReflectionRequestDatagram( announced ) );
}

class ReflectorOverEngineTest : public ServerFacadeTest {
protected:
    ReflectorOverEngineTest()
        : m_diagnostics( m_clock, m_threads, m_appConfig, 0 ),
          m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_factory( m_network, m_clock, m_threads, m_stop ),
          m_facade( m_clock, m_threads, m_appConfig, m_network, m_networkConfig, "/nonexistent",
                    *m_signingKey, *m_contentKey, m_pool, m_stop, 1, 2, m_diagnostics,
                    m_sensorStats, m_factory ),
          m_serverHash( m_facade ),
          m_pumps( m_engine.network, m_engine.threadModel, m_engine.clock, 0, 100 ),
          m_reflector( m_reflectorClock, m_threads, m_engine.network, m_networkConfig, m_serverHash,
                       m_stop ),
          m_acceptor( m_engine.clock, 7, m_engine.threadModel, m_engine.network, m_networkConfig,
                      m_pumps, OptionalRef<ConnectionFactories>(), m_demultiplexer, m_stop, false ),
          m_listener( m_engine.network ),
          m_verifier( m_threads ),
          m_agentAuthenticated( &m_verifier ) {
        RaiseDescriptorLimit();
        m_networkConfig.SetKeepAliveTTL( 100 );
        m_networkConfig.SetKeepAliveHopsPerReport( 0 );
        m_networkConfig.SetKeepAliveInterval( TimeDifference( 2 ) );
        m_networkConfig.SetReflectionShutdownPeriod( TimeDifference( 3600 ) );
        m_networkConfig.SetMaxBytesPerSend( 16384 );
        m_demultiplexer->SetReflectionHandler( &m_reflector );
        m_listener.Start( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                          [this]( SocketAddress const& from, OwnedStreamSocket socket ) {
                              return m_acceptor.Accept( from, std::move( socket ) );
                          },
                          1024 );
        m_port = PortOf( m_listener.GetListeningAddress() );

        // The agents' side: keep-alives in the clear, the server hash message checked against
        // the server's key.
        Owned<PublicKey*, DisposeByDeleting> const key( m_signingKey->NewPublicKey() );
        CachingSignatureVerifier configured( *key, 100, GetProtocol314Hash() );
        m_verifier.Lock()->swap( configured );
        m_agentDemultiplexer.InstallHandler<HypothesisProtocol_1, KeepAliveMessage>(
            HypothesisProtocol_1(), IntendedForClientControl(),
            [this]( KeepAliveMessage const& message, MessageEndpoint&, StopInterface* ) {
                m_keepAlive = message;
                ++m_keepAlives;
            } );
        m_agentAuthenticated
            .InstallHandler<HypothesisProtocol_1, ServerHashMessageClear, ServerHashMessageSigned>(
                HypothesisProtocol_1(), IntendedForClientControl(), IntendedForClientControl(),
                [this]( ServerHashMessageClear const&, ServerHashMessageSigned const& message,
                        AuthenticatedContext const& ) {
                    m_serverHashMessage = message;
                    ++m_serverHashes;
                } );
        ConnectToUpstreamDemultiplexer( m_agentDemultiplexer, HypothesisProtocol_1(),
                                        IntendedForVerificationFromServer(), m_agentAuthenticated );
    }

    ~ReflectorOverEngineTest() override {
        m_demultiplexer->SetReflectionHandler( nullptr );
        m_listener.Stop();
        for ( ReflectingAgent const& agent : m_agents ) {
            if ( agent.fd >= 0 ) {
                ::close( agent.fd );
            }
        }
        m_reflector.StopReflection();
        m_reflector.ResetReflection();
        m_pumps.SetStopWait( TimeDifference( 5.0 ) );
        m_pumps.Stop();
    }

    // An agent at 127.0.b.c asks for reflection; its index.
    std::size_t AddAgent( unsigned char b, unsigned char c ) {
        ReflectingAgent agent;
        agent.fd = ConnectFrom( 0, b, c, m_port );
        EXPECT_GE( agent.fd, 0 );
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname( agent.fd, reinterpret_cast<sockaddr*>( &local ), &size );
        agent.address = Posix::MakeSocketAddress( local );
        EXPECT_TRUE( SendAll( agent.fd, ReflectionRequest( ClientAddress( agent.address,
                                                                          agent.address ) ) ) );
        m_agents.push_back( agent );
        return m_agents.size() - 1;
    }

    // Both passes with a minimum server-hash interval of 10 s and no limit per pass.
    void Passes( unsigned count = 1 ) {
        CachedGetterFunc<unsigned> const interval( [] { return 10u; } );
        CachedGetterFunc<TimeDifference> const isoInterval( [] { return TimeDifference( 10 ); } );
        CachedGetterFunc<unsigned> const perPass( [] { return 0u; } );
        for ( unsigned i = 0; i < count; ++i ) {
            m_reflector.SendKeepAlivesCallback( m_networkConfig, interval, perPass, m_stop );
            m_reflector.SendIsolatedCallback( m_networkConfig, isoInterval, perPass, m_stop );
        }
    }

    void Advance( double seconds ) { m_reflectorClock.SleepFor( TimeDifference( seconds ) ); }

    // Reads the agent's next datagram (waiting up to 20 s) into the agents' demultiplexer.
    void Hear( ReflectingAgent& agent ) {
        std::string const length = ReceiveUpTo( agent.fd, 2 );
        ASSERT_EQ( length.size(), 2u );
        std::size_t const size = ( std::size_t( std::uint8_t( length[0] ) ) << 8 ) |
                                 std::uint8_t( length[1] );
        std::string const payload = ReceiveUpTo( agent.fd, size );
        ASSERT_EQ( payload.size(), size );
        auto const* bytes = reinterpret_cast<std::uint8_t const*>( payload.data() );
        EmptyMessageEndpoint endpoint;
        m_agentDemultiplexer.Receive( Range<std::uint8_t const*>( bytes, bytes + size ), endpoint,
                                      nullptr );
    }

    // Reads what has arrived without waiting; true once the server closed the connection.
    static bool Drain( ReflectingAgent& agent ) {
        char buffer[4096];
        for ( ;; ) {
            ssize_t const n = ::recv( agent.fd, buffer, sizeof buffer, MSG_DONTWAIT );
            if ( n > 0 ) {
                agent.pending.append( buffer, std::size_t( n ) );
                continue;
            }
            if ( n == 0 ) {
                agent.ended = true;
            }
            return agent.ended;
        }
    }

    std::size_t Ended() {
        std::size_t count = 0;
        for ( ReflectingAgent& agent : m_agents ) {
            count += Drain( agent ) ? 1 : 0;
        }
        return count;
    }

    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    SQLDatabaseInterface m_facade;
    SQLGetServerHashMessage m_serverHash;
    LinuxEngineTest::Engine m_engine;
    Linux::StreamPumpFactory m_pumps;
    std::shared_ptr<MessageDemultiplexer> m_demultiplexer = std::make_shared<MessageDemultiplexer>();
    SimulatedClock m_reflectorClock;
    MessageReflector m_reflector;
    DatagramOnStreamAcceptor m_acceptor;
    Linux::ConnectionAcceptingPump m_listener;
    unsigned short m_port = 0;
    std::vector<ReflectingAgent> m_agents;

    MutexGuarded<CachingSignatureVerifier> m_verifier;
    MessageDemultiplexer m_agentDemultiplexer;
    AuthenticatedMessageDemultiplexer m_agentAuthenticated;
    KeepAliveMessage m_keepAlive;
    unsigned m_keepAlives = 0;
    ServerHashMessageSigned m_serverHashMessage;
    unsigned m_serverHashes = 0;
};

TEST_F( ReflectorOverEngineTest, HundredsOfAgentsHearKeepAlivesAndTheSignedServerHashOnAChange ) {
    constexpr unsigned kAgents = 300;
    for ( unsigned i = 0; i < kAgents; ++i ) {
        AddAgent( static_cast<unsigned char>( 1 + i / 200 ), static_cast<unsigned char>( 1 + i % 200 ) );
    }
    // 127.0.0.1 is an isolated address, served by the other pass.
    AddAgent( 0, 1 );
    ASSERT_TRUE( Eventually( [&] { return m_reflector.GetQueuedCount() == kAgents + 1; } ) );
    Passes();
    EXPECT_EQ( m_reflector.GetSlotCount(), kAgents + 1 );
    EXPECT_EQ( m_reflector.GetConnectionCount(), kAgents + 1 );

    // 301 / (2 + 1) + 1 = 101 keep-alives a pass: three passes reach every agent once.
    Advance( 2 );
    Passes( 3 );
    for ( ReflectingAgent& agent : m_agents ) {
        SCOPED_TRACE( agent.address.ToString() );
        unsigned const before = m_keepAlives;
        Hear( agent );
        ASSERT_EQ( m_keepAlives, before + 1 );
        EXPECT_EQ( m_keepAlive.ttl, 99u );
        EXPECT_EQ( m_keepAlive.initialTTL, 100u );
        EXPECT_EQ( m_keepAlive.hopsPerReport, 100u );
        EXPECT_EQ( m_keepAlive.address.Address(), agent.address );
    }

    // The registration data changes: every agent hears the signed message once.
    // The settings and value-system hashes are those of the settings the service has loaded
    // (none here).
    ServerHashMessageSigned const content( 11, ClientSettings().GetSettingsHash(),
                                           ValueSystem().GetValueSystemHash(), 14, 15, 16, 17 );
    m_facade.SetServerHashContentForTesting( content );
    Advance( 9 );
    Passes( 3 );
    for ( ReflectingAgent& agent : m_agents ) {
        SCOPED_TRACE( agent.address.ToString() );
        unsigned const before = m_serverHashes;
        Hear( agent );
        ASSERT_EQ( m_serverHashes, before + 1 );
        EXPECT_EQ( m_serverHashMessage, content );
    }
    EXPECT_EQ( m_keepAlives, kAgents + 1 );

    // Unchanged content: keep-alives again.
    Advance( 2 );
    Passes( 3 );
    for ( ReflectingAgent& agent : m_agents ) {
        Hear( agent );
    }
    EXPECT_EQ( m_keepAlives, 2 * ( kAgents + 1 ) );
    EXPECT_EQ( m_serverHashes, kAgents + 1 );
    EXPECT_EQ( Ended(), 0u );
}

TEST_F( ReflectorOverEngineTest, OldConnectionsCloseAfterThePeriodStopClosesAllAndResetStartsAfresh ) {
    constexpr unsigned kAgents = 60;
    m_networkConfig.SetReflectionShutdownPeriod( TimeDifference( 5 ) );
    for ( unsigned i = 0; i < kAgents; ++i ) {
        AddAgent( 3, static_cast<unsigned char>( 1 + i ) );
    }
    ASSERT_TRUE( Eventually( [&] { return m_reflector.GetQueuedCount() == kAgents; } ) );
    Passes();

    // 22 keep-alives a pass, of which 60 / (5 + 1) + 1 = 11 are followed by a shutdown.
    Advance( 6 );
    Passes();
    EXPECT_EQ( m_reflector.GetConnectionCount(), kAgents - 11 );
    ASSERT_TRUE( Eventually( [&] { return Ended() == 11; } ) );

    // A closed agent comes back into its slot.
    std::size_t closed = 0;
    while ( !m_agents[closed].ended ) {
        ++closed;
    }
    auto const host = static_cast<unsigned char>(
        ntohl( m_agents[closed].address.Interpret<sockaddr_in>().sin_addr.s_addr ) & 0xFF );
    AddAgent( 3, host );
    ASSERT_TRUE( Eventually( [&] { return m_reflector.GetQueuedCount() == 1; } ) );
    // The pass that enters it closes the next eleven old ones.
    Passes();
    EXPECT_EQ( m_reflector.GetSlotCount(), kAgents );
    EXPECT_EQ( m_reflector.GetConnectionCount(), kAgents - 22 + 1 );
    EXPECT_FALSE( Drain( m_agents.back() ) );

    // Stopped: every connection closes and newcomers are refused.
    m_reflector.StopReflection();
    ASSERT_TRUE( Eventually( [&] { return Ended() == kAgents + 1; } ) );
    AddAgent( 4, 1 );
    EXPECT_TRUE( Eventually( [&] { return Ended() == kAgents + 2; } ) );
    EXPECT_EQ( m_reflector.GetQueuedCount(), 0u );

    // Reset: fresh slots for whoever asks next.
    m_reflector.ResetReflection();
    EXPECT_EQ( m_reflector.GetSlotCount(), 0u );
    std::size_t const newcomer = AddAgent( 4, 2 );
    ASSERT_TRUE( Eventually( [&] { return m_reflector.GetQueuedCount() == 1; } ) );
    Passes();
    EXPECT_EQ( m_reflector.GetSlotCount(), 1u );
    Advance( 2 );
    Passes();
    Hear( m_agents[newcomer] );
    EXPECT_EQ( m_keepAlives, 1u );
}

}  // namespace
