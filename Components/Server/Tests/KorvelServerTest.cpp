// KorvelServerTest.cpp - the server's start-up in order against PostgreSQL, its failures, its
// shutdown list, the facade around a run, and the routing of agents' messages through its
// acceptor.

#include "Server/Core/KorvelServer.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/ProductNames.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/UnixFileSource.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/Evidence.h"
#include "Messages/HubMessages.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/QueryMessage.h"
#include "Messages/ReportMessages.h"
#include "Messages/RingMessages.h"
#include "Messages/StringHashMessage.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Messages/Tests/SigningKey.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/SocketAddress.h"
#include "Network/StreamMessageEndpoint.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "SOAP/Commands/SOAPConfig.h"
#include "SOAP/Server/SOAPServer.h"
#include "Server/Core/KorvelServerImpl.h"
#include "Server/Core/KorvelServerInitFailed.h"
#include "Server/Core/ServerComponentFactory.h"
#include "Server/Core/ServerKeys.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Database/ServerConnectionStrings.h"
#include "Server/Settings/SystemSetting.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/HubDouble.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/ServerFolderSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/Eventually.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"

namespace {

// Every file of the server's log folder, joined.
std::string ReadLogs( std::string const& folder ) {
    std::string text;
    std::error_code error;
    for ( auto const& entry : std::filesystem::directory_iterator( folder + "/Logs", error ) ) {
        std::ifstream in( entry.path() );
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

// The calls of the record that begin with the prefix, in order.
std::vector<std::string> CallsStartingWith( ServerComponentRecord const& record,
                                            std::string const& prefix ) {
    std::vector<std::string> calls;
    for ( std::string const& call : record.Calls() ) {
        if ( call.compare( 0, prefix.size(), prefix ) == 0 ) {
            calls.push_back( call );
        }
    }
    return calls;
}

// Keeps what the API server is made with, and makes its construction fail when asked.
class APIProbeFactory : public ServerComponentFactory {
public:
    Owned<SOAPServer*> MakeSOAPServer( Clock& clock,
                                       ThreadModel& threadModel,
                                       AppConfig& appConfig,
                                       DatabaseConnectionPool& pool,
                                       DatabaseConnectionPool& archivePool,
                                       SQLStringHashes& strings,
                                       Network& soapNetwork,
                                       NetworkConfig& netConfig,
                                       ConnectionAcceptingPump& pump,
                                       ConnectionAcceptingPump& ip6Pump,
                                       StreamPumpFactory& pumpFactory,
                                       SocketAddress const& address,
                                       SocketAddress const& ip6Address,
                                       PrivateKey* key,
                                       SOAPServerSettings settings,
                                       StopEvent& stopEvent,
                                       Pseudorandomizer& random,
                                       ServerDiagnostics& diagnostics,
                                       SettingsCache& settingsCache ) override {
        soapSettings = settings;
        if ( failAPIServer ) {
            throw DetailedException( "SOAPServer::SOAPServer failed" );
        }
        return ServerComponentFactory::MakeSOAPServer(
            clock, threadModel, appConfig, pool, archivePool, strings, soapNetwork, netConfig, pump,
            ip6Pump, pumpFactory, address, ip6Address, key, std::move( settings ), stopEvent,
            random, diagnostics, settingsCache );
    }

    SOAPServerSettings soapSettings;
    bool failAPIServer = false;
};

// A server folder with its root key pair made by openssl, settings that name a fresh database
// with the server's schema, and listening addresses on the loopback interface with ports the
// system chooses.
class KorvelServerTest : public testing::Test {
protected:
    KorvelServerTest() {
        PrepareServerProcess();
        SetTestServerSettings( m_config, Folder() );
        m_config.SetNumeric( "LogVerbosityLevel", 90 );
    }

    void MakeKeys() { MakeTestServerKeys( m_folder ); }

    std::string Folder() const {
        std::string folder = m_folder.Path( "" );
        folder.pop_back();
        return folder;
    }

    std::unique_ptr<KorvelServerImpl> MakeServer() {
        return std::make_unique<KorvelServerImpl>( GetKorvelServer(), m_stop, m_threads, m_config,
                                                   m_components );
    }

    CryptoTestFolder m_folder;
    MockAppConfig m_config;
    Posix::ThreadModel m_threads;
    StopEvent m_stop;
    APIProbeFactory m_components;
};

TEST_F( KorvelServerTest, StartsInOrderAgainstPostgresAndStopsInReverse ) {
    MakeKeys();
    // The test cluster trusts its clients, so any password passes.
    m_config.SetString( "SQLPWD", "secret" );
    // One throttle beside the default one, in the default subnets file of the server folder.
    std::ofstream( Folder() + "/DownloadThrottleSubnets.txt" )
        << "BeginThrottle\nConnectionLimit 5\n10.1.2.0/24\nEndThrottle\n";
    // The chunk handler takes the per-request limits of the configuration when it is made.
    m_config.SetNumeric( "SecondsPerChunkRequest", 3 );
    {
        std::unique_ptr<KorvelServerImpl> server = MakeServer();
        server->Initialize();

        EXPECT_EQ(
            server->GetShutdownNamesForTesting(),
            ( std::vector<std::string>{ "Settings", "Network", "SOAP Network", "SOAPServer" } ) );
        EXPECT_EQ( server->GetServerAddressForTesting().ToString(), "512:0:127.0.0.1" );
        EXPECT_TRUE( IsGlobalSettingsCacheSet() );
        // The registered cache follows the database and has loaded it.
        EXPECT_EQ( &GetGlobalSettingsCache(),
                   static_cast<SettingsCache*>( server->GetSettingsCacheForTesting() ) );
        EXPECT_TRUE( server->GetSettingsCacheForTesting()->IsRunning() );
        EXPECT_TRUE( server->GetSettingsCacheForTesting()->Refresh() );
        // The password is kept protected before the connection strings are read.
        EXPECT_TRUE( m_config.GetValue( "SQLPWD" ).Get().IsProtectedString() );
        // The components that come later, made in the order of the steps.
        EXPECT_EQ( m_components.Record().Calls(),
                   ( std::vector<std::string>{
                       "QuestionParser::QuestionParser",
                       "ActionScheduler::ActionScheduler",
                       "LdapSynchronizer::LdapSynchronizer",
                   } ) );
        // The API server's worker count is clamped into 64..250, the default too.
        EXPECT_EQ( m_components.soapSettings.workerThreads, 64u );
        EXPECT_EQ( m_components.soapSettings.certificatePath, Folder() + "/SOAPServer.crt" );
        RequestFileChunksHandler& chunks = server->GetRequestFileChunksHandler();
        EXPECT_EQ( chunks.GetThrottleCount(), 2u );
        EXPECT_EQ( chunks.GetSecondsPerChunkRequest(), 3u );
        // The real components are there.
        server->GetDemultiplexer();
        server->GetAcceptor();
        server->GetStringCache();
        EXPECT_FALSE( server->GetServerNameForTesting().empty() );
        // The configuration refresh of the run loop reaches the network configuration and, now
        // that it exists, the chunk handler.
        m_config.SetNumeric( "ConnectionLimit", 1000 );
        m_config.SetNumeric( "MaxChunksPerRequest", 7 );
        EXPECT_EQ( chunks.GetMaxChunksPerRequest(), 100u );
        server->RefreshConfiguration();
        EXPECT_EQ( server->GetNetConfig().connectionLimit.Get(), 1000u );
        EXPECT_EQ( chunks.GetMaxChunksPerRequest(), 7u );
    }
    EXPECT_EQ( CallsStartingWith( m_components.Record(), "Shutdown" ),
               ( std::vector<std::string>{ "Shutdown SOAPServer", "Shutdown SOAP Network",
                                           "Shutdown Network", "Shutdown Settings" } ) );
    EXPECT_FALSE( IsGlobalSettingsCacheSet() );
    std::string const logs = ReadLogs( Folder() );
    EXPECT_NE( logs.find( "Korvel Server Version: " + ExecutableInfo::GetExeVersion() ),
               std::string::npos )
        << logs;
    std::size_t const sql = logs.find( "SQL Interface constructed." );
    std::size_t const handlers = logs.find( "Message Handlers Installed." );
    std::size_t const initialized = logs.find( "Korvel Server initialized." );
    EXPECT_NE( sql, std::string::npos ) << logs;
    EXPECT_LT( sql, handlers );
    EXPECT_LT( handlers, initialized );
    EXPECT_NE( initialized, std::string::npos );
}

TEST_F( KorvelServerTest, WithoutKeysStepThirteenFailsAndDestructionStopsNetworksThenSettings ) {
    {
        std::unique_ptr<KorvelServerImpl> server = MakeServer();
        try {
            server->Initialize();
            FAIL() << "no exception";
        } catch ( KorvelServerInitFailed const& e ) {
            EXPECT_EQ(
                std::string( e.what() )
                    .rfind( "KorvelServerInitFailed: Starting the Korvel server failed. Error "
                            "initializing private keys: ",
                            0 ),
                0u )
                << e.what();
        }
        EXPECT_EQ( server->GetShutdownNamesForTesting(),
                   ( std::vector<std::string>{ "Settings", "Network", "SOAP Network" } ) );
        EXPECT_ASSERTION_FAILURE( server->GetNetConfig(), "m_netConfigPtr.Get()" );
    }
    EXPECT_EQ( m_components.Record().Calls(),
               ( std::vector<std::string>{
                   "Shutdown SOAP Network",
                   "Shutdown Network",
                   "Shutdown Settings",
               } ) );
}

// The schema name goes into the statement each connection runs, so step 5 refuses one that could
// break out of it, before anything is started.
TEST_F( KorvelServerTest, AnUnsafeSchemaNameEndsTheStartAtTheConnectionStrings ) {
    MakeKeys();
    m_config.SetString( "PostgresSchema", "korvel'; drop table servers; --" );
    {
        std::unique_ptr<KorvelServerImpl> server = MakeServer();
        try {
            server->Initialize();
            FAIL() << "no exception";
        } catch ( InvalidSchemaName const& e ) {
            EXPECT_EQ(
                std::string( e.what() )
                    .rfind( "InvalidSchemaName: The setting PostgresSchema must name a schema", 0 ),
                0u )
                << e.what();
        }
        EXPECT_TRUE( server->GetShutdownNamesForTesting().empty() );
        EXPECT_ASSERTION_FAILURE( server->GetDatabaseConnectionPool(), "m_dbConnectionPool.Get()" );
    }
    EXPECT_TRUE( m_components.Record().Calls().empty() );
}

TEST_F( KorvelServerTest, AFailingShutdownEntryIsLoggedAndTheOthersStillRunOnce ) {
    MakeKeys();
    {
        std::unique_ptr<KorvelServerImpl> server = MakeServer();
        server->Initialize();
        server->AddShutdownFunction( "Failing",
                                     [] { throw DetailedException( "Failing::Stop failed" ); } );
        // An empty function counts as one that throws.
        server->AddShutdownFunction( "Empty", KorvelServerImpl::ShutdownFunction() );
        server->Shutdown();
        EXPECT_TRUE( m_stop.IsStopped() );
        EXPECT_TRUE( server->GetShutdownNamesForTesting().empty() );
        EXPECT_FALSE( server->GetSettingsCacheForTesting()->IsRunning() );
    }
    // The destructor's second shutdown calls none.
    EXPECT_EQ( CallsStartingWith( m_components.Record(), "Shutdown" ),
               ( std::vector<std::string>{ "Shutdown Empty", "Shutdown Failing",
                                           "Shutdown SOAPServer", "Shutdown SOAP Network",
                                           "Shutdown Network", "Shutdown Settings" } ) );
    std::string const logs = ReadLogs( Folder() );
    EXPECT_NE( logs.find( "Failed to shutdown component: Failing - Failing::Stop failed" ),
               std::string::npos )
        << logs;
    EXPECT_NE( logs.find( "Failed to shutdown component: Empty - " ), std::string::npos );
}

TEST_F( KorvelServerTest, AStopWhileTheDatabaseIsAwaitedEndsTheStartWithStopException ) {
    MakeKeys();
    m_config.SetString( "SQLConnectionString",
                        "postgres:host=127.0.0.1 port=" + ClosedPort() + " dbname=none" );
    std::unique_ptr<KorvelServerImpl> server = MakeServer();
    // The settings cache, made first, logs each failed attempt before it waits ten seconds.
    std::thread stopper( [this] {
        Eventually( [this] {
            return ReadLogs( Folder() ).find(
                       "Trying to connect to the database again in 10 seconds." ) !=
                   std::string::npos;
        } );
        m_stop.RequestStop();
    } );
    EXPECT_THROW( server->Initialize(), StopException );
    stopper.join();
}

TEST_F( KorvelServerTest, TheFacadeChecksForARunAndHandsOutTheRunningServer ) {
    KorvelServer& facade = GetKorvelServer();
    std::vector<std::function<void()>> const getters = {
        [&] { facade.GetClock(); },
        [&] { facade.GetNetwork(); },
        [&] { facade.GetConfigFolderPath(); },
        [&] { facade.GetSOAPServer(); },
        [&] { facade.GetPusher(); },
        [&] { facade.GetStopper(); },
        [&] { facade.GetDatabaseCleaner(); },
        [&] { facade.RefreshConfiguration(); },
    };
    for ( auto const& getter : getters ) {
        EXPECT_ASSERTION_FAILURE( getter(), "m_impl" );
    }

    MakeKeys();
    std::thread run( [this, &facade] {
        EXPECT_NO_THROW( facade.Run( m_stop, m_threads, m_config, m_components ) );
    } );
    ASSERT_TRUE( Eventually( [this] {
        return !CallsStartingWith( m_components.Record(), "LdapSynchronizer" ).empty();
    } ) );
    EXPECT_EQ( facade.GetConfigFolderPath(), Folder() );
    EXPECT_EQ( &facade.GetStopper(), &m_stop );
    EXPECT_EQ( &facade.GetAppConfig(), &m_config );
    facade.GetPusher();
    m_stop.RequestStop();
    run.join();
    for ( auto const& getter : getters ) {
        EXPECT_ASSERTION_FAILURE( getter(), "m_impl" );
    }
}

// A component that asks the facade for the server while the server is being destroyed.
class ProbingFactory : public ServerComponentFactory {
public:
    struct Probe : ServerStandIns::LdapSynchronizer {
        Probe( ServerComponentRecord& record, bool& refused )
            : LdapSynchronizer( record, 0 ), m_refused( refused ) {}

        ~Probe() override {
            try {
                GetKorvelServer().GetConfigFolderPath();
            } catch ( Assertions::AssertionFailure const& ) {
                m_refused = true;
            }
        }

        bool& m_refused;
    };

    Owned<LdapSynchronizer*> MakeLdapSynchronizer( DatabaseConnectionPool&,
                                                   Clock&,
                                                   StopInterface&,
                                                   unsigned ) override {
        return Owned<LdapSynchronizer*>( new Probe( Record(), refused ) );
    }

    bool refused = false;
};

// Threads that reach the server through the facade while a run ends find no server, rather than
// one whose members are being destroyed.
TEST_F( KorvelServerTest, TheFacadeForgetsTheServerBeforeItIsDestroyed ) {
    MakeKeys();
    ProbingFactory components;
    std::thread run( [this, &components] {
        EXPECT_NO_THROW( GetKorvelServer().Run( m_stop, m_threads, m_config, components ) );
    } );
    EXPECT_TRUE( Eventually( [&components] {
        return !CallsStartingWith( components.Record(), "LdapSynchronizer" ).empty();
    } ) );
    m_stop.RequestStop();
    run.join();
    EXPECT_TRUE( components.refused );
}

TEST_F( KorvelServerTest, ARunStoppedDuringTheStartReturnsNormally ) {
    MakeKeys();
    m_stop.RequestStop();
    GetKorvelServer().Run( m_stop, m_threads, m_config, m_components );
    EXPECT_NE( ReadLogs( Folder() ).find( "Korvel server stop requested." ), std::string::npos );
}

TEST_F( KorvelServerTest, ARunThatFailsIsLoggedAndRethrown ) {
    EXPECT_THROW( GetKorvelServer().Run( m_stop, m_threads, m_config, m_components ),
                  KorvelServerInitFailed );
    EXPECT_NE( ReadLogs( Folder() )
                   .find( "Korvel server exited early: KorvelServerInitFailed: Starting the Korvel "
                          "server failed. Error initializing private keys: " ),
               std::string::npos );
    EXPECT_ASSERTION_FAILURE( GetKorvelServer().GetClock(), "m_impl" );
}

TEST_F( KorvelServerTest, TheConfigFolderIsThePathSettingElseTheExecutablesFolder ) {
    EXPECT_EQ( MakeServer()->GetConfigFolderPath(), Folder() );
    MockAppConfig bare;
    KorvelServerImpl server( GetKorvelServer(), m_stop, m_threads, bare, m_components );
    EXPECT_EQ( server.GetConfigFolderPath(), ExecutableInfo::GetExecutableFolderPath() );
}

TEST( ServerComponentRecordTest, KeepsTheFirstCallsAndCountsTheRest ) {
    ServerComponentRecord record;
    for ( std::size_t i = 0; i < ServerComponentRecord::kLimit + 3; ++i ) {
        record.Note( "call " + std::to_string( i ) );
    }
    EXPECT_EQ( record.Calls().size(), ServerComponentRecord::kLimit );
    EXPECT_EQ( record.Calls().back(),
               "call " + std::to_string( ServerComponentRecord::kLimit - 1 ) );
    EXPECT_EQ( record.Dropped(), 3u );
}

}  // namespace

namespace {

template <typename T>
Bytes PlainDatagram( MessageIntent const& intent, T const& message ) {
    return MakeDatagram( MessageLabel( SimpleMessageLabel( 1, NameOf<T>(), intent ) ), message );
}

// T labelled for client control with its length, and with one octet more than its message when
// asked; the length counts that octet.
template <typename T>
SplitRange<std::uint8_t*> LabeledWithTrailer( SplitRange<std::uint8_t*> out,
                                              T const& message,
                                              bool trailer ) {
    std::uint8_t* const length = out.Split();
    out = WriteLabeledMessageWithLength( out, HypothesisProtocol_1(), IntendedForClientControl(),
                                         message );
    if ( trailer ) {
        *out.Split() = 0xEE;
        out.Advance( 1 );
        // The big-endian length, one more.
        for ( int i = 3; i >= 0 && ++length[i] == 0; --i ) {
        }
    }
    return out;
}

// A string retry as a signed pair: the clear part in the open, the signed part in a block whose
// token is good over whatever the block holds.
Bytes RetryDatagram( AuthenticationCreator& signer,
                     StringRetryMessageSigned const& signedPart,
                     bool afterClear = false,
                     bool afterSigned = false ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out =
        SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << MessageLabel(
            SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                IntendedForVerificationFromServer() ) );
    out = LabeledWithTrailer( out, StringRetryMessageClear{ 7 }, afterClear );
    std::uint8_t const* const signedStart = out.Split();
    out = LabeledWithTrailer( out, signedPart, afterSigned );
    out = WriteAuthenticationTokenWithLength(
        out, signer, Range<std::uint8_t const*>( signedStart, out.Split() ) );
    buffer.resize( out.Fore().size() );
    return buffer;
}

std::string Framed( Bytes const& datagram ) {
    std::string framed{ char( datagram.size() >> 8 ), char( datagram.size() & 0xFF ) };
    framed.append( datagram.begin(), datagram.end() );
    return framed;
}

StringRetryMessageSigned Retry( std::uint32_t what ) {
    return StringRetryMessageSigned( { { EventID{ what, 2 }, 3u } }, {}, 4, AbsoluteTime( 5 ) );
}

}  // namespace

// The started server with its own listening pump handing loopback connections to its acceptor,
// as the run loop does, and an agent double that writes datagrams with the system's codecs.
class ServerMessageWiringTest : public KorvelServerTest {
protected:
    ServerMessageWiringTest() {
        MakeKeys();
        m_server = MakeServer();
        m_server->Initialize();
        m_pump = &dynamic_cast<Linux::ConnectionAcceptingPump&>( m_server->GetPump() );
        DatagramOnStreamAcceptor& acceptor = m_server->GetAcceptor();
        m_pump->Start( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                       [&acceptor]( SocketAddress const& from, OwnedStreamSocket socket ) {
                           return acceptor.Accept( from, std::move( socket ) );
                       },
                       16 );
        m_agent = LinuxEngineTest::ConnectClient(
            LinuxEngineTest::PortOf( m_pump->GetListeningAddress() ) );
        UnixFileSource source( Folder() + "/" + GetServerKeyNameString() + ".pvk" );
        m_rootKey.Reset( KorvelCryptosystem()->NewPrivateKey( source, EmptyOctetRange() ) );
        m_rootSigner.Reset( m_rootKey->NewSigner( GetProtocol314Hash() ) );
    }

