// AgentRegistrationTest.cpp - real agents (the KorvelClient program in folders of their own)
// register with the real server on PostgreSQL; an agent double sends crafted requests to the same
// server and reads what comes back.

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Config/MockAppConfig.h"
#include "Config/SQLiteAppConfig.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Foundation/ProductNames.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/UnixFileSource.h"
#include "Messages/MessageIntents.h"
#include "Messages/ReportMessages.h"
#include "Messages/TimeCodecs.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/SocketAddress.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "SOAP/Commands/SOAPConfig.h"
#include "SOAP/Server/SOAPServer.h"
#include "Server/Core/KorvelServer.h"
#include "Server/Core/KorvelServerImpl.h"
#include "Server/Core/ServerComponentFactory.h"
#include "Server/Core/ServerKeys.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Settings/SettingsCache.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/RealAgentSupport.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/ServerFolderSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "Topology/DatagramOnStreamAcceptor.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using RealAgents::AgentProcess;
using RealAgents::FreePort;
using RealAgents::Occurrences;

// Polls until the condition holds; false after 90 s, so a fault fails instead of hanging.
template <typename Condition>
bool Eventually( Condition condition ) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 90 );
    while ( !condition() ) {
        if ( std::chrono::steady_clock::now() > deadline ) {
            return false;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
    }
    return true;
}

// An IPv4 address of this machine other than loopback: an agent reports the local address of its
// connection to the server, and on loopback the kernel always picks 127.0.0.1, which the network
// model isolates. Nothing when the machine has none.
std::optional<std::string> NonLoopbackIP4() {
    ifaddrs* list = nullptr;
    if ( ::getifaddrs( &list ) != 0 ) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for ( ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next ) {
        if ( entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ) {
            continue;
        }
        auto const* address = reinterpret_cast<sockaddr_in const*>( entry->ifa_addr );
        std::uint32_t const host = ntohl( address->sin_addr.s_addr );
        if ( ( host >> 24 ) != 127 ) {
            found = std::to_string( host >> 24 ) + "." + std::to_string( ( host >> 16 ) & 255 ) +
                    "." + std::to_string( ( host >> 8 ) & 255 ) + "." + std::to_string( host & 255 );
        }
    }
    ::freeifaddrs( list );
    return found;
}

std::string Framed( Bytes const& datagram ) {
    std::string framed{ char( datagram.size() >> 8 ), char( datagram.size() & 0xFF ) };
    framed.append( datagram.begin(), datagram.end() );
    return framed;
}

}  // namespace

// The server started against a fresh database, its acceptor listening on a non-loopback address
// of this machine, as the run loop's listening side hands it connections.
class AgentRegistrationTest : public testing::Test {
protected:
    AgentRegistrationTest() {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
        Posix::InstallEmptySignalAction( SIGUSR1 );
        Posix::InstallEmptySignalAction( SIGPIPE );
        std::optional<std::string> const ip = NonLoopbackIP4();
        if ( !ip ) {
            return;
        }
        m_ip = *ip;
        std::string folder = m_folder.Path( "" );
        folder.pop_back();
        ConfigureTestServer( m_config, folder, 60 );
        m_keyFile = folder + "/" + GetServerKeyNameString() + ".pub";
        MakeTestServerKeys( m_folder );
        m_server = std::make_unique<KorvelServerImpl>( GetKorvelServer(), m_stop, m_threads,
                                                       m_config, m_components );
        m_server->Initialize();
        m_pump = &dynamic_cast<Linux::ConnectionAcceptingPump&>( m_server->GetPump() );
        DatagramOnStreamAcceptor& acceptor = m_server->GetAcceptor();
        m_pump->Start( Posix::MakeIP4SocketAddress( 0u, 0 ),
                       [&acceptor]( SocketAddress const& from, OwnedStreamSocket socket ) {
                           return acceptor.Accept( from, std::move( socket ) );
                       },
                       16 );
        m_port = LinuxEngineTest::PortOf( m_pump->GetListeningAddress() );
    }

    ~AgentRegistrationTest() override {
        m_agents.clear();
        if ( m_server != nullptr ) {
            m_pump->Stop();
            m_server->GetAcceptor().Stop();
            m_server.reset();
        }
    }

