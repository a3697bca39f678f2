// ServerNetworkStepsTest.cpp - the server's start-up steps for sockets and threads: affinity
// ranges, the engine flag, both networks started and stopped on the loopback address, the
// acceptors, and the listening addresses with their log lines and resolve failures.

#include "Server/Core/ServerNetworkSteps.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Network/ConnectionFactory.h"
#include "Network/IOCPStreamPump.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "Server/Core/KorvelServerInitFailed.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

struct AffinityCall {
    unsigned word;
    KorvelThreadType kind;
    double begin;
    double end;
};

std::vector<AffinityCall> AffinityCalls( MockAppConfig const& config, Pseudorandomizer& random ) {
    std::vector<AffinityCall> calls;
    InitServerThreadAffinity( config, random,
                              [&calls]( unsigned word, KorvelThreadType kind, double b, double e ) {
                                  calls.push_back( { word, kind, b, e } );
                              } );
    return calls;
}

Pseudorandomizer Seeded( unsigned seed ) {
    Pseudorandomizer random;
    random.Reset( seed );
    return random;
}

// The log texts at level 80 and below that start with the prefix.
std::vector<std::string> LinesStarting( CapturedLog const& log, std::string const& prefix ) {
    std::vector<std::string> lines;
    for ( CapturedStatement const& s : log.Statements() ) {
        if ( s.text.rfind( prefix, 0 ) == 0 ) {
            lines.push_back( s.text );
        }
    }
    return lines;
}

// The text of the IPv6 any address: its sixteen bytes.
std::string const UNSPECIFIED_IP6 = "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0";

}  // namespace

TEST( ServerNetworkStepsTest, AffinityRangesFollowTheNormalRangeAndNeedTheFlag ) {
    struct Range {
        KorvelThreadType kind;
        double begin;
        double end;
    };

    struct {
        char const* trace;
        std::vector<std::pair<char const*, unsigned>> stored;
        std::vector<Range> expected;
    } const cases[] = {
        // Without the flag no range is set, whatever the ranges hold.
        { "flag off", { { "NormalThreadRangeBegin", 40 }, { "SetThreadAffinityFlag", 0 } }, {} },
        { "defaults",
          { { "SetThreadAffinityFlag", 1 } },
          { { NormalThread, 0.25, 1 },
            { DetachedThread, 0.25, 1 },
            { LogThread, 0.25, 1 },
            { ScriptThread, 0.25, 1 },
            { IOCPThread, 0, 0.75 } } },
        // The detached, log and script kinds follow the normal begin; the IOCP kind does not.
        { "normal begin 40",
          { { "SetThreadAffinityFlag", 1 }, { "NormalThreadRangeBegin", 40 } },
          { { NormalThread, 0.4, 1 },
            { DetachedThread, 0.4, 1 },
            { LogThread, 0.4, 1 },
            { ScriptThread, 0.4, 1 },
            { IOCPThread, 0, 0.75 } } },
        { "own ranges, clamped to 100",
          { { "SetThreadAffinityFlag", 1 },
            { "NormalThreadRangeEnd", 80 },
            { "LogThreadRangeBegin", 10 },
            { "ScriptThreadRangeEnd", 500 },
            { "IOCPThreadRangeBegin", 50 },
            { "IOCPThreadRangeEnd", 101 } },
          { { NormalThread, 0.25, 0.8 },
            { DetachedThread, 0.25, 0.8 },
            { LogThread, 0.1, 0.8 },
            { ScriptThread, 0.25, 1 },
            { IOCPThread, 0.5, 1 } } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.trace );
        MockAppConfig config;
        for ( auto const& [key, value] : c.stored ) {
            config.SetNumeric( key, value );
        }
        Pseudorandomizer random = Seeded( 77 );
        std::vector<AffinityCall> const calls = AffinityCalls( config, random );
        ASSERT_EQ( calls.size(), c.expected.size() );
        // Each kind gets a fresh word of the server's generator.
        Pseudorandomizer words = Seeded( 77 );
        for ( std::size_t i = 0; i < calls.size(); ++i ) {
            EXPECT_EQ( calls[i].word, words.GetWord() );
            EXPECT_EQ( calls[i].kind, c.expected[i].kind ) << i;
            EXPECT_DOUBLE_EQ( calls[i].begin, c.expected[i].begin ) << i;
            EXPECT_DOUBLE_EQ( calls[i].end, c.expected[i].end ) << i;
        }
    }
}