    ~ServerMessageWiringTest() override { Stop(); }

    // Ends the connection and the server; its log files are complete afterwards.
    void Stop() {
        if ( m_agent >= 0 ) {
            ::close( m_agent );
            m_agent = -1;
        }
        if ( m_server != nullptr ) {
            m_pump->Stop();
            m_server->GetAcceptor().Stop();
            m_server.reset();
        }
    }

    void Send( Bytes const& datagram ) {
        ASSERT_TRUE( LinuxEngineTest::SendAll( m_agent, Framed( datagram ) ) );
    }

    SQLDatabaseInterface& Database() {
        return dynamic_cast<SQLDatabaseInterface&>( m_server->GetSqlNetConfig() );
    }

    std::string Diagnostic( std::string const& name ) {
        ServerDiagnosticData data;
        Database().GetDiagnostics( data );
        return data.GetValues().at( name ).first;
    }

    std::unique_ptr<KorvelServerImpl> m_server;
    Linux::ConnectionAcceptingPump* m_pump = nullptr;
    int m_agent = -1;
    Owned<PrivateKey*, DisposeByDeleting> m_rootKey;
    Owned<AuthenticationCreator*, DisposeByDeleting> m_rootSigner;
};

TEST_F( ServerMessageWiringTest, EachMessageKindReachesItsHandlerThroughTheAcceptor ) {
    ASSERT_GE( m_agent, 0 );
    MessageIntent const& reporting = IntendedForHypothesisReporting();
    MessageIntent const& control = IntendedForClientControl();
    Message<Prevalence> prevalence;
    prevalence.identifier.event = EventID{ 5, 6 };
    prevalence.evidence.found = 3;
    Send( PlainDatagram( reporting, prevalence ) );
    // White-listed URL requests are the string messages that need no sensor; one per intent.
    unsigned const url = QueryMessage::ReservedSensorHash_URLWhiteListRequest;
    Send( PlainDatagram( reporting, StringHashMessage( 1, "https://a.test/", 0, url, 3, false,
                                                       false ) ) );
    Send( PlainDatagram( control, StringHashMessage( 2, "https://b.test/", 0, url, 3, false,
                                                     false ) ) );
    Message<Implication> implication;
    implication.identifier.cause = EventID{ 1, 2 };
    implication.identifier.effect = EventID{ 3, 4 };
    implication.evidence.causeAndEffect = 4;
    Send( PlainDatagram( reporting, implication ) );
    LastReportMessage last;
    last.hostName = "agent";
    // An agent's own report: its computer id set, the forwarded mark left 0.
    last.counters.Set( ActivityCounters::computerID, 5 );
    Send( PlainDatagram( control, last ) );
    Send( PlainDatagram( control, HubSendZoneServerDataMessage() ) );
    ReportLogMessage log;
    log.text = "from the agent";
    // Bytes after a plain message are not read.
    Bytes withTrailer = PlainDatagram( control, log );
    withTrailer.push_back( 0xEE );
    Send( withTrailer );
    Send( PlainDatagram( reporting, QueryMessage() ) );
    Send( PlainDatagram( control, QueryMessage() ) );
    // The test intent has no entry.
    Send( PlainDatagram( IntendedForHypothesisTesting(), QueryMessage() ) );
    // A chunk the server does not hold; the handler queues it for the loopback agent's throttle.
    RequestChunksMessage const chunkRequest( { DownloadChunkID( AllAsArray( Bytes( 64, 0xEE ) ) ) },
                                             1, 1, false );
    Send( PlainDatagram( control, chunkRequest ) );
    // A retry signed by another key is dropped before the store; the root key's passes.
    SigningKey stranger;
    Send( RetryDatagram( stranger.Signer(), Retry( 100 ) ) );
    Send( RetryDatagram( *m_rootSigner, Retry( 200 ) ) );
    // Last, since the registration's reply closes the connection: the peer list and its end.
    ActivityCounters counters;
    counters.Set( ActivityCounters::serverKeyChecksum, SOAPConfig( m_config ).public_key_crc );
    SocketAddress const agent = Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 17472 );
    RequestNetConfigMessage const request( agent, MakeUTF8Text( "agent" ), 0x1000314, counters,
                                           false, 1, 2, 3, 4, SensorHashSet(), 0, 6, 7, 8 );
    Send( PlainDatagram( control, request ) );
    std::vector<Bytes> const reply = ReadDatagramsUntilClosed( m_agent );
    EXPECT_EQ( KindsOf( reply ), ( std::vector<std::string>{ "AddNetConfig", "EndNetConfig" } ) );