    SQLNetConfig& Registration() { return m_server->GetSqlNetConfig(); }

    // An agent that registers with this server from its own listening port, with the server's
    // key file copied byte for byte unless another key file is given.
    AgentProcess& AddAgent( unsigned short listenPort ) {
        m_agents.push_back( std::make_unique<AgentProcess>() );
        AgentProcess& agent = *m_agents.back();
        agent.ConfigureForServer( m_keyFile, m_ip, m_port, listenPort );
        return agent;
    }

    // What the registration connection of an agent double receives for one crafted request.
    std::vector<Bytes> RegisterDouble( RequestNetConfigMessage const& request ) {
        int const connection = LinuxEngineTest::ConnectClient( m_port );
        EXPECT_GE( connection, 0 );
        EXPECT_TRUE( LinuxEngineTest::SendAll(
            connection, Framed( LabelledDatagram( IntendedForClientControl(), request ) ) ) );
        std::vector<Bytes> reply = ReadDatagramsUntilClosed( connection );
        ::close( connection );
        return reply;
    }

    RequestNetConfigMessage DoubleRequest( unsigned version, unsigned keyCrc ) {
        ActivityCounters counters;
        counters.Set( ActivityCounters::serverKeyChecksum, keyCrc );
        return RequestNetConfigMessage( Posix::MakeIP4SocketAddress( 127, 0, 0, 9, 17472 ),
                                        MakeUTF8Text( "double" ), version, counters, true, 0, 0, 0,
                                        0, SensorHashSet(), 0, 0, 0, 0 );
    }

    CryptoTestFolder m_folder;
    MockAppConfig m_config;
    Posix::ThreadModel m_threads;
    StopEvent m_stop;
    ServerComponentFactory m_components;
    std::string m_ip;
    std::string m_keyFile;
    std::unique_ptr<KorvelServerImpl> m_server;
    Linux::ConnectionAcceptingPump* m_pump = nullptr;
    unsigned short m_port = 0;
    std::vector<std::unique_ptr<AgentProcess>> m_agents;
};

TEST_F( AgentRegistrationTest, AnAgentRegistersAndASecondOneGetsTheFirstAsItsPeer ) {
    if ( m_ip.empty() ) {
        GTEST_SKIP() << "no non-loopback IPv4 address to register from";
    }
    unsigned short const firstPort = FreePort();
    unsigned short const secondPort = FreePort();
    AgentProcess& first = AddAgent( firstPort );
    first.Start();
    // Both exchanges of its start-up registration end with the server's end message.
    ASSERT_TRUE( Eventually( [&] {
        std::string const logs = first.Logs();
        std::size_t const end = logs.find( "RecvEndNetConfig count " );
        return end != std::string::npos &&
               logs.find( "RecvEndNetConfig count ", end + 1 ) != std::string::npos;
    } ) ) << first.Logs();
    std::string const firstEntry = "512:" + std::to_string( firstPort ) + ":" + m_ip;
    EXPECT_NE( first.Logs().find( "RecvAddNetConfig " + firstEntry ), std::string::npos )
        << first.Logs();
    EXPECT_EQ( first.Logs().find( "Failed to download netconfig" ), std::string::npos );

    // The write-buffer job feeds the API server's status cache, the configuration job makes the
    // ring of it.
    ManualStopInterface stop;
    Registration().RunWriteDatabaseBuffer( stop );
    EXPECT_EQ( m_server->GetSOAPServer().GetSystemStatusCache().Size(), 1u );
    Registration().RunLoadConfig( stop );
    ASSERT_TRUE( Registration().IsConfigLoaded() );

    AgentProcess& second = AddAgent( secondPort );
    second.Start();
    ASSERT_TRUE( Eventually( [&] {
        return second.Logs().find( "RecvEndNetConfig count " ) != std::string::npos;
    } ) ) << second.Logs();
    std::string const logs = second.Logs();
    EXPECT_NE( logs.find( "RecvAddNetConfig " + firstEntry ), std::string::npos ) << logs;
    EXPECT_NE( logs.find( "RecvAddNetConfig 512:" + std::to_string( secondPort ) + ":" + m_ip ),
               std::string::npos )
        << logs;
}