TEST( ServerNetworkStepsTest, RecyclingOfReadOperationsFollowsItsSettingDefaultingToOn ) {
    MockAppConfig config;
    SetRecycleReadUntilClosedOpsFlag( false );
    SetServerGlobalConfigFlags( config );
    EXPECT_TRUE( GetRecycleReadUntilClosedOpsFlag() );
    config.SetBool( "RecycleReadUntilClosedOps", false );
    SetServerGlobalConfigFlags( config );
    EXPECT_FALSE( GetRecycleReadUntilClosedOpsFlag() );
    SetRecycleReadUntilClosedOpsFlag( false );
}

TEST( ServerNetworkStepsTest, BothCompletionPortsAreReadForOneMachine ) {
    MockAppConfig config;
    config.SetNumeric( "Concurrency", 1000 );
    config.SetNumeric( "NumEventsPerEPollWait", 50 );
    ServerIOCPSettings const s = ReadServerIOCPSettings( config, 4 );
    // 1000 is clamped to 250, which stands for the default.
    EXPECT_EQ( s.network.concurrency, 8u );
    EXPECT_EQ( s.network.epollWaitThreadCount, 5u );
    EXPECT_EQ( s.network.threadResetInterval, 0u );
    EXPECT_EQ( s.soapNetwork.concurrency, 16u );
    EXPECT_EQ( s.soapNetwork.maxThreadCount, 16u );
    EXPECT_EQ( s.soapNetwork.pendingSocketThreadCount, 9u );
    EXPECT_EQ( s.soapNetwork.threadResetInterval, 14400u );
    EXPECT_EQ( s.soapNetwork.eventsPerEPollWait, 50u );
}

TEST( ServerNetworkStepsTest, NetworksTakeTheirSendAndThrottleSettings ) {
    struct Expected {
        unsigned maxBytesPerSend;
        unsigned acceptFailureTimeout;
        unsigned pendingLimit;
        unsigned soapPendingLimit;
        bool throttleDisabled;
        bool soapThrottleDisabled;
    };

    struct {
        char const* trace;
        std::vector<std::pair<char const*, unsigned>> stored;
        Expected expected;
    } const cases[] = {
        { "defaults", {}, { 14000, 240, 6000001, 6000001, true, true } },
        // The pending limit defaults to one more than the allocation limit, clamped.
        { "largest allocation limit",
          { { "SendOpAllocLimit", 1000000000 }, { "MaxBytesPerSend", 100000 } },
          { 65536, 240, 1000000000, 1000000000, true, true } },
        // The API's pending limit may be 0, the client network's not.
        { "zero limits",
          { { "SocketSendOpPendingLimit", 0 },
            { "SOAPSocketSendOpPendingLimit", 0 },
            { "AcceptFailureTimeoutInSeconds", 0 },
            { "ThrottleDisabledFlag", 0 } },
          { 14000, 1, 1, 0, false, true } },
        { "API follows the client's pending limit",
          { { "SocketSendOpPendingLimit", 77 }, { "APIThrottleDisabledFlag", 0 } },
          { 14000, 240, 77, 77, true, false } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.trace );
        MockAppConfig config;
        for ( auto const& [key, value] : c.stored ) {
            config.SetNumeric( key, value );
        }
        Posix::ThreadModel threads;
        CStandardClock clock;
        StopEvent stop;
        Pseudorandomizer random = Seeded( 5 );
        ServerNetworks const n =
            InitServerNetworks( config, clock, threads, stop, random, "/nonexistent" );
        ASSERT_NE( n.connectionFactory.Get(), nullptr );
        Pseudorandomizer words = Seeded( 5 );
        EXPECT_EQ( n.network->GetSeed(), words.GetWord() );
        EXPECT_EQ( n.soapNetwork->GetSeed(), words.GetWord() );
        for ( Linux::Network* network : { n.network.Get(), n.soapNetwork.Get() } ) {
            EXPECT_EQ( network->GetMaxBytesPerSend(), c.expected.maxBytesPerSend );
            EXPECT_EQ( network->GetAcceptFailureTimeoutSeconds(), c.expected.acceptFailureTimeout );
            EXPECT_FALSE( network->IsIOCPRunning() );
        }
        EXPECT_EQ( n.network->GetSocketSendOpPendingLimit(), c.expected.pendingLimit );
        EXPECT_EQ( n.soapNetwork->GetSocketSendOpPendingLimit(), c.expected.soapPendingLimit );
        EXPECT_EQ( n.network->GetThrottleDisabledFlag(), c.expected.throttleDisabled );
        EXPECT_EQ( n.soapNetwork->GetThrottleDisabledFlag(), c.expected.soapThrottleDisabled );
    }
}

