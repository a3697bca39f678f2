// Tests of the main child: one configuration in process with the services of later parts faked,
// and the main child as a real process under a pipe and under a supervisor.

#include "Client/MainChild.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Client/ClientRunComponents.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Client/MainChildServices.h"
#include "Client/Registration.h"
#include "Client/SenderService.h"
#include "Client/Sensors/PollingSensorGroup.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Tests/AgentFolder.h"
#include "Config/ClientSettings.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Messages/TimeCodecs.h"
#include "Network/Posix/Sockets.h"
#include "Protobuf/Crypto.pb.h"
#include "RegistrationServerDouble.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"
#include "Topology/Topology.h"

namespace fs = boost::filesystem;

namespace {

class TestService : public SenderService {
public:
    explicit TestService( StopEvent& stop ) : SenderService( stop ) {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
    }

    int RunChild() override { return 0; }

    int RunScriptChild() override { return 0; }

    int RunQuarantine( std::string const&, unsigned int ) override { return 0; }

    int RunScript( std::string const&, std::string const& ) override { return 0; }

    void RefreshConfiguration( StopEvent& stop ) override {
        if ( child != nullptr ) {
            child->RefreshConfiguration( stop );
        }
    }

    AppConfig& GetAppConfig() override { return settings; }

    int CallVexilLegacyMonitor() override { return 1; }

    std::int32_t GetMonitorMode() override { return 0; }

    std::string GetConfigFolderPath() override { return ""; }

    NetworkConfig* GetNetworkConfigPtr() override { return nullptr; }

    PublicKey const* ServerKey() const { return m_serverPublicKey.get(); }

    // The variables the sensors' scripts get.
    std::map<std::string, std::string> SensorVariables() const {
        ChildProcessOptions options( "/bin/true" );
        if ( m_sensorEnvironment ) {
            m_sensorEnvironment->AddEnvironmentVariables( options );
        }
        return options.Env();
    }

    MockAppConfig settings;
    MainChild* child = nullptr;
};

// The services of later parts: a resolver that knows every name but "nowhere", a registration
// that succeeds unless told how to fail, and a record of what the configuration asked.
struct FakeServices : MainChildServices {
    SocketAddress GetDNS( Network&,
                          std::string const& name,
                          unsigned port,
                          StopInterface& runStop ) override {
        if ( name == "nowhere" ) {
            // Ends the minute's wait before the next attempt at once.
            runStop.RequestStop();
            throw DetailedException( "no such host" );
        }
        return Posix::MakeIP4SocketAddress( 127, 0, 0, 1, static_cast<unsigned short>( port ) );
    }

    void DownloadNetConfig( NetworkConfig& config, StopInterface& ) override {
        ++exchanges;
        if ( fail ) {
            fail();
        }
        if ( onExchange ) {
            onExchange( config );
        }
    }

    bool TakeComputerIdCollision( NetworkConfig& ) override { return true; }

    std::shared_ptr<PublicKey> GetServerPublicKey() override { return serverKey; }

    std::optional<AdjustableClock::Adjustment> GetClockAdjustment() override { return adjustment; }

    void GenerateNewComputerID() override { calls += "new-id "; }

    void ResetStringEpoch() override { calls += "string-epoch "; }

    void LoadNodeState( std::string const& ) override { calls += "load-node-state "; }

    void SaveNodeState( std::string const& ) override { calls += "save-node-state "; }

    void SaveStringReporter() override { calls += "save-strings "; }

    void SaveEventValues() override { calls += "event-values "; }

    SensorDatabase* GetOpenSensorDatabase() override { return sensorDatabase.get(); }

    // As the key loader does when the key file is missing or unreadable.
    void LoadSOAPPrivateKey( std::string const& folder ) override {
        if ( soapKeyUnreadable ) {
            throw DetailedException( "Unable to read private key from File with path " + folder +
                                     "/SOAP.key" );
        }
    }