TEST_F( AgentRegistrationTest, AWrongVersionOrKeyGetsItsReplyAndNothingElseAndACloneIsTold ) {
    if ( m_ip.empty() ) {
        GTEST_SKIP() << "no non-loopback IPv4 address to listen on";
    }
    unsigned const crc = SOAPConfig( m_config ).public_key_crc;
    ASSERT_NE( crc, 0u );
    std::vector<Bytes> const rejected =
        RegisterDouble( DoubleRequest( TheMinClientVersion() - 1, crc ) );
    ASSERT_EQ( KindsOf( rejected ), std::vector<std::string>{ "Signed:Setting" } );
    // Written out by hand: the label of a signed pair for verification (version 1, type
    // 0x012E0000 ^ intent 6), and after the addresses the clear part with its length (12), its
    // label (ClientSettingMessageClear 0x007B0000 ^ client control 3) and the hop count 1.
    Bytes const pairLabel{ 0x00, 0x00, 0x00, 0x01, 0x01, 0x2E, 0x00, 0x06 };
    EXPECT_EQ( Bytes( rejected[0].begin(), rejected[0].begin() + 8 ), pairLabel );
    Bytes const clear{ 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01,
                       0x00, 0x7B, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01 };
    SplitRange<std::uint8_t const*> const afterLabel = SplitLabel( rejected[0] ).second;
    EXPECT_EQ( Bytes( afterLabel.Aft().begin(), afterLabel.Aft().begin() + 16 ), clear );
    // The server holds no old key: nothing at all, and the connection is closed.
    EXPECT_TRUE( RegisterDouble( DoubleRequest( TheMinClientVersion(), crc + 1 ) ).empty() );
    EXPECT_EQ( KindsOf( RegisterDouble( DoubleRequest( TheMinClientVersion(), crc ) ) ),
               ( std::vector<std::string>{ "AddNetConfig", "EndNetConfig" } ) );

    // Two computers with one id: once the counters are loaded, a count well behind the recorded
    // one is a collision.
    ManualStopInterface stop;
    Registration().RunLoadConfig( stop );
    ASSERT_TRUE( Registration().IsConfigLoaded() );
    RequestNetConfigMessage request = DoubleRequest( TheMinClientVersion(), crc );
    request.counters.Set( ActivityCounters::computerID, 4242 );
    request.counters.Set( ActivityCounters::registrationCount, 40 );
    EXPECT_EQ( KindsOf( RegisterDouble( request ) ),
               ( std::vector<std::string>{ "AddNetConfig", "EndNetConfig" } ) );
    request.counters.Set( ActivityCounters::registrationCount, 3 );
    std::vector<Bytes> const clone = RegisterDouble( request );
    ASSERT_EQ( KindsOf( clone ), std::vector<std::string>{ "Signed:Setting" } );
    ClientSettingMessageSigned setting;
    ParseLabeledBlock( DecodeSignedPair<ClientSettingMessageClear>( clone[0] ).second.Block(),
                       setting );
    EXPECT_EQ( setting.name, "BADCOMPUTERID__ServerDetectedComputerIDCollision" );
}