// The start-up's order from the networks to a connection accepted on the server address.
TEST( ServerNetworkStepsTest, NetworksStartAcceptOnTheServerAddressAndStop ) {
    MockAppConfig config;
    config.SetString( "ServerName", "127.0.0.1" );
    config.SetNumeric( "ServerPort", 0 );
    config.SetNumeric( "ServerSOAPPort", 0 );
    config.SetNumeric( "Concurrency", 2 );
    config.SetNumeric( "SOAPConcurrency", 2 );
    Posix::ThreadModel threads;
    CStandardClock clock;
    StopEvent stop;
    Pseudorandomizer random = Seeded( 9 );
    ServerNetworks networks = InitServerNetworks( config, clock, threads, stop, random, "/none" );

    std::vector<std::pair<std::string, Linux::Network*>> started;
    ConfigServerIOCP( config, *networks.network, *networks.soapNetwork,
                      [&started]( char const* name, Linux::Network& network ) {
                          // Each network runs by the time its shutdown name is handed over.
                          EXPECT_TRUE( network.IsIOCPRunning() );
                          started.emplace_back( name, &network );
                      } );
    ASSERT_EQ( started.size(), 2u );
    EXPECT_EQ( started[0].first, "Network" );
    EXPECT_EQ( started[0].second, networks.network.Get() );
    EXPECT_EQ( started[1].first, "SOAP Network" );
    EXPECT_EQ( started[1].second, networks.soapNetwork.Get() );

    ServerPumps pumps = CreateServerPumps( config, *networks.network, threads, clock );
    ServerListenAddresses const addresses =
        InitServerListenSockets( config, *networks.network, stop );
    std::atomic<unsigned> accepted{ 0 };
    pumps.caPump->Start(
        addresses.server,
        [&accepted]( SocketAddress const&, OwnedStreamSocket ) {
            accepted.fetch_add( 1 );
            return false;
        },
        16 );
    int const client = LinuxEngineTest::ConnectClient(
        LinuxEngineTest::PortOf( pumps.caPump->GetListeningAddress() ) );
    ASSERT_GE( client, 0 );
    EXPECT_TRUE( Eventually( [&] { return accepted.load() == 1; } ) );
    ::close( client );

    pumps.caPump->Stop();
    networks.soapNetwork->Stop( false );
    networks.network->Stop( false );
    EXPECT_FALSE( networks.network->IsIOCPRunning() );
    EXPECT_FALSE( networks.soapNetwork->IsIOCPRunning() );
}

TEST( ServerNetworkStepsTest, ListenAddressesWithTheirLogLines ) {
    struct {
        char const* trace;
        std::vector<std::pair<char const*, std::string>> texts;
        std::vector<std::pair<char const*, unsigned>> numbers;
        std::vector<std::string> lines;
        bool couldNotMakeIPv6;
    } const cases[] = {
        { "defaults",
          {},
          {},
          { "Server Address: 512:17472:0.0.0.0", "SOAP Address: 512:8081:0.0.0.0",
            "SOAP IPv6 Address: 5888:8081:" + UNSPECIFIED_IP6 },
          false },
        // 65023 is the highest server port.
        { "ports",
          {},
          { { "ServerPort", 65535 }, { "ServerSOAPPort", 65535 } },
          { "Server Address: 512:65023:0.0.0.0", "SOAP Address: 512:65535:0.0.0.0",
            "SOAP IPv6 Address: 5888:65535:" + UNSPECIFIED_IP6 },
          false },
        { "IPv6 disabled",
          {},
          { { "DisableSOAPIPv6", 1 } },
          { "Server Address: 512:17472:0.0.0.0", "SOAP Address: 512:8081:0.0.0.0",
            "SOAP IPv6 Address: Not listening on IPv6." },
          false },
        // One IPv4 address has no IPv6 form, whether written or resolved from a name.
        { "SOAP on loopback",
          { { "ServerSOAPName", "127.0.0.1" } },
          {},
          { "Server Address: 512:17472:0.0.0.0", "SOAP Address: 512:8081:127.0.0.1",
            "SOAP IPv6 Address: Not listening on IPv6." },
          true },
        { "SOAP by name",
          { { "ServerName", "127.0.0.1" }, { "ServerSOAPName", "localhost" } },
          {},
          { "Server Address: 512:17472:127.0.0.1", "SOAP Address: 512:8081:127.0.0.1",
            "SOAP IPv6 Address: Not listening on IPv6." },
          true },
        // The SOAP name follows the server name.
        { "server name only",
          { { "ServerName", "127.0.0.1" } },
          {},
          { "Server Address: 512:17472:127.0.0.1", "SOAP Address: 512:8081:127.0.0.1",
            "SOAP IPv6 Address: Not listening on IPv6." },
          true },
        // Already IPv6: no second address, and nothing to complain about.
        { "SOAP on IPv6",
          { { "ServerSOAPName", "::1" } },
          {},
          { "Server Address: 512:17472:0.0.0.0",
            "SOAP Address: 5888:8081:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1",
            "SOAP IPv6 Address: Not listening on IPv6." },
          false },
    };

    LinuxEngineTest::Engine engine;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.trace );
        MockAppConfig config;
        for ( auto const& [key, value] : c.texts ) {
            config.SetString( key, value );
        }
        for ( auto const& [key, value] : c.numbers ) {
            config.SetNumeric( key, value );
        }
        StopEvent stop;
        CapturedLog log( 81 );
        ServerListenAddresses const a = InitServerListenSockets( config, engine.network, stop );
        std::vector<std::string> expected = { "Server names resolved." };
        expected.insert( expected.end(), c.lines.begin(), c.lines.end() );
        std::vector<std::string> lines = LinesStarting( log, "S" );
        EXPECT_EQ( lines, expected );
        EXPECT_EQ( log.Contains( "Could not make IPv6 SOAP address." ), c.couldNotMakeIPv6 );
        EXPECT_EQ( "Server Address: " + a.server.ToString(), c.lines[0] );
        EXPECT_EQ( "SOAP Address: " + a.soap.ToString(), c.lines[1] );
    }
}