    SQLStringHashes& strings = m_server->GetStringCache();
    ASSERT_TRUE( Eventually( [&strings] { return strings.GetStringRetriesReceived() != 0; } ) );
    EXPECT_EQ( strings.GetStringRetriesReceived(), 1u );
    EXPECT_EQ( strings.GetWhiteListUrls(),
               ( std::set<std::string>{ "https://a.test/", "https://b.test/" } ) );
    EXPECT_EQ( Diagnostic( "PrevalencesQueued" ), "1" );
    EXPECT_EQ( Diagnostic( "ReportLogsQueued" ), "1" );
    EXPECT_EQ( Database().WriteReportLogsNow(), 1u );
    SQLNetConfig& registration = m_server->GetSqlNetConfig();
    // The last report, and the one the registration queued.
    EXPECT_EQ( registration.GetStatusReportBacklog(), 2u );
    // The zone-server report of a sender no hub admission vouches for reaches its handler and is
    // refused.
    EXPECT_EQ( registration.GetRefusedHubMessageCount(), 1u );
    // A hub is served only from an address "hub_allowed_addresses" lists; a refused one sees its
    // connection closed without a word.
    HubDouble const hub( LinuxEngineTest::PortOf( m_pump->GetListeningAddress() ), 1 );
    EXPECT_TRUE( hub.RequestDatagrams( true, 9 ).empty() );
    EXPECT_EQ( registration.GetRefusedHubMessageCount(), 2u );
    GetGlobalSettingsCache().SetSetting(
        SystemSetting::TextSetting( "hub_allowed_addresses", std::string( "10.0.0.1, 127.0.0.1" ),
                                    Potential<std::string>() ),
        0, false );
    HubReply const served = hub.Request( true, 9 );
    ASSERT_FALSE( served.items.empty() );
    EXPECT_TRUE( served.items.back().commit );
    EXPECT_EQ( served.items.back().count, served.Counted().size() );
    EXPECT_EQ( registration.GetRefusedHubMessageCount(), 2u );
    // Both intents, none for the test intent.
    EXPECT_EQ( m_server->GetQueryMsgHandler().GetCacheQueueCountForTesting(), 2u );
    RequestFileChunksHandler& chunks = m_server->GetRequestFileChunksHandler();
    std::vector<ChunkRequest*> waiting;
    ASSERT_TRUE( Eventually( [&] {
        for ( ChunkRequest* queued : chunks.FlushChunkRequestBuffer( 0 ) ) {
            waiting.push_back( queued );
        }
        return !waiting.empty();
    } ) );
    ASSERT_EQ( waiting.size(), 1u );
    EXPECT_EQ( static_cast<RequestChunksMessage const&>( *waiting[0] ), chunkRequest );
    delete waiting[0];
    std::string const dataSource = m_config.GetStringOr( "SQLConnectionString", "" ).substr( 9 );
    SAConnection outside;
    outside.Connect( dataSource, m_config.GetStringOr( "SQLUID", "" ), "" );
    EXPECT_EQ( QueryLong( outside, "select count(*) from korvel.correlation_stats" ), 1 );
    EXPECT_EQ( Database().WritePrevalencesNow(), 1u );
    EXPECT_EQ( QueryLong( outside, "select count(*) from korvel.issue_stats" ), 1 );