    int exchanges = 0;
    bool soapKeyUnreadable = false;
    // Null: no database, as services of later parts keep none.
    std::unique_ptr<SensorDatabase> sensorDatabase;
    std::optional<AdjustableClock::Adjustment> adjustment;
    std::function<void()> fail;
    std::function<void( NetworkConfig& )> onExchange;
    std::string calls;
    std::shared_ptr<PublicKey> serverKey;
};

// A port that nothing listens on now.
unsigned FreePort() {
    int const fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    (void)::bind( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    (void)::getsockname( fd, reinterpret_cast<sockaddr*>( &address ), &length );
    ::close( fd );
    return ntohs( address.sin_port );
}

// Notes the topology's destruction beside the stand-ins' own.
class NotingTopology : public Topology {
public:
    NotingTopology( ComponentRecord& record,
                    ThreadModel& threadModel,
                    Clock& clock,
                    Network& network,
                    NetworkConfig& config,
                    StopInterface& stop,
                    ConnectionFactories& factories )
        : Topology( threadModel, clock, network, config, stop, factories ), m_record( record ) {}

    ~NotingTopology() override { m_record.Note( "~Topology" ); }

private:
    ComponentRecord& m_record;
};

// The real components, but the endpoint writes its session file into the test's folder: the
// agent's is beside its executable, which here is the build folder that parallel test binaries
// share.
class SessionInFolderFactory : public ClientRunComponentFactory {
public:
    explicit SessionInFolderFactory( std::string folder ) : m_folder( std::move( folder ) ) {}

    std::unique_ptr<ClientSOAPServer> MakeClientSOAPServer(
        ThreadModel& threadModel,
        Clock& clock,
        SocketAddress const& address,
        ConnectionAcceptingPump& acceptingPump,
        StreamPumpFactory& pumpFactory,
        ClientSOAPServerSettings settings ) override {
        EXPECT_EQ( ExecutableInfo::GetExecutableFolderPath(), settings.sessionFolder );
        settings.sessionFolder = m_folder;
        std::unique_ptr<ClientSOAPServer> made = ClientRunComponentFactory::MakeClientSOAPServer(
            threadModel, clock, address, acceptingPump, pumpFactory, std::move( settings ) );
        sessionFilePath = made->GetSessionFilePath();
        return made;
    }

    std::string sessionFilePath;

private:
    std::string m_folder;
};

class NotingFactory : public SessionInFolderFactory {
public:
    using SessionInFolderFactory::SessionInFolderFactory;

    std::unique_ptr<Topology> MakeTopology( ThreadModel& threadModel,
                                            Clock& clock,
                                            Network& network,
                                            NetworkConfig& config,
                                            StopInterface& stop,
                                            ConnectionFactories& factories ) override {
        return std::make_unique<NotingTopology>( Record(), threadModel, clock, network, config,
                                                 stop, factories );
    }

    // Asks the run's group, as it is made, for the name of the sensor of this id.
    std::unique_ptr<PollingSensorGroup> MakePollingSensorGroup(
        ClientRunArguments const& run,
        MainWorkSchedule& schedule,
        ObservationReportProcessor processor ) override {
        std::unique_ptr<PollingSensorGroup> made =
            ClientRunComponentFactory::MakePollingSensorGroup( run, schedule,
                                                               std::move( processor ) );
        nameInGroup = made->GetSensorNameFromHash( askedId );
        return made;
    }

    std::uint32_t askedId = 0;
    std::string nameInGroup;
};

struct MainChildTest : ::testing::Test {
    MainChildTest() {
        fs::create_directories( folder );
        settings().SetString( "Path", folder.string() );
        settings().SetString( "ServerName", "agent-server" );
        settings().SetNumeric( "ListenPort", listenPort );
        settings().SetNumeric( "StartupDelayInSeconds", 0 );
        auto fakes = std::make_unique<FakeServices>();
        services = fakes.get();
        child.SetServices( std::move( fakes ) );
        auto made = std::make_unique<NotingFactory>( folder.string() );
        components = made.get();
        child.SetComponentFactory( std::move( made ) );
        service.child = &child;
        ServerNameFailureCount().clear();
    }

    ~MainChildTest() override {
        service.child = nullptr;
        (void)::chdir( savedFolder.c_str() );
        ServerNameFailureCount().clear();
        boost::system::error_code ignored;
        fs::remove_all( folder, ignored );
    }

    MockAppConfig& settings() { return service.settings; }

    // One configuration that reaches the client run, stopped once the topology has started.
    void ConfigureRunAndStop() {
        std::thread runner( [this] { child.ConfigureAndRun( runStop ); } );
        bool started = false;
        for ( int i = 0; i < 3000 && !started; ++i ) {
            Calls const calls = components->Record().Calls();
            started = std::find( calls.begin(), calls.end(), "Topology::Start" ) != calls.end();
            std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
        }
        runStop.RequestStop();
        runner.join();
        ASSERT_TRUE( started ) << log.AllText();
    }

    using Calls = std::vector<std::string>;

    unsigned const listenPort = FreePort();
    std::string savedFolder = fs::current_path().string();
    fs::path folder = fs::temp_directory_path() / fs::unique_path( "main-child-%%%%-%%%%" );
    CapturedLog log{ 100 };
    StopEvent processStop;
    TestService service{ processStop };
    MainChild child{ service };
    FakeServices* services = nullptr;
    NotingFactory* components = nullptr;
    StopEvent runStop;
};

TEST_F( MainChildTest, RegistersRunsTheClientAndTearsDown ) {
    ServerNameFailureCount()["old-server"] = 2;
    std::ofstream( ( folder / "TempUnix_left" ).string() ) << "x";
    std::ofstream( ( folder / "Kept" ).string() ) << "x";
    // The server's clock reads 5000 s now.
    services->adjustment.emplace( AbsoluteTime( 5000 ), service.GetClock().NowMonotonic() );

    ConfigureRunAndStop();

    EXPECT_EQ( 2, services->exchanges );
    EXPECT_EQ( 2u, settings().GetNumericOr( "RegistrationCount", 0 ) );
    EXPECT_EQ( "agent-server", settings().GetStringOr( "LastGoodServerName", "" ) );
    EXPECT_EQ( ExecutableInfo::GetExeVersion(), settings().GetStringOr( "Version", "" ) );
    EXPECT_GT( AbsoluteTime( 6000 ), service.GetClock().Now() ) << "the service clock follows";
    EXPECT_TRUE( ServerNameFailureCount().empty() ) << "a registration clears every failure";
    // The client's refresh before it builds; the saves after the run.
    EXPECT_EQ( "load-node-state event-values save-strings save-node-state ", services->calls );
    for ( char const* made : { "Strings", "Strings/reported_strings.db", "Downloads",
                               "Downloads/Cache", "Sensors" } ) {
        EXPECT_TRUE( fs::exists( folder / made ) ) << made;
    }
    EXPECT_FALSE( fs::exists( folder / "TempUnix_left" ) );
    EXPECT_TRUE( fs::exists( folder / "Kept" ) );
    EXPECT_EQ( nullptr, child.GetNetworkConfigPtr() ) << "the run's members are destroyed";
    EXPECT_EQ( ( folder / "NodeState9.txt" ).string(), child.GetNodeStatePath() );
    Calls const calls = components->Record().Calls();
    EXPECT_EQ( ( Calls{ "~Topology", "~ClientSOAPServer" } ),
               Calls( calls.end() - 2, calls.end() ) );
    EXPECT_EQ( ( folder / "soap_session" ).string(), components->sessionFilePath );
    EXPECT_TRUE( log.Contains( "ServerName: agent-server ServerAddress: " ) );
    EXPECT_TRUE(
        log.Contains( " ServerPort: 17472 ListenPort: " + std::to_string( listenPort ) + "\n" ) );
}

// TLS configured with a key that cannot be read, and so without an identity for the missing
// certificate: the endpoint does not start, and the agent runs on without it.
TEST_F( MainChildTest, AnEndpointWithoutItsKeyOrCertificateLeavesTheRunGoingOn ) {
    settings().SetBool( "SOAPUseSSLFlag", true );
    services->soapKeyUnreadable = true;

    ConfigureRunAndStop();

    EXPECT_TRUE( log.Contains( "Failed to load SOAP SSL private key: Unable to read private key "
                               "from File with path " ) );
    EXPECT_TRUE( log.Contains( "Failed to load SOAP SSL certificate from file: " +
                               folder.string() + "/SOAP.crt - " ) );
    EXPECT_TRUE( log.Contains( "Failed to Start ClientSOAP pump, possibly something else is "
                               "using our port? Diagnostic Message: " ) );
    Calls const calls = components->Record().Calls();
    EXPECT_EQ( ( Calls{ "~Topology", "~ClientSOAPServer" } ),
               Calls( calls.end() - 2, calls.end() ) );
}

// The run's sensors stand on the database the services opened; leftover sensor files go first,
// a link among them removed and not followed, and the script folder is the agent's alone.
TEST_F( MainChildTest, TheRunsSensorsStandOnTheOpenSensorDatabase ) {
    SensorEvaluationData sensor( "Greeting", "echo hi", false, false, false, false,
                                 TimeDifference( 600 ), 7, 1, 0, 0, 0 );
    sensor.SetContentHash();
    services->sensorDatabase = std::make_unique<SensorDatabase>( ":memory:" );
    services->sensorDatabase->Add( sensor );
    components->askedId = sensor.what_hash;
    fs::create_directories( folder / "VB" );
    fs::permissions( folder / "VB", fs::owner_all );
    std::ofstream( ( folder / "VB/TempUnix_left" ).string() ) << "x";
    std::ofstream( ( folder / "outside" ).string() ) << "kept";
    fs::create_symlink( folder / "outside", folder / "VB/TempUnix_link" );

    ConfigureRunAndStop();

    EXPECT_EQ( "Greeting", components->nameInGroup );
    // The scripts learn the server and the node's ports.
    std::map<std::string, std::string> variables = service.SensorVariables();
    EXPECT_EQ( "agent-server", variables["KORVEL_SERVER_NAME"] );
    EXPECT_EQ( "17472", variables["KORVEL_SERVER_PORT"] );
    EXPECT_EQ( std::to_string( listenPort ), variables["KORVEL_CLIENT_LISTEN_PORT"] );
    EXPECT_EQ( std::to_string( listenPort + 1 ), variables["KORVEL_CLIENT_SOAP_PORT"] );
    EXPECT_FALSE( fs::exists( fs::symlink_status( folder / "VB/TempUnix_left" ) ) );
    EXPECT_FALSE( fs::exists( fs::symlink_status( folder / "VB/TempUnix_link" ) ) );
    EXPECT_TRUE( fs::exists( folder / "outside" ) );
}

TEST_F( MainChildTest, TheLoadedServerKeyIsKeptForTheSignatureChecks ) {
    Owned<KeyBuilder*, DisposeByDeleting> builder(
        KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
    builder->SetEllipticCurve( Crypto::SECP521R1 );
    OwnedPrivateKey const key = builder->Generate();
    services->serverKey.reset( key->NewPublicKey() );
    ASSERT_EQ( nullptr, service.ServerKey() );

    ConfigureRunAndStop();

    EXPECT_EQ( services->serverKey.get(), service.ServerKey() );
}

TEST_F( MainChildTest, AChangedDatabaseEpochStartsTheNodeAfresh ) {
    settings().SetString( "DatabaseEpoch", "E1" );
    services->onExchange = []( NetworkConfig& config ) {
        ClientSettings server;
        server.SetSetting( "DatabaseEpoch", "E2", true );
        config.SetServerSettings( server );
    };
    std::ofstream( ( folder / "NodeState9.txt" ).string() ) << "state";
    fs::create_directories( folder / "Downloads/Cache" );
    std::ofstream( ( folder / "Downloads/package.bin" ).string() ) << "data";

    ConfigureRunAndStop();

    EXPECT_EQ( "E2", settings().GetStringOr( "DatabaseEpoch", "" ) );
    EXPECT_EQ( "new-id string-epoch event-values save-strings save-node-state ", services->calls );
    EXPECT_FALSE( fs::exists( folder / "NodeState9.txt" ) );
    EXPECT_FALSE( fs::exists( folder / "Downloads/package.bin" ) );
    EXPECT_TRUE( fs::is_directory( folder / "Downloads/Cache" ) );
    EXPECT_TRUE(
        log.Contains( "Database Epoch Changed: String and Node files not loaded. All "
                      "strings will be reported.\n" ) );
}

// The back-off wait a failed registration logged last.
unsigned LoggedWait( std::string const& text ) {
    std::string const before = "will try again in ";
    std::size_t const at = text.rfind( before );
    if ( at == std::string::npos ) {
        return ~0u;
    }
    return static_cast<unsigned>( std::stoul( text.substr( at + before.size() ) ) );
}

TEST_F( MainChildTest, RegistrationFailuresBackOffAndEndTheRun ) {
    struct Case {
        char const* name;
        std::function<void()> fail;
        char const* logged;
        unsigned failures;
    } const cases[] = {
        { "system exception", [] { throw DetailedException( "refused" ); },
          "BasicException from DownloadNetConfig, serverName = agent-server: refused\n", 1 },
        { "other exception", [] { throw std::runtime_error( "odd" ); },
          "Exception from DownloadNetConfig, serverName = agent-server: no diagnostic message\n",
          1 },
        // These two end the main child: no failure is recorded.
        { "bad version", [] { throw NetConfigBadVersion(); },
          "NetConfigBadVersion error, serverName = agent-server, requesting reset.\n", 0 },
        { "reset required", [] { throw NetConfigResetRequired(); },
          "NetConfigResetRequired exception at startup, serverName = agent-server, requesting "
          "reset.\n",
          0 },
    };

    // The back-off waits on the process's stop event: set, so that it returns at once.
    processStop.RequestStop();
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        StopEvent stop;
        MainChild fresh( service );
        auto fakes = std::make_unique<FakeServices>();
        fakes->fail = c.fail;
        fresh.SetServices( std::move( fakes ) );
        fresh.SetComponentFactory( std::make_unique<SessionInFolderFactory>( folder.string() ) );
        settings().SetNumeric( "ComputerID", 77 );
        log.Clear();
        ServerNameFailureCount().clear();

        fresh.ConfigureAndRun( stop );
        EXPECT_TRUE( stop.IsStopped() );
        std::string const text = log.AllText();
        EXPECT_NE( std::string::npos, text.find( c.logged ) ) << text;
        EXPECT_EQ( c.failures, ServerNameFailureCount()["agent-server"] );
        EXPECT_TRUE( log.Contains( "Stop flag detected, exiting.\n" ) );
        EXPECT_EQ( nullptr, fresh.GetNetworkConfigPtr() );
        // The first run's base is 60 s: a wait from 30 to 89 s.
        unsigned const wait = LoggedWait( text );
        EXPECT_LE( 30u, wait );
        EXPECT_GE( 89u, wait );
        // Only a reported collision clears the computer id; these fakes always report one.
        EXPECT_EQ( std::string( c.name ) == "reset required" ? 0u : 77u,
                   settings().GetNumericOr( "ComputerID", 99 ) );

        // The next run of the same main child doubles the base.
        StopEvent second;
        log.Clear();
        fresh.ConfigureAndRun( second );
        unsigned const next = LoggedWait( log.AllText() );
        EXPECT_LE( 60u, next );
        EXPECT_GE( 179u, next );
    }
}

TEST_F( MainChildTest, AnUnresolvedServerNameRecordsAFailureAndEndsTheRun ) {
    settings().SetString( "ServerName", "nowhere" );
    child.ConfigureAndRun( runStop );
    EXPECT_EQ( 0, services->exchanges );
    EXPECT_EQ( 1u, ServerNameFailureCount()["nowhere"] );
    EXPECT_TRUE(
        log.Contains( "Exception thrown from GetDNS.  Diagnostic Message: no such host\n" ) );
    EXPECT_TRUE( log.Contains(
        "Unable to resolve server host name: nowhere, will try again in 1 minute.\n" ) );
}

// Waits until the agent's logs hold the text.
bool WaitForLog( AgentFolder const& agent, std::string const& text, double seconds = 60 ) {
    auto const end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds( static_cast<long>( seconds * 1000 ) );
    while ( agent.Logs().find( text ) == std::string::npos ) {
        if ( std::chrono::steady_clock::now() > end ) {
            return false;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
    }
    return true;
}

TEST( MainChildProcessTest, TheEndOfStandardInputEndsTheChild ) {
    AgentFolder agent;
    agent.InstallServerKey();
    int input = -1;
    pid_t const child = agent.Start( { "-c" }, {}, &input );
    ASSERT_GT( child, 0 );
    // With no server to register with the child waits in its back-off.
    ASSERT_TRUE(
        WaitForLog( agent, "Failed to download netconfig at startup... will try again in " ) )
        << agent.Logs();
    ::close( input );
    EXPECT_EQ( 0, agent.Wait( child ) );
    std::string const logs = agent.Logs();
    for ( char const* line : { "Begin Log (child)\n",
                               "BasicException from DownloadNetConfig, serverName = localhost: ",
                               "Stop flag detected, exiting.\n", "End Log (child)\n" } ) {
        EXPECT_NE( std::string::npos, logs.find( line ) ) << line << logs;
    }
    for ( char const* made : { "Logs", "Strings", "Downloads", "Downloads/Cache" } ) {
        EXPECT_TRUE( fs::is_directory( agent.bin / made ) ) << made;
    }
    // The sensor database is prepared before the registration is tried.
    EXPECT_TRUE( fs::is_regular_file( agent.bin / "Sensors" / "sensors.db" ) );
}

// True when a connection to the port on the loopback address is accepted.
bool AcceptsConnections( unsigned port ) {
    int const probe = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons( static_cast<std::uint16_t>( port ) );
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    bool const connected =
        ::connect( probe, reinterpret_cast<sockaddr*>( &address ), sizeof address ) == 0;
    ::close( probe );
    return connected;
}

TEST( MainChildProcessTest, TheChildRegistersWithItsServerAndRuns ) {
    AgentFolder agent;
    RegistrationDouble::Server server;
    server.Serve( []( RegistrationDouble::Server& s ) {
        s.Send( RegistrationDouble::End( 1, Posix::MakeIP4SocketAddress( 0x0A000005, 1 ),
                                         AbsoluteTime( 850000000 ) ) );
        s.WaitForAgentClose();
    } );
    ASSERT_EQ( 0, agent.Run( { "set-string", "ServerName", "127.0.0.1" } ) );
    agent.SetNumber( "ServerPort", server.Port() );
    agent.SetNumber( "StartupDelayInSeconds", 0 );
    // The child listens for peers on a port of its own, free a moment ago.
    unsigned freePort = 0;
    {
        RegistrationDouble::Server probe;
        freePort = probe.Port();
    }
    agent.SetNumber( "ListenPort", freePort );
    agent.InstallServerKey();
    int input = -1;
    pid_t const child = agent.Start( { "-c" }, {}, &input );
    ASSERT_GT( child, 0 );
    // Two exchanges make a registration; the run then listens for peers.
    bool listening = false;
    for ( int i = 0; i < 600 && !listening; ++i ) {
        listening = AcceptsConnections( freePort );
        if ( !listening ) {
            std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
        }
    }
    EXPECT_TRUE( listening ) << agent.Logs();
    ::close( input );
    EXPECT_EQ( 0, agent.Wait( child ) );
    ASSERT_GE( server.Requests().size(), 2u ) << agent.Logs();
    EXPECT_EQ( TheClientVersion(), server.DecodedRequest( 1 ).second.version );
    EXPECT_EQ( std::string::npos, agent.Logs().find( "Failed to download netconfig" ) )
        << agent.Logs();
    EXPECT_TRUE( fs::is_regular_file( agent.bin / "Sensors" / "sensors.db" ) );
}

TEST( MainChildProcessTest, AnExceptionOutsideTheHandledPlacesEndsTheChildWithZero ) {
    AgentFolder agent;
    // No strings database can be made below a file.
    std::ofstream( ( agent.bin / "not-a-folder" ).string() ) << "x";
    ASSERT_EQ(
        0, agent.Run( { "set-string", "StringsPath", ( agent.bin / "not-a-folder" ).string() } ) );
    int input = -1;
    pid_t const child = agent.Start( { "-c" }, {}, &input );
    EXPECT_EQ( 0, agent.Wait( child ) );
    ::close( input );
    std::string const logs = agent.Logs();
    EXPECT_NE( std::string::npos,
               logs.find( "Caught top top level exception: SQLiteDatabaseException: " ) )
        << logs;
    EXPECT_NE( std::string::npos, logs.find( "End Log (child)\n" ) ) << logs;
}

TEST( MainChildProcessTest, KillingTheSupervisorEndsTheChild ) {
    AgentFolder agent;
    agent.InstallServerKey();
    pid_t const supervisor = agent.Start( { "-d" } );
    ASSERT_TRUE( agent.WaitForRecords( "child", 1 ) );
    pid_t const child = std::stoi( AgentFolder::Field( agent.Records( "child" ).front(), "pid" ) );
    ASSERT_TRUE( WaitForLog( agent, "Failed to download netconfig at startup" ) ) << agent.Logs();
    ASSERT_EQ( 0, ::kill( supervisor, SIGKILL ) );
    EXPECT_EQ( 128 + SIGKILL, agent.Wait( supervisor ) );
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds( 60 );
    while ( ProcessAlive( child ) && std::chrono::steady_clock::now() < end ) {
        std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
    }
    EXPECT_FALSE( ProcessAlive( child ) );
    EXPECT_TRUE( WaitForLog( agent, "End Log (child)\n" ) ) << agent.Logs();
}

}  // namespace