TEST( ServerNetworkStepsTest, AnUnresolvableNameFailsTheStartUpAfterItsWaitOrStops ) {
    LinuxEngineTest::Engine engine;
    std::string const prefix =
        "Unable to resolve server host name: ResolveHostFailed:  Unable to "
        "resolve host name no-such-host.invalid";
    std::string const suffix =
        ".  Either host name is invalid or DNS is not working, will try again in 1 minute.";
    MockAppConfig config;
    config.SetString( "ServerName", "no-such-host.invalid" );
    config.SetString( "ServerSOAPName", "127.0.0.1" );

    // The wait runs out with the stop event clear: the start-up fails with the resolver's text.
    {
        StopEvent stop;
        CapturedLog log( 1 );
        try {
            InitServerListenSockets( config, engine.network, stop, TimeDifference( 0.0 ) );
            ADD_FAILURE() << "resolved";
        } catch ( KorvelServerInitFailed const& e ) {
            EXPECT_EQ( std::string( e.what() )
                           .rfind( "KorvelServerInitFailed: Starting the Korvel "
                                   "server failed. ResolveHostFailed:  Unable "
                                   "to resolve host name no-such-host.invalid",
                                   0 ),
                       0u )
                << e.what();
        }
        std::vector<std::string> const lines = LinesStarting( log, "Unable" );
        ASSERT_EQ( lines.size(), 1u );
        EXPECT_EQ( lines[0].rfind( prefix, 0 ), 0u ) << lines[0];
        EXPECT_EQ( lines[0].substr( lines[0].size() - suffix.size() ), suffix );
    }

    // The minute's wait ends when the server is stopped meanwhile.
    {
        StopEvent stop;
        CapturedLog log( 1 );
        std::thread stopper( [&] {
            Eventually( [&] { return log.Contains( "Unable to resolve server host name" ); } );
            stop.RequestStop();
        } );
        EXPECT_THROW( InitServerListenSockets( config, engine.network, stop ), StopException );
        stopper.join();
    }

    // The SOAP name fails the same way under its own text.
    config.SetString( "ServerName", "127.0.0.1" );
    config.SetString( "ServerSOAPName", "no-such-host.invalid" );
    {
        StopEvent stop;
        CapturedLog log( 1 );
        EXPECT_THROW(
            InitServerListenSockets( config, engine.network, stop, TimeDifference( 0.0 ) ),
            KorvelServerInitFailed );
        EXPECT_TRUE(
            log.Contains( "Unable to resolve SOAP server host name: ResolveHostFailed:" ) );
    }

    // A stop requested before the step ends it after the first resolution.
    {
        StopEvent stop;
        stop.RequestStop();
        CapturedLog log;
        EXPECT_THROW( InitServerListenSockets( config, engine.network, stop ), StopException );
        EXPECT_FALSE( log.Contains( "Server names resolved." ) );
    }
}