    Stop();
    std::string const logs = ReadLogs( Folder() );
    EXPECT_NE( logs.find( "Message failed verification; " ), std::string::npos ) << logs;
    EXPECT_NE( logs.find( "; dropping it." ), std::string::npos );
    EXPECT_NE( logs.find( "Dropped message: no handler for message type/intent: " ),
               std::string::npos );
    EXPECT_NE( logs.find( "from the agent" ), std::string::npos );
}

// What the root key signed is taken only as the message it holds: octets after either part
// refuse the pair after its signature passed, and the string store never sees it.
TEST_F( ServerMessageWiringTest, ASignedPairWithOctetsAfterEitherPartIsRefused ) {
    struct {
        char const* name;
        bool afterClear;
        bool afterSigned;
        bool handled;
    } const cases[] = {
        { "exact", false, false, true },
        { "after the clear part", true, false, false },
        { "after the signed part", false, true, false },
    };
    MessageDemultiplexer& demultiplexer = m_server->GetDemultiplexer();
    SQLStringHashes& strings = m_server->GetStringCache();
    EmptyMessageEndpoint endpoint;
    std::uint32_t what = 400;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        std::uint64_t const before = strings.GetStringRetriesReceived();
        Bytes const datagram =
            RetryDatagram( *m_rootSigner, Retry( ++what ), c.afterClear, c.afterSigned );
        Range<std::uint8_t const*> const bytes( datagram.data(), datagram.data() + datagram.size() );
        if ( c.handled ) {
            demultiplexer.Receive( bytes, endpoint, nullptr );
        } else {
            EXPECT_THROW( demultiplexer.Receive( bytes, endpoint, nullptr ), InputRangeTooBig );
        }
        EXPECT_EQ( strings.GetStringRetriesReceived(), before + ( c.handled ? 1 : 0 ) );
    }
}

