// Tests of the client run: the order in which it starts, saves and stops its components, its
// exception path, and the start failures it lives with.

#include "Client/ClientRun.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Client/ClientRunComponents.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Client/Downloads/DownloadManager.h"
#include "Client/KeepAliveCheck.h"
#include "Client/NetworkConfigHandlers.h"
#include "Client/Questions/HashedString.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/Observations.h"
#include "Client/Questions/ValueSystem.h"
#include "Client/SenderService.h"
#include "Client/Sensors/PollingSensorGroup.h"
#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Tests/RegistrationServerDouble.h"
#include "Client/Tests/ReportServerDouble.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Exceptions.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/RingMessages.h"
#include "Messages/SensorHashSet.h"
#include "Messages/StringHashMessage.h"
#include "Messages/Tests/SigningKey.h"
#include "Network/ClientAddress.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"
#include "Topology/Topology.h"

namespace fs = boost::filesystem;

namespace {

using Calls = std::vector<std::string>;

// The service object over settings held in memory; its refresh may act on the run stop event.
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

    void RefreshConfiguration( StopEvent& runStop ) override {
        ++refreshes;
        if ( onRefresh ) {
            onRefresh( runStop );
        }
    }

    AppConfig& GetAppConfig() override { return settings; }

    int CallVexilLegacyMonitor() override { return 1; }

    std::int32_t GetMonitorMode() override { return 0; }

    std::string GetConfigFolderPath() override { return ""; }

    NetworkConfig* GetNetworkConfigPtr() override { return nullptr; }

    MockAppConfig settings;
    std::function<void( StopEvent& )> onRefresh;
    int refreshes = 0;
};

// Acts while the download manager is built, as another thread's stop request would.
class FactoryWithHook : public ClientRunComponentFactory {
public:
    std::unique_ptr<DownloadManager> MakeDownloadManager( ClientRunArguments const& run,
                                                          MainWorkSchedule& schedule ) override {
        if ( onDownloadManager ) {
            onDownloadManager();
        }
        return ClientRunComponentFactory::MakeDownloadManager( run, schedule );
    }

    std::unique_ptr<DatagramOnStreamAcceptor> MakeAcceptor(
        Clock& clock,
        unsigned seed,
        ThreadModel& threadModel,
        Network& network,
        NetworkConfig& config,
        StreamPumpFactory& pumpFactory,
        ConnectionFactories& factories,
        std::shared_ptr<StreamPump::Stream> demultiplexer,
        StopInterface& stop ) override {
        std::unique_ptr<DatagramOnStreamAcceptor> made = ClientRunComponentFactory::MakeAcceptor(
            clock, seed, threadModel, network, config, pumpFactory, factories,
            std::move( demultiplexer ), stop );
        acceptor = made.get();
        return made;
    }

    std::unique_ptr<PollingSensorGroup> MakePollingSensorGroup(
        ClientRunArguments const& run,
        MainWorkSchedule& schedule,
        ObservationReportProcessor processor ) override {
        std::unique_ptr<PollingSensorGroup> made =
            ClientRunComponentFactory::MakePollingSensorGroup( run, schedule,
                                                               std::move( processor ) );
        sensors = made.get();
        return made;
    }

    std::function<void()> onDownloadManager;
    // The run's acceptor and sensor group while the run holds them.
    std::atomic<DatagramOnStreamAcceptor*> acceptor{ nullptr };
    std::atomic<PollingSensorGroup*> sensors{ nullptr };
};