// The value system and the client settings reach a real agent on its start-up registration, and
// its periodic registration that follows, with the same settings hash, gets no settings. After a
// setting changed on the server the next registration brings the settings again: among them
// DisableClientLogging, which the agent's settings applier writes into its settings database, as
// the agent keeps its value system there.
TEST_F( AgentRegistrationTest, AnAgentGetsTheValueSystemAndSettingsAndChangedSettingsAgain ) {
    if ( m_ip.empty() ) {
        GTEST_SKIP() << "no non-loopback IPv4 address to register from";
    }
    SettingsCache& settings = *m_server->GetSettingsCacheForTesting();
    auto const setClient = [&settings]( SystemSetting setting ) {
        setting.server_setting_flag = false;
        setting.override_flag = true;
        settings.SetSetting( setting, 0, false );
    };
    settings.SetSetting(
        SystemSetting::NumericSetting( "value_system_threshold", 0.75, Potential<double>() ), 0, false );
    setClient( SystemSetting::TextSetting( "Greeting", std::string( "hello" ), Potential<std::string>() ) );
    {
        DatabaseConnectionPool::Connection connector =
            m_server->GetDatabaseConnectionPool().GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        SACommand( &connector->GetConnection( lock ),
                   "insert into korvel.sensors ( name, weight ) values ( 'Weighted', 2.5 )" )
            .Execute();
    }
    ManualStopInterface stop;
    m_server->GetPusher().PushControlMessages( false, stop );
    Registration().RunLoadValuesAndSettings( stop );
    ASSERT_TRUE( Registration().AreValuesAndSettingsLoadedForTesting() );

    AgentProcess& agent = AddAgent( FreePort() );
    // Applied at the refresh after each registration.
    EXPECT_EQ( 0, agent.Configure( "set-number", "SetSettingsIntervalInSeconds", "1" ) );
    EXPECT_EQ( 0, agent.Configure( "set-number", "SaveClientStateIntervalInSeconds", "1" ) );
    agent.Start();
    ASSERT_TRUE( Eventually( [&] {
        return Occurrences( agent.Logs(), "RecvEndNetConfig count " ) >= 2;
    } ) ) << agent.Logs();
    std::string logs = agent.Logs();
    EXPECT_EQ( Occurrences( logs, "Recv Init value threshold: 0.75 " ), 1u ) << logs;
    EXPECT_EQ( Occurrences( logs, "Recv Init event value for event " +
                                      std::to_string( HashedString::CalculateHash( "Weighted" ) ) ),
               1u )
        << logs;
    // Only the start-up exchange brings the settings: the next one's hash matches.
    EXPECT_EQ( Occurrences( logs, "Recv Init client setting for setting Greeting: hello" ), 1u ) << logs;

    setClient( SystemSetting::TextSetting( "Greeting", std::string( "bye" ), Potential<std::string>() ) );
    setClient( SystemSetting::NumericSetting( "DisableClientLogging", 1, Potential<double>() ) );
    m_server->GetPusher().PushControlMessages( false, stop );
    std::uint64_t const before = Registration().GetSettingsSignatureCount();
    Registration().DoLoadValuesAndSettings( stop );
    // Two settings and their hub copies, and the hub values that follow the estimate the agent
    // raised.
    EXPECT_GE( Registration().GetSettingsSignatureCount() - before, 4u );
    ASSERT_TRUE( Eventually( [&] {
        return agent.Logs().find( "Recv Init client setting for setting Greeting: bye" ) !=
               std::string::npos;
    } ) ) << agent.Logs();
    logs = agent.Logs();
    EXPECT_EQ( Occurrences( logs, "Recv Init client setting for setting Greeting: hello" ), 1u );
    EXPECT_EQ( Occurrences( logs, "Recv Init client setting for setting DisableClientLogging: 1" ), 1u );
    // Periodic registrations bring no value system.
    EXPECT_EQ( Occurrences( logs, "Recv Init value threshold: " ), 1u );
    EXPECT_TRUE( Eventually( [&] {
        SQLiteAppConfig database( ( agent.Bin() / "client.db" ).string(), TimeDifference( 5 ), stop,
                                  m_threads );
        return database.GetNumericOr( "DisableClientLogging", 0 ) == 1;
    } ) );
    // The value system the start-up registration brought is kept in the settings database too.
    std::string const weighted =
        "ValueSystem." + std::to_string( HashedString::CalculateHash( "Weighted" ) ) + " 0";
    EXPECT_TRUE( Eventually( [&] {
        SQLiteAppConfig database( ( agent.Bin() / "client.db" ).string(), TimeDifference( 5 ), stop,
                                  m_threads );
        auto const number = [&database]( std::string const& key ) {
            return std::strtod( database.GetStringOr( key, "0" ).c_str(), nullptr );
        };
        return number( "ValueSystem.ValueThreshold" ) == 0.75 && number( weighted ) == 2.5;
    } ) );
}