namespace {

// Keeps the downloader's path the start chooses, and stores ldap_page_size in the global settings
// cache as the settings database would hold it. The setting goes in once the database
// interface's first push has copied the settings (the push narrows every number, a NaN too), so
// that the directory synchroniser's step is the one that reads it.
class SettingsProbeFactory : public APIProbeFactory {
public:
    explicit SettingsProbeFactory( Potential<double> pageSize ) : m_pageSize( pageSize ) {}

    Owned<DatabaseBackedSettingsCache*> MakeSettingsCache(
        SQLConnectionStrings const& strings,
        ThreadModel& threadModel,
        Clock& clock,
        StopInterface& stop,
        SQLConnectConfig const& config ) override {
        Owned<DatabaseBackedSettingsCache*> cache =
            ServerComponentFactory::MakeSettingsCache( strings, threadModel, clock, stop, config );
        m_cache = cache.Get();
        return cache;
    }

    Owned<QuestionParser*> MakeQuestionParser( Clock& clock,
                                               ThreadModel& threadModel,
                                               DatabaseConnectionPool& pool,
                                               SQLStringHashes& strings,
                                               StopInterface& stop ) override {
        if ( m_pageSize.Exists() ) {
            m_cache->SetSetting( SystemSetting::NumericSetting( "ldap_page_size", m_pageSize.Get(),
                                                                Potential<double>() ),
                                 0, false );
        }
        return ServerComponentFactory::MakeQuestionParser( clock, threadModel, pool, strings,
                                                           stop );
    }