// A port free on every IPv4 address at the time of the call.
unsigned FreePort() {
    int const probe = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ::bind( probe, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    ::getsockname( probe, reinterpret_cast<sockaddr*>( &address ), &length );
    ::close( probe );
    return ntohs( address.sin_port );
}

// The calls after the first one equal to `from`.
Calls From( Calls const& calls, std::string const& from ) {
    auto const it = std::find( calls.begin(), calls.end(), from );
    return Calls( it, calls.end() );
}

Calls UpTo( Calls const& calls, std::string const& last ) {
    auto it = std::find( calls.begin(), calls.end(), last );
    return Calls( calls.begin(), it == calls.end() ? it : it + 1 );
}

Calls const STOPS = { "Topology::Stop",
                      "ClientSOAPServer::Stop",
                      "DatagramOnStreamAcceptor::StopFactory",
                      "DatagramOnStreamAcceptor::StopReflector",
                      "DownloadManager::Stop",
                      "ActionManager::Stop",
                      "PollingSensorGroup::Stop" };
Calls const DESTRUCTION = { "~DownloadManager", "~ActionManager", "~PollingSensorGroup" };

// The text of the node's listening client address: any IPv4 address at the port.
std::string AddressText( unsigned port ) {
    SocketAddress const address =
        Posix::MakeIP4SocketAddress( 0u, static_cast<unsigned short>( port ) );
    return ClientAddress( address, address ).ToString();
}

Calls Join( std::initializer_list<Calls> parts ) {
    Calls all;
    for ( Calls const& part : parts ) {
        all.insert( all.end(), part.begin(), part.end() );
    }
    return all;
}

struct ClientRunTest : ::testing::Test {
    ClientRunTest() {
        // As the main child does: the pumps wake their threads with it.
        Posix::InstallEmptySignalAction( SIGUSR1 );
        fs::create_directories( folder );
        topology = factory.MakeTopology( service.GetThreadModel(), service.GetClock(), network,
                                         config, processStop, factories );
        ClientSOAPServerSettings soapSettings;
        soapSettings.downloadFolder = folder.string();
        soapSettings.sessionFolder = folder.string();
        soapServer = factory.MakeClientSOAPServer( service.GetThreadModel(), service.GetClock(),
                                                   Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                                                   soapPump, soapPumpFactory,
                                                   std::move( soapSettings ) );
        config.SetListenPort( 0 );
    }

    ~ClientRunTest() override {
        if ( runner.joinable() ) {
            runStop.RequestStop();
            runner.join();
        }
        topology.reset();
        soapServer.reset();
        boost::system::error_code ignored;
        fs::remove_all( folder, ignored );
    }

    ClientRunArguments Arguments() {
        return ClientRunArguments{ service,
                                   service.GetClock(),
                                   service.GetThreadModel(),
                                   pump,
                                   config,
                                   *topology,
                                   1234,
                                   folder.string(),
                                   "",
                                   *soapServer,
                                   runStop,
                                   nullptr,
                                   factory,
                                   network,
                                   pumpFactory,
                                   factories,
                                   &limiter,
                                   values,
                                   verifier,
                                   handlers,
                                   nodes,
                                   nullptr };
    }

    // Runs the client on a thread of its own; what it throws is kept.
    void Start() {
        runner = std::thread( [this] {
            try {
                RunKorvelClient( Arguments() );
            } catch ( ... ) {
                thrown = WhatOfCaughtException();
            }
        } );
    }

    bool WaitForCall( std::string const& call ) {
        for ( int i = 0; i < 3000; ++i ) {
            Calls const calls = factory.Record().Calls();
            if ( std::find( calls.begin(), calls.end(), call ) != calls.end() ) {
                return true;
            }
            std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
        }
        return false;
    }

    void StopAndJoin() {
        runStop.RequestStop();
        runner.join();
    }

    fs::path folder = fs::temp_directory_path() / fs::unique_path( "client-run-%%%%-%%%%" );
    CapturedLog log{ 100 };
    StopEvent processStop;
    TestService service{ processStop };
    Posix::ThreadModel threads;
    Posix::Network network{ threads, service.GetClock() };
    AcceptLimiter limiter;
    Posix::ConnectionAcceptingPump pump{ network, service.GetThreadModel(), service.GetClock(),
                                         [this] { return limiter(); } };
    Posix::StreamPumpFactory pumpFactory{ network, service.GetThreadModel() };
    Posix::ConnectionAcceptingPump soapPump{ network, service.GetThreadModel(), service.GetClock(),
                                             nullptr };
    Posix::StreamPumpFactory soapPumpFactory{ network, service.GetThreadModel() };
    ConnectionFactories factories{ network, service.GetClock(), service.GetThreadModel(),
                                   processStop };
    NetworkConfig config{ service.GetClock(), network, service.GetThreadModel(), folder.string(),
                          Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 52311 ) };
    FactoryWithHook factory;
    std::unique_ptr<Topology> topology;
    std::unique_ptr<ClientSOAPServer> soapServer;
    StopEvent runStop;
    // What the run is handed of the node's own; null makes the run use its own or none.
    ValueSystem* values = nullptr;
    MutexGuarded<CachingSignatureVerifier>* verifier = nullptr;
    NetworkConfigHandlers* handlers = nullptr;
    NodeCollection* nodes = nullptr;
    std::thread runner;
    std::string thrown;
};