// Sensors loaded from the database reach a real agent on its periodic registration, as the
// answer to the empty buckets it proves, and are stored in its sensor database; its start-up
// registration brings none.
TEST_F( AgentRegistrationTest, AnAgentReceivesTheSensorsOnItsPeriodicRegistrationAndStoresThem ) {
    if ( m_ip.empty() ) {
        GTEST_SKIP() << "no non-loopback IPv4 address to register from";
    }
    {
        DatabaseConnectionPool::Connection connector =
            m_server->GetDatabaseConnectionPool().GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        SACommand( &connector->GetConnection( lock ),
                   "insert into korvel.sensors ( name, query, type ) values "
                   "( 'Alpha', 'echo alpha', 1 ), ( 'Beta', 'echo beta', 1 )" )
            .Execute();
    }
    ManualStopInterface stop;
    Registration().DoLoadSensors( stop );
    ASSERT_TRUE( Registration().AreSensorsLoadedForTesting() );
    Registration().DoLoadConfig( stop );
    ASSERT_TRUE( Registration().IsConfigLoaded() );
    // Sensor replies also wait for the values-and-settings loader, which is not exercised here.
    Registration().MarkValuesAndSettingsLoadedForTesting();

    AgentProcess& agent = AddAgent( FreePort() );
    agent.Start();
    auto const count = []( std::string const& logs, std::string const& text ) {
        std::size_t n = 0;
        for ( std::size_t at = logs.find( text ); at != std::string::npos;
              at = logs.find( text, at + 1 ) ) {
            ++n;
        }
        return n;
    };
    ASSERT_TRUE( Eventually( [&] {
        std::string const logs = agent.Logs();
        return count( logs, "RecvEndNetConfig count " ) >= 2 &&
               count( logs, "Recv Init AddSensor message Beta" ) >= 1;
    } ) ) << agent.Logs();
    std::string const logs = agent.Logs();
    // Both came with the second registration, after the first one's end.
    std::size_t const firstEnd = logs.find( "RecvEndNetConfig count " );
    EXPECT_GT( logs.find( "Recv Init AddSensor message Alpha" ), firstEnd ) << logs;
    EXPECT_GT( logs.find( "Recv Init AddSensor message Beta" ), firstEnd ) << logs;
    agent.Stop();

    SensorDatabase database( ( agent.Bin() / "Sensors" / "sensors.db" ).string() );
    std::map<std::uint32_t, SensorEvaluationData> const stored = database.GetAll();
    for ( std::string const name : { "Alpha", "Beta" } ) {
        SCOPED_TRACE( name );
        auto const found = stored.find( HashedString::CalculateHash( name ) );
        ASSERT_NE( found, stored.end() );
        EXPECT_EQ( found->second.name, name );
    }
}

// The actions and action stops a load built reach an agent on its periodic registration, in
// order, over the connection the agent opened.
TEST_F( AgentRegistrationTest, AnAgentDoubleReceivesTheLoadedActionsAndStopsOverItsConnection ) {
    if ( m_ip.empty() ) {
        GTEST_SKIP() << "no non-loopback IPv4 address to listen on";
    }
    SAConnection database;
    database.Connect( m_config.GetString( "SQLConnectionString" ).Get().substr( 9 ),
                      m_config.GetString( "SQLUID" ).Get(), "" );
    SACommand( &database,
               "set search_path to korvel; "
               "insert into users ( id ) values ( 1 ); "
               "insert into packages ( id, name, command_line ) values ( 11, 'Bare', 'x' ); "
               "insert into actions ( id, content_id, user_id, start_time, expire_seconds ) values "
               "( 1, 11, 1, getutcdate() - interval '1 hour', 7200 ), "
               "( 2, 11, 1, getutcdate() - interval '1 hour', 7200 ); "
               "insert into action_stops ( id, action_id ) values ( 1, 2 );" )
        .Execute();
    // The sensor loader stands in: actions wait for it.
    ManualStopInterface stop;
    Registration().SetActionLoadGatesForTesting( true, true );
    Registration().DoLoadPackages( stop );
    Registration().DoLoadActions( stop );

    unsigned const crc = SOAPConfig( m_config ).public_key_crc;
    std::vector<Bytes> const reply = RegisterDouble( DoubleRequest( TheMinClientVersion(), crc ) );
    std::vector<std::string> const kinds = KindsOf( reply );
    auto const action = std::find( kinds.begin(), kinds.end(), "Signed:Action" );
    ASSERT_NE( action, kinds.end() ) << ::testing::PrintToString( kinds );
    auto const [clear, block] = DecodeSignedPair<ActionMessageClear>( reply[action - kinds.begin()] );
    EXPECT_EQ( clear.ttl, Registration().GetPublishedActionsForTesting().initialTtl );
    UnixFileSource source( m_keyFile );
    Owned<PublicKey*, DisposeByDeleting> const key( KorvelCryptosystem()->NewPublicKey( source ) );
    Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
        key->NewVerifier( GetProtocol314Hash() ) );
    Verify( block, *verifier );
    ActionMessageSigned signedPart;
    ParseLabeledBlock( block.Block(), signedPart );
    EXPECT_EQ( signedPart.id, 1u );
    EXPECT_EQ( signedPart.command, "x" );
    // The stop follows the actions.
    ASSERT_EQ( kinds.at( action - kinds.begin() + 1 ), "Signed:?" );
    ActionStopMessageSigned stopPart;
    ParseLabeledBlock(
        DecodeSignedPair<ActionStopMessageClear>( reply[action - kinds.begin() + 1] ).second.Block(),
        stopPart );
    EXPECT_EQ( stopPart.actionId, 2u );
}