    Owned<KDownloaderRunner*> MakeDownloaderRunner( std::string const& utilityPath,
                                                    ChildProcessModel& children,
                                                    ThreadModel& threadModel,
                                                    StopEvent const& stop ) override {
        this->utilityPath = utilityPath;
        return ServerComponentFactory::MakeDownloaderRunner( utilityPath, children, threadModel,
                                                             stop );
    }

    std::string utilityPath;

private:
    Potential<double> m_pageSize;
    DatabaseBackedSettingsCache* m_cache = nullptr;
};

// The sections the started server registered in its diagnostics, each with the data verbosity it
// is asked at; the collector's own "Counters" group is left out.
std::vector<std::pair<std::string, unsigned>> DiagnosticSections( KorvelServerImpl& server ) {
    std::vector<ServerDiagnosticData> data;
    server.GetServerDiagnostics().GetAllDiagnosticData( data );
    std::vector<std::pair<std::string, unsigned>> sections;
    for ( ServerDiagnosticData const& section : data ) {
        if ( section.GetName() != "Counters" ) {
            sections.emplace_back( section.GetName(), section.GetVerbosity() );
        }
    }
    return sections;
}

}  // namespace

// The settings the start reads for the API server, the diagnostics and the directory
// synchroniser: defaults, values inside their bounds and values beyond them.
TEST_F( KorvelServerTest, TheStartNarrowsItsSettingsIntoTheirBounds ) {
    MakeKeys();
    double const nan = std::numeric_limits<double>::quiet_NaN();

    struct {
        char const* name;
        Potential<unsigned> workerSetting;
        Potential<bool> prohibitSavedLogin;
        Potential<unsigned> verbositySetting;
        Potential<double> pageSize;
        unsigned workers;
        bool allowSavedLogin;
        unsigned verbosity;
        unsigned page;
    } const cases[] = {
        // No processor count reaches the least worker count here.
        { "nothing stored", {}, {}, {}, {}, 64, true, 0, 0 },
        { "beyond the upper bounds", 1000u, true, 500u, 1e12, 250, false, 100, 4294967295u },
        { "inside the bounds", 100u, false, 40u, 250.9, 100, true, 40, 250 },
        { "below the bounds", 10u, {}, 0u, -5.0, 64, true, 0, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        m_config.Remove( "SOAPWorkerThreads" );
        m_config.Remove( "ProhibitSavedLogin" );
        m_config.Remove( "InfoPageVerbosity" );
        if ( c.workerSetting.Exists() ) {
            m_config.SetNumeric( "SOAPWorkerThreads", c.workerSetting.Get() );
        }
        if ( c.prohibitSavedLogin.Exists() ) {
            m_config.SetBool( "ProhibitSavedLogin", c.prohibitSavedLogin.Get() );
        }
        if ( c.verbositySetting.Exists() ) {
            m_config.SetNumeric( "InfoPageVerbosity", c.verbositySetting.Get() );
        }
        SettingsProbeFactory components( c.pageSize );
        StopEvent stop;
        KorvelServerImpl server( GetKorvelServer(), stop, m_threads, m_config, components );
        server.Initialize();

        SOAPServerSettings const& soap = components.soapSettings;
        EXPECT_EQ( soap.workerThreads, c.workers );
        EXPECT_EQ( soap.allowSavedLogin, c.allowSavedLogin );
        EXPECT_EQ( server.GetLdapSynchronizer().GetPageSize(), c.page );
        // The collector keeps its sections by name, the API server's own among them; the
        // allocator statistics are off here.
        EXPECT_EQ( DiagnosticSections( server ),
                   ( std::vector<std::pair<std::string, unsigned>>{
                       { "API Lockout", c.verbosity },
                       { "Action History Cache", c.verbosity },
                       { "Active Question Cache", c.verbosity },
                       { "Authenticator", c.verbosity },
                       { "Client Pump", c.verbosity },
                       { "Connections: Active-Active Incoming", c.verbosity },
                       { "Connections: Active-Active Outgoing", c.verbosity },
                       { "Connections: Hub Incoming", c.verbosity },
                       { "Connections: Hub to ZoneServer", c.verbosity },
                       { "DB Cleaner", c.verbosity },
                       { "DB Connection Pool Archive", c.verbosity },
                       { "DB Connection Pool Primary", c.verbosity },
                       { "Data Interface", c.verbosity },
                       { "Download Request Handler", c.verbosity },
                       { "Group Cache", c.verbosity },
                       { "HTTP File Cache", c.verbosity },
                       { "Module Cache", c.verbosity },
                       { "Network", c.verbosity },
                       { "Package Cache", c.verbosity },
                       { "Question History", c.verbosity },
                       { "Question Results Archiver", c.verbosity },
                       { "SOAP Network", c.verbosity },
                       { "SOAP Pump", c.verbosity },
                       { "SOAP Server", c.verbosity },
                       { "SOAP Snapshots", c.verbosity },
                       { "SOAP Timing", c.verbosity },
                       { "Sensor Cache", c.verbosity },
                       { "Sensor Stats", c.verbosity },
                       { "String Cache", c.verbosity },
                       { "System Status Cache", c.verbosity },
                   } ) );
        // The paths and switches nothing here stores.
        EXPECT_EQ( soap.systemStatusPath, Folder() + "/SystemStatus.txt" );
        EXPECT_EQ( soap.cipherSuite, kDefaultSSLCipherSuite );
        EXPECT_TRUE( soap.useCompression && soap.honorCipherOrder );
        // The tests' settings turn TLS off.
        EXPECT_FALSE( soap.useSSL );
        EXPECT_EQ( components.utilityPath, Folder() + "/KorvelKDownloader" );
    }

    // A page size that is no number ends the start at the directory synchroniser's step.
    SettingsProbeFactory components( nan );
    StopEvent stop;
    KorvelServerImpl server( GetKorvelServer(), stop, m_threads, m_config, components );
    using LostNaN = ConversionLostNaN<unsigned, double>;
    EXPECT_THROW( server.Initialize(), LostNaN );
    EXPECT_ASSERTION_FAILURE( server.GetLdapSynchronizer(), "m_ldapSynchronizer.Get()" );
    EXPECT_EQ(
        server.GetShutdownNamesForTesting(),
        ( std::vector<std::string>{ "Settings", "Network", "SOAP Network", "SOAPServer" } ) );
}

TEST_F( KorvelServerTest, AFailingAPIServerLeavesNoShutdownEntryForIt ) {
    MakeKeys();
    m_components.failAPIServer = true;
    {
        std::unique_ptr<KorvelServerImpl> server = MakeServer();
        try {
            server->Initialize();
            FAIL() << "no exception";
        } catch ( DetailedException const& e ) {
            EXPECT_NE( std::string( e.what() ).find( "SOAPServer::SOAPServer failed" ),
                       std::string::npos )
                << e.what();
        }
        EXPECT_EQ( server->GetShutdownNamesForTesting(),
                   ( std::vector<std::string>{ "Settings", "Network", "SOAP Network" } ) );
        EXPECT_ASSERTION_FAILURE( server->GetSOAPServer(), "m_soapServer.Get()" );
        EXPECT_ASSERTION_FAILURE( server->GetQuestionResultsArchiver(),
                                  "m_questionResultsArchiver.Get()" );
    }
    EXPECT_EQ( CallsStartingWith( m_components.Record(), "Shutdown" ),
               ( std::vector<std::string>{ "Shutdown SOAP Network", "Shutdown Network",
                                           "Shutdown Settings" } ) );
}

// A getter asked before its step has made what it returns is a fault of the calling order.
TEST_F( KorvelServerTest, EachGetterBeforeItsStepFailsItsOwnCheck ) {
    std::unique_ptr<KorvelServerImpl> server = MakeServer();
    KorvelServerImpl& s = *server;

    struct {
        char const* condition;
        std::function<void()> get;
    } const cases[] = {
        { "m_networkPtr.Get()", [&s] { s.GetNetwork(); } },
        { "m_netConfigPtr.Get()", [&s] { s.GetNetConfig(); } },
        { "m_caPump.Get()", [&s] { s.GetPump(); } },
        { "m_acceptor.Get()", [&s] { s.GetAcceptor(); } },
        { "m_streamPumpFactory.Get()", [&s] { s.GetStreamPumpFactory(); } },
        { "m_soapServer.Get()", [&s] { s.GetSOAPServer(); } },
        { "m_questionResultsArchiver.Get()", [&s] { s.GetQuestionResultsArchiver(); } },
        { "m_demultiplexer.Get()", [&s] { s.GetDemultiplexer(); } },
        { "m_sqlDatabaseInterface.Get()", [&s] { s.GetPusher(); } },
        { "m_sqlDatabaseInterface.Get()", [&s] { s.GetSqlNetConfig(); } },
        { "m_questionParser.Get()", [&s] { s.GetQuestionParser(); } },
        { "m_rfchPtr.Get()", [&s] { s.GetRequestFileChunksHandler(); } },
        { "m_sqlDatabaseInterface.Get()", [&s] { s.GetQueryMsgHandler(); } },
        { "m_sqlDatabaseInterface.Get()", [&s] { s.GetStringCache(); } },
        { "m_ldapSynchronizer.Get()", [&s] { s.GetLdapSynchronizer(); } },
        { "m_actionScheduler.Get()", [&s] { s.GetActionScheduler(); } },
        { "m_serverDiagnostics.Get()", [&s] { s.GetServerDiagnostics(); } },
        { "m_sensorStats.Get()", [&s] { s.GetServerSensorStats(); } },
        { "m_dbConnectionPool.Get()", [&s] { s.GetDatabaseConnectionPool(); } },
        { "m_archiveDBConnectionPool.Get()", [&s] { s.GetArchiveDatabaseConnectionPool(); } },
        { "m_dbCleaner.Get()", [&s] { s.GetDatabaseCleaner(); } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.condition );
        EXPECT_ASSERTION_FAILURE( c.get(), c.condition );
    }
}