Calls const STARTS = { "InstallClientMessageHandlers",
                       "PollingSensorGroup::Start",
                       "ActionManager::Start",
                       "DownloadManager::Start",
                       "ClientSOAPServer::SetUseHostWhitelist",
                       "ClientSOAPServer::Start",
                       "Topology::Start" };

TEST_F( ClientRunTest, StartsInOrderThenSavesAndStopsInOrder ) {
    Start();
    ASSERT_TRUE( WaitForCall( "Topology::Start" ) );
    EXPECT_FALSE( pump.IsStoppedFlag() ) << "peers can connect";
    StopAndJoin();
    EXPECT_EQ( "", thrown );

    Calls const calls = factory.Record().Calls();
    EXPECT_EQ( STARTS, UpTo( calls, "Topology::Start" ) );
    // The stop check stops reception first and lets the loop drain; after the loop the action
    // manager saves before anything is stopped.
    Calls const quitting = { "DatagramOnStreamAcceptor::StopFactory",
                             "DatagramOnStreamAcceptor::StopReflector",
                             "PollingSensorGroup::Stop" };
    Calls const afterStart = From( calls, "Topology::Start" );
    ASSERT_LE( 5u, afterStart.size() );
    EXPECT_EQ( quitting, Calls( afterStart.begin() + 2, afterStart.begin() + 5 ) );
    Calls const tail( calls.end() - 12, calls.end() );
    EXPECT_EQ( Join( { { "ActionManager::SaveIfDirty", "ActionManager::SaveStatusesIfDirty" },
                       STOPS,
                       DESTRUCTION } ),
               tail );
    EXPECT_TRUE( pump.IsStoppedFlag() );
    EXPECT_EQ( 1, service.refreshes ) << "once before building; the checks refresh every 5 s";
    EXPECT_TRUE( log.Contains( "Start CA pump " + AddressText( 0 ) + "\n" ) );
    // The node store is cleaned as the run starts; an empty one next after the maximum interval.
    EXPECT_TRUE( log.Contains( "Clean node store.\n" ) );
    EXPECT_TRUE( log.Contains( "Next Cleaning of node store at " ) );
    EXPECT_TRUE(
        log.Contains( "Quit Flag detected, and nothing is waiting to be sent, so return "
                      "true to quit the main thread.\n" ) );
}

// A shell sensor asked for on demand runs in a real shell on the group's thread, and its value
// reaches the run's question processing as an observation of the context's node.
TEST_F( ClientRunTest, AShellSensorIsEvaluatedThroughTheGroupAndReportedToTheContext ) {
    SensorDatabase database( ":memory:" );
    SensorEnvironment environment( service.GetThreadModel() );
    UnixSensorEvaluationInterface evaluation(
        service.GetChildProcessModel(), service.GetThreadModel(), service.GetClock(), {}, database,
        folder.string(), ( folder / "VB" ).string(), runStop, false, 5, false, environment );
    SensorEvaluationData sensor( "Greeting", "echo hi", false, false, false, false,
                                 TimeDifference( 600 ), 7, 1, 0, 0, 0 );
    sensor.SetContentHash();
    ASSERT_TRUE( evaluation.AddSensor( sensor ) );
    evaluation.SetSyncCompletedFlag( true );
    factory.UseSensorEvaluation( &evaluation );
    NodeCollection collection;
    collection.AddNode( 77, Node( 77 ) );
    nodes = &collection;

    Start();
    ASSERT_TRUE( WaitForCall( "Topology::Start" ) );
    factory.sensors.load()->ScheduleOnDemand( sensor.what_hash, 0 );
    std::string const observed = "77 observed " + std::to_string( sensor.what_hash );
    ASSERT_TRUE( Eventually( [&] { return log.Contains( observed ); } ) );
    StopAndJoin();
    factory.UseSensorEvaluation( nullptr );

    // The context filed the report in its node's history.
    Observation const* const latest =
        MostRecentObservation( collection.GetDefaultNode().histories, sensor.what_hash );
    ASSERT_NE( nullptr, latest );
    ASSERT_EQ( 1u, latest->values.size() );
    EXPECT_EQ( HashedString::Hash( "hi" ), latest->values[0].hash );
    EXPECT_EQ( "", thrown );
}

TEST_F( ClientRunTest, AddNetConfigHandlerOnlyWhenPeersMaySendIt ) {
    config.allowAddNetConfigMessagesFromPeersFlag.Set( true );
    Start();
    ASSERT_TRUE( WaitForCall( "Topology::Start" ) );
    StopAndJoin();
    Calls const calls = factory.Record().Calls();
    EXPECT_EQ( 1, std::count( calls.begin(), calls.end(), "InstallHandler AddNetConfigMessage" ) );
}