// The question travels the whole road: loaded from the database and signed by the server, sent in
// the agent's first periodic registration, checked and answered by the agent from its built-in
// sensor, and reported into the server's result cache. The actions loaded beside it reach the
// agent in the same registration.
TEST_F( AgentRegistrationTest, AnAgentAnswersAQuestionItReceivesThroughItsRegistration ) {
    if ( m_ip.empty() ) {
        GTEST_SKIP() << "no non-loopback IPv4 address to register from";
    }
    {
        DatabaseConnectionPool::Connection connector =
            m_server->GetDatabaseConnectionPool().GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        SACommand( &connector->GetConnection( lock ),
                   "insert into sensors ( name, query, type, seconds, qseconds ) values "
                   "( 'Computer Name', 'hostname', 1, 600, 600 ); "
                   "insert into questions ( id, expiration, and_flag ) values "
                   "( 7, getutcdate() + interval '1 hour', 1 ); "
                   "insert into select_specs ( id, what_hash, max_age_seconds ) values "
                   "( 70, signed_hash( 3409330187 ), 600 ); "
                   "insert into questions_select_specs values ( 7, 70 ); "
                   "insert into users ( id ) values ( 1 ); "
                   "insert into packages ( id, name, command_line ) values "
                   "( 11, 'Bare', 'echo bare' ); "
                   "insert into actions ( id, content_id, user_id, start_time, expire_seconds ) "
                   "values ( 1, 11, 1, getutcdate() - interval '1 hour', 7200 ), "
                   "( 2, 11, 1, getutcdate() - interval '1 hour', 7200 ); "
                   "insert into action_stops ( id, action_id ) values ( 1, 2 )" )
            .Execute();
    }
    ManualStopInterface stop;
    Registration().RunLoadSensors( stop );
    Registration().RunLoadQuestions( stop );
    ASSERT_EQ( Registration().GetQuestionIdsForTesting(), std::set<unsigned>{ 7 } );
    Registration().RunLoadPackages( stop );
    Registration().RunLoadActions( stop );

    AgentProcess& agent = AddAgent( FreePort() );
    agent.Start();
    // The report waits in the intake batch until the cache job folds it in; the first periodic
    // registration, a minute after the start, carries the question.
    SQLQueryMessage& results = m_server->GetQueryMsgHandler();
    ASSERT_TRUE( Eventually( [&] {
        results.DoProcessCacheBatch( stop );
        return !results.GetCopyOfResultCache( 7 ).computerToResultMap.empty();
    } ) ) << agent.Logs();
    EXPECT_NE( agent.Logs().find( "Found signature, check validity: <sig>" ), std::string::npos );
    EXPECT_EQ( agent.Logs().find( "Signature required for all questions, and not found" ),
               std::string::npos );
    // The same registration brought the signed action and the stop of the second one, which the
    // server no longer serves itself.
    std::string const logs = agent.Logs();
    EXPECT_EQ( Occurrences( logs, "Recv Init Action message:  no files " ), 1u ) << logs;
    EXPECT_EQ( Occurrences( logs, "Recv Init ActionStop message: 1 action:2" ), 1u ) << logs;
}