TEST_F( ClientRunTest, AnExceptionFromTheLoopStopsWithoutSavesAndPassesOn ) {
    factory.Record().FailOn( "ActionManager::SaveIfDirty" );
    Start();
    ASSERT_TRUE( WaitForCall( "Topology::Start" ) );
    StopAndJoin();
    EXPECT_EQ( "ActionManager::SaveIfDirty failed", thrown );
    EXPECT_TRUE(
        log.Contains( "Uncaught exception, stop things before re-throwing and calling "
                      "destructors.  Diagnostic Message: ActionManager::SaveIfDirty "
                      "failed\n" ) );
    Calls const calls = factory.Record().Calls();
    EXPECT_EQ( Join( { { "ActionManager::SaveIfDirty" }, STOPS, DESTRUCTION } ),
               From( calls, "ActionManager::SaveIfDirty" ) );
    EXPECT_TRUE( pump.IsStoppedFlag() );
}

TEST_F( ClientRunTest, APortInUseAndAFailingSOAPServerLeaveTheRunGoing ) {
    int const listener = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    ASSERT_GE( listener, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ( 0, ::bind( listener, reinterpret_cast<sockaddr*>( &address ), sizeof address ) );
    ASSERT_EQ( 0, ::listen( listener, 1 ) );
    ASSERT_EQ( 0, ::getsockname( listener, reinterpret_cast<sockaddr*>( &address ), &length ) );
    unsigned const port = ntohs( address.sin_port );
    config.SetListenPort( port );
    factory.Record().FailOn( "ClientSOAPServer::Start" );

    Start();
    ASSERT_TRUE( WaitForCall( "TopologyManager::SetReflectorAcceptor" ) );
    StopAndJoin();
    ::close( listener );

    EXPECT_EQ( "", thrown );
    EXPECT_TRUE( config.usePeerReflectionFlag.Get() );
    std::string const text = log.AllText();
    std::string const failed =
        "Failed to Start CA pump, possibly something else is using our port? Forcing "
        "UsePeerReflection to true. addr=" +
        AddressText( port ) + " Diagnostic Message: ";
    EXPECT_NE( std::string::npos, text.find( failed ) ) << text;
    EXPECT_TRUE(
        log.Contains( "Failed to Start ClientSOAP pump, possibly something else is using "
                      "our port? Diagnostic Message: ClientSOAPServer::Start failed\n" ) );
    Calls const calls = factory.Record().Calls();
    Calls const afterStart = From( calls, "Topology::Start" );
    ASSERT_LE( 2u, afterStart.size() );
    EXPECT_EQ( ( Calls{ "Topology::Start", "TopologyManager::SetReflectorAcceptor" } ),
               Calls( afterStart.begin(), afterStart.begin() + 2 ) );
}

TEST_F( ClientRunTest, APeersKeepAliveIsAcceptedAndRunsAsWorkOnTheRunsSchedule ) {
    unsigned const port = FreePort();
    config.SetListenPort( port );
    TheKeepAliveState().hopsFromLeaderBehind = 0;
    // The server took a report just now: the node, which has no server here, is not yet held
    // back from sending, and its receivers queue what arrives.
    config.SetSendingIsBlockedThreshold( TimeDifference( 600 ) );
    config.SetLastSendSuccessTime( service.GetClock().Now() );
    Start();
    ASSERT_TRUE( WaitForCall( "Topology::Start" ) );
    // A schedule that has not run its first item yet judges itself behind; the cleaning runs
    // first.
    for ( int i = 0; i < 500 && !log.Contains( "Clean node store.\n" ); ++i ) {
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }

    std::unique_ptr<StreamSocket> peer( network.NewStreamSocket(
        Posix::MakeIP4SocketAddress( 127, 0, 0, 1, static_cast<unsigned short>( port ) ), 5.0 ) );
    ClientAddress const from( Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 52311 ), SocketAddress() );
    KeepAliveMessage keepAlive;
    keepAlive.ttl = 3;
    keepAlive.initialTTL = 4;
    keepAlive.hopsPerReport = 2;
    keepAlive.hopsFromLeader = 5;
    keepAlive.address = from;
    std::vector<std::uint8_t> datagram( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out =
        SplitRange<std::uint8_t*>(
            Range<std::uint8_t*>( datagram.data(), datagram.data() + datagram.size() ) )
        << MessageLabel(
               SimpleMessageLabel( 1, NameOf<KeepAliveMessage>(), IntendedForClientControl() ),
               from, ClientAddress::LoopBack() );
    out = FieldOperator<HypothesisProtocol_1, KeepAliveMessage>::Write( out, HypothesisProtocol_1(),
                                                                        keepAlive );
    datagram.resize( out.Fore().size() );
    datagram.insert( datagram.begin(), { std::uint8_t( datagram.size() >> 8 ),
                                         std::uint8_t( datagram.size() & 0xFF ) } );
    peer->Send( Range<std::uint8_t const*>( datagram.data(), datagram.data() + datagram.size() ) );

    // The receiver queued the work item and the run's loop ran it: the record of the side
    // behind now holds the sender's hops plus one.
    for ( int i = 0; i < 500 && !log.Contains( "Recv keepalive" ); ++i ) {
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    // The acceptor's forwarder saw the label first and counts its sender as heard from.
    DatagramOnStreamAcceptor* const acceptor = factory.acceptor;
    ASSERT_NE( nullptr, acceptor );
    bool const forward = from < acceptor->GetSourceAddress();
    ClientAddress const heard =
        forward ? acceptor->GetLastPeerAddress() : acceptor->GetLastBackPeerAddress();
    EXPECT_EQ( from.ToString(), heard.ToString() );
    // The stop check's pass copies the peers heard from into the network configuration and
    // refreshes the acceptor's connection time-out from the registration interval.
    config.SetRegistrationInterval( TimeDifference( 100 ) );
    unsigned const slot = forward ? NetworkConfig::LAST_PEER_SLOT
                                  : NetworkConfig::LAST_BACK_PEER_SLOT;
    EXPECT_TRUE( Eventually( [&] {
        return config.GetPeerAddress( slot ).ToString() == from.ToString() &&
               acceptor->GetReflectorConnectionTimeout().Seconds() == 300;
    } ) ) << config.GetPeerAddress( slot ).ToString() << " "
          << acceptor->GetReflectorConnectionTimeout().Seconds();

    peer.reset();
    StopAndJoin();
    EXPECT_EQ( "", thrown );
    EXPECT_TRUE( log.Contains( "Schedule KeepAlive Message" ) );
    EXPECT_EQ( 6u, TheKeepAliveState().hopsFromLeaderBehind );
}

TEST_F( ClientRunTest, AStopBeforeTheLoopBuildsOrStartsNothingFurther ) {
    // Requested by the refresh: nothing is built.
    service.onRefresh = []( StopEvent& stop ) { stop.RequestStop(); };
    RunKorvelClient( Arguments() );
    EXPECT_EQ( Calls{}, factory.Record().Calls() );

    // Requested while the components are built: they are destroyed unstarted.
    StopEvent secondStop;
    service.onRefresh = nullptr;
    factory.onDownloadManager = [&secondStop] { secondStop.RequestStop(); };
    ClientRunArguments arguments = Arguments();
    RunKorvelClient( ClientRunArguments{ arguments.service,
                                         arguments.clock,
                                         arguments.threadModel,
                                         arguments.acceptingPump,
                                         arguments.networkConfig,
                                         arguments.topology,
                                         arguments.seed,
                                         arguments.downloadFolder,
                                         arguments.clientRunText,
                                         arguments.soapServer,
                                         secondStop,
                                         nullptr,
                                         arguments.components,
                                         arguments.network,
                                         arguments.pumpFactory,
                                         arguments.factories,
                                         arguments.acceptLimiter,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr } );
    EXPECT_EQ( DESTRUCTION, factory.Record().Calls() );
    EXPECT_TRUE( pump.IsStoppedFlag() );
}

// The run's question processing between a peer on its listening port and a server double that
// takes its registration and its reports, with the key the server signs with. The sensor group
// runs one shell sensor, which says "hello".
struct ClientRunQuestionTest : ClientRunTest {
    static constexpr std::uint32_t kAddress = 7;

    static void SetUpTestSuite() { s_key = std::make_unique<SigningKey>(); }

    static void TearDownTestSuite() { s_key.reset(); }

    ClientRunQuestionTest() {
        config.SetServerAddress( 0, ClientAddress( server.Address(), server.Address() ) );
        config.SetListenPort( port );
        // As in the keep-alive test: the node is not held back from sending.
        config.SetSendingIsBlockedThreshold( TimeDifference( 600 ) );
        config.SetLastSendSuccessTime( service.GetClock().Now() );
        // As the settings applier sets it from the setting's default.
        config.allQuestionsRequireSignatureFlag.Set( true );
        ownNodes.AddNode( kAddress, Node( kAddress ) );
        nodes = &ownNodes;
        values = &ownValues;
        verifier = &s_key->Verifier();
        greeting.SetContentHash();
        greetingHash = greeting.what_hash;
        evaluation.AddSensor( greeting );
        evaluation.SetSyncCompletedFlag( true );
        factory.UseSensorEvaluation( &evaluation );
    }

    // The run holds the members of this fixture.
    ~ClientRunQuestionTest() override {
        if ( runner.joinable() ) {
            StopAndJoin();
        }
        factory.UseSensorEvaluation( nullptr );
    }

    // Files what the sensor would have said a second ago, before the run starts.
    void FileGreeting() {
        AbsoluteTime const at = service.GetClock().Now() - TimeDifference( 1 );
        ObservationReport report( kAddress, HashedString( greetingHash, "Greeting" ), {}, false );
        report.longevity.age = { TimeDifference( 1e6 ), TimeDifference( 2e6 ) };
        report.longevity.valueCount = { 100000, 100000 };
        Observation observation{
            { at, at }, { at - TimeDifference( 10 ), at + TimeDifference( 10 ) }, {} };
        observation.values.push_back( { HashedString::Hash( "hello" ), 1 } );
        report.observations.push_back( std::move( observation ) );
        report.strings.insert(
            ObservedValue{ HashedString( HashedString::Hash( "hello" ), "hello" ), {} } );
        ownNodes.GetDefaultNode().histories.InsertBySwapping( report );
    }

    // Has the running group evaluate the sensor and waits until the context has its report.
    void EvaluateGreeting() {
        factory.sensors.load()->ScheduleOnDemand( greetingHash, 0 );
        std::string const observed =
            std::to_string( kAddress ) + " observed " + std::to_string( greetingHash );
        ASSERT_TRUE( Eventually( [&] { return log.Contains( observed ); } ) );
    }

    // Asks every node for the sensor's value; 50 hops of 100 left, a report every 10 hops.
    QueryMessage Question( std::uint32_t id, bool sign ) {
        QueryMessage question(
            50, 100, id, 0, 0, service.GetClock().Now() + TimeDifference( 3600 ), {}, {}, false,
            10, 0, 10, 0, 0, 0, 0, 64000, TimeDifference( 10 ), TimeDifference( 10 ),
            TimeDifference( 5 ), {}, { greetingHash }, {}, { TimeDifference( 3600 ) }, false, false );
        if ( sign ) {
            question.AddQuestionSignature( s_key->Signer() );
        }
        return question;
    }

    template <typename T>
    static Bytes FromPeer( T const& message, MessageIntent const& intent ) {
        ClientAddress const from( Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 52311 ),
                                  SocketAddress() );
        return MakeDatagram(
            MessageLabel( SimpleMessageLabel( 1, NameOf<T>(), intent ), from,
                          ClientAddress::LoopBack() ),
            message );
    }

    // Sends the datagrams, each framed with its length, on a new connection to the run.
    void SendFromPeer( std::vector<Bytes> const& datagrams ) {
        peers.emplace_back( network.NewStreamSocket(
            Posix::MakeIP4SocketAddress( 127, 0, 0, 1, static_cast<unsigned short>( port ) ),
            5.0 ) );
        for ( Bytes const& datagram : datagrams ) {
            Bytes framed{ std::uint8_t( datagram.size() >> 8 ), std::uint8_t( datagram.size() ) };
            framed.insert( framed.end(), datagram.begin(), datagram.end() );
            peers.back()->Send( AllAsArray( framed ) );
        }
    }

    // The run's receivers queue what arrives once its loop has run the first item.
    void StartAndWaitForTheLoop() {
        Start();
        ASSERT_TRUE( WaitForCall( "Topology::Start" ) );
        ASSERT_TRUE( Eventually( [&] { return log.Contains( "Clean node store.\n" ); } ) );
    }

    std::vector<QueryMessage> ReportedQuestions() const {
        return server.Messages<QueryMessage>( IntendedForHypothesisReporting() );
    }

    void ExpectAnsweredHere( QueryMessage const& reported, std::uint32_t id ) {
        EXPECT_EQ( id, reported.QuestionID() );
        EXPECT_EQ( 1u, reported.passed );
        EXPECT_NE( 0u, reported.reportID );
        ASSERT_EQ( 1u, reported.SelectResults().size() );
        EXPECT_EQ( kAddress, reported.SelectResults()[0].computerID );
        EXPECT_EQ( std::vector<std::uint32_t>{ HashedString::Hash( "hello" ) },
                   reported.SelectResults()[0].singularResults );
    }

    static std::unique_ptr<SigningKey> s_key;
    SensorDatabase database{ ":memory:" };
    SensorEnvironment environment{ service.GetThreadModel() };
    UnixSensorEvaluationInterface evaluation{ service.GetChildProcessModel(),
                                              service.GetThreadModel(),
                                              service.GetClock(),
                                              {},
                                              database,
                                              folder.string(),
                                              ( folder / "VB" ).string(),
                                              runStop,
                                              false,
                                              5,
                                              false,
                                              environment };
    SensorEvaluationData greeting{ "Greeting", "echo hello", false, false, false, false,
                                   TimeDifference( 600 ),       7,    1,     0,     0, 0 };
    std::uint32_t greetingHash = 0;
    ReportServerDouble::RequestHandler onRequest;
    ReportServerDouble server{ [this]( Bytes const& request, ReportServerDouble::Reply const& reply ) {
        if ( onRequest ) {
            onRequest( request, reply );
        }
    } };
    unsigned const port = FreePort();
    NodeCollection ownNodes;
    ValueSystem ownValues;
    std::optional<ConnectionFactory> connections;
    std::optional<ValueSystem> registrationValues;
    std::optional<NetworkConfigHandlers> registration;
    std::vector<std::unique_ptr<StreamSocket>> peers;
};

std::unique_ptr<SigningKey> ClientRunQuestionTest::s_key;

TEST_F( ClientRunQuestionTest, APeersQuestionIsAnsweredFromTheSensorsReportAndGoesToTheServer ) {
    StartAndWaitForTheLoop();
    EvaluateGreeting();
    // The unsigned one is held to the default rule that every question be signed.
    SendFromPeer( { FromPeer( Question( 11, true ), IntendedForClientControl() ),
                    FromPeer( Question( 12, false ), IntendedForClientControl() ) } );
    ASSERT_TRUE( Eventually( [&] {
        return !ReportedQuestions().empty() &&
               log.Contains( "Signature required for all questions, and not found, or not valid." );
    } ) );
    StopAndJoin();

    // Without a peer to pass it on to, the answered question is reported; the unanswered one
    // carries nothing and is dropped rather than reflected.
    std::vector<QueryMessage> const reported = ReportedQuestions();
    ASSERT_EQ( 1u, reported.size() );
    ExpectAnsweredHere( reported[0], 11 );
    EXPECT_TRUE( log.Contains( "Dropping Empty Message because it would reflect" ) );
    // The texts behind the reported hashes took the same road to the server.
    std::set<std::string> texts;
    for ( StringHashMessage const& text :
          server.Messages<StringHashMessage>( IntendedForHypothesisReporting() ) ) {
        texts.insert( text.text );
    }
    EXPECT_EQ( 1u, texts.count( "hello" ) );
}

TEST_F( ClientRunQuestionTest, TheRegistrationBeforeTheRunBringsQuestionsAndSensorsToTheRun ) {
    SensorEvaluationData farewell( "Farewell", "echo bye", false, false, false, false,
                                   TimeDifference( 600 ), 7, 1, 0, 0, 0 );
    farewell.SetContentHash();
    // Nothing lies between the sensor and its neighbours: the others stay.
    AddSensorMessageSigned const definition(
        farewell.name, farewell.query, 600, farewell.type, farewell.result_type, false, false,
        false, 0, farewell.content_hash, farewell.what_hash, farewell.what_hash,
        farewell.what_hash );
    onRequest = [&]( Bytes const&, ReportServerDouble::Reply const& reply ) {
        reply( RegistrationDouble::SignedPair( s_key->Signer(), AddSensorMessageClear( 2 ),
                                               definition ) );
        reply( RegistrationDouble::Plain( Question( 21, true ) ) );
        reply( RegistrationDouble::End( 1, Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 40000 ),
                                        service.GetClock().Now() ) );
    };
    connections.emplace( network, service.GetClock(), service.GetThreadModel(), processStop );
    registrationValues.emplace();
    registration.emplace( service.GetClock(), service.GetThreadModel(), config, *connections,
                          *registrationValues, *topology, verifier, processStop );
    registration->DownloadNetConfig( false, false, 0, 0, 0, 0, SensorHashSet() );
    ASSERT_EQ( 1u, registration->ReceivedQuestions().size() );
    ASSERT_EQ( 1u, registration->ReceivedSensors().size() );
    handlers = &*registration;
    // The question is queued before the loop runs.
    FileGreeting();

    StartAndWaitForTheLoop();
    ASSERT_TRUE( Eventually( [&] { return !ReportedQuestions().empty(); } ) );
    StopAndJoin();

    std::vector<QueryMessage> const reported = ReportedQuestions();
    ASSERT_EQ( 1u, reported.size() );
    ExpectAnsweredHere( reported[0], 21 );
    EXPECT_NE( 0u, reported[0].serial ) << "the server sends 0; the node draws one";
    EXPECT_TRUE( log.Contains( "Schedule Query Message QID 21" ) );
    // The reply's sensor joined the group's set beside the one it had.
    auto const sensors = evaluation.GetCopyOfAllSensors();
    EXPECT_EQ( 1u, sensors.count( farewell.what_hash ) );
    EXPECT_EQ( 1u, sensors.count( greetingHash ) );
}

TEST_F( ClientRunQuestionTest, ARegistrationInTheRunQueuesTheRepliesStringRetriesEvenWhenBlocked ) {
    StringRetryMessage retry;
    retry.ttl = 3;
    retry.first = { { EventID{ 1, 2 }, 3 } };
    onRequest = [&]( Bytes const&, ReportServerDouble::Reply const& reply ) {
        reply( RegistrationDouble::Plain( retry ) );
        reply( RegistrationDouble::End( 1, Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 40000 ),
                                        service.GetClock().Now() ) );
    };
    connections.emplace( network, service.GetClock(), service.GetThreadModel(), processStop );
    registrationValues.emplace();
    registration.emplace( service.GetClock(), service.GetThreadModel(), config, *connections,
                          *registrationValues, *topology, verifier, processStop );
    handlers = &*registration;
    // Nothing has gone out for an hour: sending is blocked, and peers' control messages would
    // be refused. The server's are queued all the same.
    AbsoluteTime const now = service.GetClock().Now();
    config.SetLastSendAttemptTime( now );
    config.SetLastSendSuccessTime( now - TimeDifference( 3600 ) );
    config.ForceRegistration();

    StartAndWaitForTheLoop();
    ASSERT_TRUE( Eventually( [&] { return log.Contains( "Process Control Message" ); } ) );
    StopAndJoin();

    EXPECT_TRUE( log.Contains( "Schedule String Retry Message retry strings ttl=3" ) );
    EXPECT_TRUE( log.Contains(
        "SSRM: Sending is Blocked.. but string retry message is scheduled anyway\n" ) );
    // The refresh after the registration also reaches the local SOAP server.
    Calls const calls = factory.Record().Calls();
    EXPECT_NE( calls.end(),
               std::find( calls.begin(), calls.end(), "ClientSOAPServer::SetRejectOriginHeader" ) );
}

TEST_F( ClientRunQuestionTest, ControlMessagesAndHypothesesFromAPeerReachTheNodesProcessing ) {
    StartAndWaitForTheLoop();
    ValueThresholdMessageSigned threshold;
    threshold.controls.valueThreshold = 0.75;
    // The node has never observed the cause's sensor: it passes the message on unexamined.
    Message<Implication> unobserved;
    unobserved.hopBudget = 3;
    std::pair<unsigned, Message<Implication>> const toNoSuchNode( 99, unobserved );
    SendFromPeer( { RegistrationDouble::SignedPair( s_key->Signer(), ValueThresholdMessageClear{ 3 },
                                                    threshold ),
                    FromPeer( unobserved, IntendedForHypothesisTesting() ),
                    FromPeer( toNoSuchNode, IntendedForHypothesisTesting() ) } );
    ASSERT_TRUE( Eventually( [&] {
        return log.Contains( "Recv value threshold: " ) &&
               log.Contains( "Sending hypothesis TO PEER ONLY from node 7 " ) &&
               log.Contains(
                   "ProcessHypothesisAtNode received an invalid nodeAddress. Message DROPPED." );
    } ) );
    StopAndJoin();
    EXPECT_EQ( 0.75, ownValues.GetVolumeControls().valueThreshold );
}

}  // namespace
