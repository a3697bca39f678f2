// ServerRunLoopTest.cpp - the server's run body in process against PostgreSQL: its start, its
// network resets, its listener checks, its configuration refreshes and its stop, read from the
// server's own log files; the reset interval and the grid of an immediate reset as tables.

#include "Server/Core/ServerRunLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Config/ClientSettings.h"
#include "Config/MockAppConfig.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Messages/RingMessages.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Network/IOCPNetwork.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/StreamMessageEndpoint.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "SOAP/Server/SOAPServer.h"
#include "Server/Core/KorvelServer.h"
#include "Server/Core/MessageReflector.h"
#include "Server/Core/ServerComponentFactory.h"
#include "Server/Registration/AlwaysSendSensors.h"
#include "Server/Settings/SystemSetting.h"
#include "Server/Tests/ServerFolderSupport.h"
#include "TestSupport/Eventually.h"

namespace {

// The in-memory store behind one lock, since the test changes settings while the loop reads
// them.
class LockedAppConfig : public AppConfig {
public:
    Potential<AppConfigValue> GetValue( std::string const& key ) const override {
        std::lock_guard<std::mutex> lock( m_mutex );
        if ( key == m_unreadable ) {
            throw DetailedException( key + " unreadable" );
        }
        return m_config.GetValue( key );
    }

    // Reading the key throws from now on.
    void MakeUnreadable( std::string const& key ) {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_unreadable = key;
    }

    void Remove( std::string const& key ) override {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_config.Remove( key );
    }

    std::set<std::string> GetChildKeys( std::string const& parent ) const override {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_config.GetChildKeys( parent );
    }

    std::set<std::string> GetRootKeys() const override {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_config.GetRootKeys();
    }

    void InternalSetString( std::string const& key, std::string const& value ) override {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_config.SetString( key, value );
    }

    void InternalSetProtectedString( std::string const& key,
                                     ProtectedString const& value ) override {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_config.SetProtectedString( key, value );
    }

    void InternalSetNumeric( std::string const& key, unsigned int value ) override {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_config.SetNumeric( key, value );
    }

private:
    mutable std::mutex m_mutex;
    MockAppConfig m_config;
    std::string m_unreadable;
};

// Makes the stand-ins, and a global settings cache that holds the server settings of the test
// from the start, so that the run body's first copy of them already has them.
class SeededComponents : public ServerComponentFactory {
public:
    Owned<DatabaseBackedSettingsCache*> MakeSettingsCache(
        SQLConnectionStrings const& strings,
        ThreadModel& threadModel,
        Clock& clock,
        StopInterface& stop,
        SQLConnectConfig const& config ) override {
        Owned<DatabaseBackedSettingsCache*> cache =
            ServerComponentFactory::MakeSettingsCache( strings, threadModel, clock, stop, config );
        for ( auto const& setting : serverSettings ) {
            cache->SetSetting(
                SystemSetting::NumericSetting( setting.first, setting.second, Potential<double>() ),
                0, false );
        }
        return cache;
    }

    // Kept, so that what reaches the runner can be read back; it lives as long as the server.
    Owned<KDownloaderRunner*> MakeDownloaderRunner( std::string const& utilityPath,
                                                    ChildProcessModel& children,
                                                    ThreadModel& threadModel,
                                                    StopEvent const& stopEvent ) override {
        Owned<KDownloaderRunner*> made = ServerComponentFactory::MakeDownloaderRunner(
            utilityPath, children, threadModel, stopEvent );
        runner = made.Get();
        return made;
    }

    std::map<std::string, double> serverSettings;
    std::atomic<KDownloaderRunner*> runner{ nullptr };
};

// The lines of the server's log files, in the order written.
std::vector<std::string> ReadLogLines( std::string const& folder ) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for ( auto const& entry : std::filesystem::directory_iterator( folder + "/Logs", error ) ) {
        files.push_back( entry.path() );
    }
    std::sort( files.begin(), files.end() );
    std::vector<std::string> lines;
    for ( auto const& file : files ) {
        std::ifstream in( file );
        for ( std::string line; std::getline( in, line ); ) {
            lines.push_back( line );
        }
    }
    return lines;
}

std::size_t CountContaining( std::vector<std::string> const& lines, std::string const& text ) {
    return std::count_if( lines.begin(), lines.end(), [&text]( std::string const& line ) {
        return line.find( text ) != std::string::npos;
    } );
}

bool EndsWith( std::string const& line, std::string const& end ) {
    return line.size() >= end.size() &&
           line.compare( line.size() - end.size(), end.size(), end ) == 0;
}

// The lines from the n-th (from 0) line that contains begin up to the next that contains end.
std::vector<std::string> Block( std::vector<std::string> const& lines,
                                std::string const& begin,
                                std::string const& end,
                                std::size_t n ) {
    std::vector<std::string> block;
    std::size_t seen = 0;
    bool inside = false;
    for ( std::string const& line : lines ) {
        if ( !inside && line.find( begin ) != std::string::npos && seen++ == n ) {
            inside = true;
        }
        if ( inside ) {
            block.push_back( line );
            if ( line.find( end ) != std::string::npos ) {
                break;
            }
        }
    }
    return block;
}

// Whether every expected text ends a line of the lines, in this order.
bool EndsLinesInOrder( std::vector<std::string> const& lines,
                       std::vector<std::string> const& expected ) {
    auto at = lines.begin();
    for ( std::string const& text : expected ) {
        at = std::find_if( at, lines.end(),
                           [&text]( std::string const& line ) { return EndsWith( line, text ); } );
        if ( at == lines.end() ) {
            return false;
        }
        ++at;
    }
    return true;
}

std::string Joined( std::vector<std::string> const& lines ) {
    std::string text;
    for ( std::string const& line : lines ) {
        text += line + "\n";
    }
    return text;
}

bool Recorded( ServerComponentRecord const& record, std::string const& call ) {
    std::vector<std::string> const calls = record.Calls();
    return std::find( calls.begin(), calls.end(), call ) != calls.end();
}

// The server of a server folder with its root key pair made by openssl and settings that name a
// fresh database with the server's schema, listening on the loopback interface on ports the
// system chooses, run on a thread of its own until the test stops it.
class ServerRunLoopTest : public testing::Test {
protected:
    ServerRunLoopTest() {
        PrepareServerProcess();
        SetTestServerSettings( m_config, Folder() );
        // Above the loop's most verbose lines.
        m_config.SetNumeric( "LogVerbosityLevel", 91 );
        MakeTestServerKeys( m_folder );
    }

    ~ServerRunLoopTest() override {
        if ( m_run.joinable() ) {
            Stop();
        }
    }

    std::string Folder() const {
        std::string folder = m_folder.Path( "" );
        folder.pop_back();
        return folder;
    }

    // A run after an earlier one gets a stop event of its own.
    void Start() {
        if ( m_stop->IsStopped() ) {
            m_stop = std::make_unique<StopEvent>();
        }
        m_ended = false;
        m_run = std::thread( [this] {
            try {
                GetKorvelServer().Run( *m_stop, m_threads, m_config, m_components );
            } catch ( ... ) {
                m_failure = WhatOfCaughtException();
            }
            m_ended = true;
        } );
    }

    // Ends the run; its log files are complete afterwards.
    void Stop() {
        m_stop->RequestStop();
        m_run.join();
        EXPECT_EQ( m_failure, "" );
    }

    std::vector<std::string> Lines() const { return ReadLogLines( Folder() ); }

    // Whether the log holds at least count lines with the text within the time limit, while
    // the run goes on.
    bool WaitForLines( std::string const& text, std::size_t count = 1 ) {
        return Eventually( [&] { return m_ended || CountContaining( Lines(), text ) >= count; } ) &&
               !m_ended;
    }

    // Whether the run's API server comes to satisfy ready within the time limit, while the run
    // goes on.
    bool WaitForAPIServer( std::function<bool( SOAPServer& )> const& ready ) {
        return Eventually( [&] {
                   if ( m_ended ) {
                       return true;
                   }
                   try {
                       return ready( GetKorvelServer().GetSOAPServer() );
                   } catch ( ... ) {
                       // Not made yet.
                       return false;
                   }
               } ) &&
               !m_ended;
    }

    bool WaitForAPIServerStart() {
        return WaitForAPIServer( []( SOAPServer& soap ) { return soap.IsRunning(); } );
    }

    CryptoTestFolder m_folder;
    LockedAppConfig m_config;
    Posix::ThreadModel m_threads;
    std::unique_ptr<StopEvent> m_stop = std::make_unique<StopEvent>();
    SeededComponents m_components;
    std::thread m_run;
    std::atomic<bool> m_ended{ false };
    // Written by the run's thread before it ends.
    std::string m_failure;
};

// An agent's request for reflection, as the agents' acceptor builds it.
Bytes ReflectionDatagram() {
    ClientAddress const announced( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ),
                                   SocketAddress() );
    Bytes buffer( 512 );
    SplitRange<std::uint8_t*> out( AllAsArray( buffer ) );
    out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(),
                                                   IntendedForHypothesisReporting() ),
                               announced, ClientAddress::LoopBack() );
    out = FieldOperator<HypothesisProtocol_1, AddNetConfigMessage>::Write(
        out, HypothesisProtocol_1(), AddNetConfigMessage( 1, announced, 0, 0 ) );
    buffer.resize( out.Fore().size() );
    return buffer;
}

TEST_F( ServerRunLoopTest, StartsTheListeningSideAndStopsWithItsLastLinesAndTheCacheSaved ) {
    m_components.serverSettings = {
        { "export_thread_limit", 5 },          { "max_registration_age", 3 },
        { "download_stalled_interval", 45 },   { "initial_download_retry_seconds", 7 },
        { "max_download_retry_seconds", 900 }, { "max_download_processes_per_batch", 3 },
        { "max_client_download_seconds", 30 }, { "download_process_timeout_seconds", 500 } };
    m_config.SetNumeric( "AlwaysSendSensors", 7 );
    Start();
    ASSERT_TRUE( WaitForAPIServer( []( SOAPServer& soap ) {
        return soap.GetSystemStatusCache().GetMaxRegistrationAgeSeconds() == 180;
    } ) );
    KorvelServer& server = GetKorvelServer();
    // The download settings reach the chunk handler; the client download interval is raised to
    // its floor of a minute.
    RequestFileChunksHandler& chunks = server.GetRequestFileChunksHandler();
    EXPECT_TRUE( Eventually( [&] { return chunks.GetInitialRetrySeconds() == 7; } ) );
    EXPECT_EQ( chunks.GetMaxRetrySeconds(), 900u );
    EXPECT_EQ( chunks.GetMaxDownloadProcessesPerBatch(), 3u );
    EXPECT_EQ( chunks.GetDownloadStalledInterval().Seconds(), 45.0 );
    EXPECT_EQ( chunks.GetMaxClientDownloadInterval().Seconds(), 60.0 );
    ASSERT_NE( m_components.runner.load(), nullptr );
    EXPECT_EQ( m_components.runner.load()->ProcessTimeout().Seconds(), 500.0 );

    // The reflector takes the agents' requests for reflection.
    Bytes const request = ReflectionDatagram();
    EmptyMessageEndpoint endpoint;
    try {
        server.GetDemultiplexer().Receive( AllAsArray( request ), endpoint, nullptr );
        ADD_FAILURE() << "not taken for reflection";
    } catch ( ReflectionMessageShortCircuit const& taken ) {
        EXPECT_NE( dynamic_cast<MessageReflector*>( &taken.Handler() ), nullptr );
    }
    // The peer protocol listens.
    auto& pump = dynamic_cast<Linux::ConnectionAcceptingPump&>( server.GetPump() );
    int const agent =
        LinuxEngineTest::ConnectClient( LinuxEngineTest::PortOf( pump.GetListeningAddress() ) );
    EXPECT_GE( agent, 0 );
    ::close( agent );
    // The start's settings and the first refresh's.
    EXPECT_EQ( ServerStandIns::GetExportThreadLimit(), 5u );
    EXPECT_EQ( server.GetSOAPServer().GetSystemStatusCache().GetMaxRegistrationAgeSeconds(), 180 );
    EXPECT_EQ( GetAlwaysSendSensorsFlag(), 7u );
    Stop();

    std::vector<std::string> const lines = Lines();
    EXPECT_TRUE( EndsLinesInOrder(
        lines, { "Korvel Server initialized.", "Server Starting.", "Starting pumps.",
                 "End save result cache to " + Folder() + "/ResultCache3.txt",
                 "PeriodicJobs destructed.  Exiting server function." } ) )
        << Joined( lines );
    EXPECT_EQ( CountContaining( lines, "Korvel server stop requested." ), 0u );
    EXPECT_TRUE( std::filesystem::exists( Folder() + "/ResultCache3.txt" ) );
    // The run body stops the API server, and the shutdown list once more.
    EXPECT_TRUE( EndsLinesInOrder(
        lines, { "SOAPServer started.", "SOAPServer stoppped.", "SOAPServer stoppped." } ) )
        << Joined( lines );
    EXPECT_TRUE( Recorded( m_components.Record(), "Shutdown SOAPServer" ) );
}

TEST_F( ServerRunLoopTest, ANetworkResetStopsWhatItsSettingsSay ) {
    struct {
        char const* name;
        unsigned frequency;
        unsigned pause;
    } const cases[] = {
        { "API server left alone, networks stopped", 0, 0 },
        { "every reset", 1, 1 },
        // The first reset skips it, the second stops it.
        { "every second reset", 2, 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        std::string const folder = Folder();
        std::filesystem::remove_all( folder + "/Logs" );
        m_components.serverSettings = { { "network_reset_interval", 1 },
                                        { "soap_reset_frequency", c.frequency },
                                        { "network_reset_pause_flag", c.pause } };
        Start();
        ASSERT_TRUE( WaitForLines( "End network reset.", 2 ) ) << Joined( Lines() );
        KorvelServer& server = GetKorvelServer();
        std::string const network =
            std::to_string( dynamic_cast<IOCPNetwork&>( server.GetNetwork() ).GetSeed() );
        std::string const soapNetwork =
            std::to_string( server.GetSOAPServer().GetNetwork()->GetSeed() );
        Stop();

        std::vector<std::string> const lines = Lines();
        std::string const stopping =
            c.pause != 0 ? "Try pausing network " : "Try stopping network ";
        std::string const starting =
            c.pause != 0 ? "Try resuming the network " : "Try starting the network ";
        std::string const done =
            c.pause != 0 ? "Done resuming the network " : "Done starting the network ";
        for ( unsigned reset = 1; reset <= 2; ++reset ) {
            SCOPED_TRACE( reset );
            std::vector<std::string> const block =
                Block( lines, "Begin network reset.", "End network reset.", reset - 1 );
            bool const stopsSOAP = c.frequency != 0 && reset % c.frequency == 0;
            // The API server's lines of one half of the reset: action "stopping" or "starting".
            auto const soapLines = [&]( std::string const& action,
                                        std::vector<std::string> const& done ) {
                if ( c.frequency == 0 ) {
                    return std::vector<std::string>{ "Always skip " + action +
                                                     " the SOAP server, it should always be "
                                                     "running." };
                }
                if ( !stopsSOAP ) {
                    return std::vector<std::string>{
                        "Skip " + action +
                        " the SOAP server this time, it should still be running. "
                        "(resetCounter=" +
                        std::to_string( reset ) };
                }
                return done;
            };
            std::vector<std::string> expected = { "Begin network reset." };
            for ( std::string const& line : soapLines(
                      "stopping", { "Try stopping SOAP server.", "SOAP server stopped." } ) ) {
                expected.push_back( line );
            }
            expected.insert( expected.end(), { "Try stopping CA Pump.", "CA Pump stopped.",
                                               "Try stopping acceptor.", "Acceptor stopped.",
                                               "Try stopping reflection.", "Reflection stopped.",
                                               stopping + network, "Network stopped." } );
            if ( stopsSOAP ) {
                expected.insert( expected.end(), { stopping + soapNetwork, "Network stopped." } );
            }
            expected.insert( expected.end(), { "Try resetting reflection.", "Reset reflection.",
                                               "Try resetting the acceptor.", "Reset the acceptor.",
                                               starting + network, done + network } );
            if ( stopsSOAP ) {
                expected.insert( expected.end(), { starting + soapNetwork, done + soapNetwork } );
            }
            for ( std::string const& line :
                  soapLines( "starting",
                             { "Try starting the SOAP server.", "Started the SOAP server." } ) ) {
                expected.push_back( line );
            }
            expected.insert( expected.end(), { "Try starting the CA Pump.", "Started the CA Pump.",
                                               "End network reset." } );
            EXPECT_TRUE( EndsLinesInOrder( block, expected ) ) << Joined( block );
            EXPECT_EQ( CountContaining( block, "SOAP server" ),
                       stopsSOAP ? 4u : 2u );  // No more than the expected ones.
            if ( !stopsSOAP ) {
                EXPECT_EQ( CountContaining( block, "network " + soapNetwork ), 0u );
            }
        }
    }
}

TEST_F( ServerRunLoopTest, APIServerErrorsRestartItOnTheEleventhAndTheCountStartsAgain ) {
    Start();
    ASSERT_TRUE( WaitForAPIServerStart() );
    // Raised on every turn from now on.
    GetKorvelServer().GetSOAPServer().RaiseErrorFlagForTesting( true );
    ASSERT_TRUE( WaitForLines( "SOAPServer has encountered 1 error(s)", 2 ) );
    Stop();

    std::vector<std::string> expected;
    for ( unsigned count = 1; count <= 11; ++count ) {
        expected.push_back( "SOAPServer has encountered " + std::to_string( count ) +
                            " error(s) since it was last restarted." );
    }
    expected.insert( expected.end(),
                     { "Calling restart SOAP server.", " milliseconds.",
                       "SOAPServer has encountered 1 error(s) since it was last restarted." } );
    std::vector<std::string> const lines = Lines();
    EXPECT_TRUE( EndsLinesInOrder( lines, expected ) ) << Joined( lines );
    EXPECT_EQ( CountContaining( Block( lines, "error(s)", "Calling restart SOAP server.", 0 ),
                                "Restarting SOAP server took " ),
               0u );
    // The restart stops the API server and starts it again.
    EXPECT_TRUE( EndsLinesInOrder( lines, { "Calling restart SOAP server.", "SOAPServer stopping.",
                                            "SOAPServer started.", " milliseconds." } ) )
        << Joined( lines );
}

TEST_F( ServerRunLoopTest, RunNetworkResetNowMakesAResetAtOnceAndIsWrittenBack ) {
    // The default interval of a day: only the request makes a reset.
    m_components.serverSettings = { { "refresh_config_interval", 1 } };
    Start();
    ASSERT_TRUE( WaitForAPIServerStart() );
    m_config.SetNumeric( "RunNetworkResetNow", 1 );
    ASSERT_TRUE( WaitForLines( "End network reset." ) ) << Joined( Lines() );
    EXPECT_EQ( m_config.GetNumericOr( "RunNetworkResetNow", 9 ), 0u );
    Stop();
    std::vector<std::string> const lines = Lines();
    EXPECT_EQ( CountContaining( lines, "Begin network reset." ), 1u );
    auto const adjusted = std::find_if( lines.begin(), lines.end(), []( std::string const& line ) {
        return line.find( "AdjustLastTime: last:" ) != std::string::npos;
    } );
    ASSERT_NE( adjusted, lines.end() ) << Joined( lines );
    // The grid of the default 05:00 UTC and a day.
    EXPECT_NE( adjusted->find( " first:2013-01-01 05:00:00 +0000 steps:" ), std::string::npos )
        << *adjusted;
    EXPECT_NE( adjusted->find( " interval:86400 result:" ), std::string::npos ) << *adjusted;
    EXPECT_NE( adjusted->find( " 05:00:00 +0000" ), std::string::npos ) << *adjusted;
}

// A settings or database error in a refresh is logged and the next refresh comes all the same;
// the server role goes on until its stop.
TEST_F( ServerRunLoopTest, ARefreshThatFailsIsLoggedAndTheLoopGoesOn ) {
    m_components.serverSettings = { { "refresh_config_interval", 1 } };
    // Read by every refresh, in the middle of it.
    m_config.MakeUnreadable( "RunNetworkResetNow" );
    Start();
    ASSERT_TRUE(
        WaitForLines( "Configuration refresh: network reset request failed: "
                      "RunNetworkResetNow unreadable",
                      2 ) )
        << Joined( Lines() );
    Stop();
    std::vector<std::string> const lines = Lines();
    EXPECT_EQ( CountContaining( lines, "Korvel server exited early" ), 0u );
    EXPECT_EQ( CountContaining( lines, "PeriodicJobs destructed.  Exiting server function." ), 1u );
}

TEST_F( ServerRunLoopTest, AListeningAddressThatCannotBeBoundEndsTheRunNormally ) {
    int const holder = ::socket( AF_INET, SOCK_STREAM, 0 );
    ASSERT_GE( holder, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t length = sizeof address;
    ASSERT_EQ( ::bind( holder, reinterpret_cast<sockaddr*>( &address ), sizeof address ), 0 );
    ASSERT_EQ( ::listen( holder, 1 ), 0 );
    ASSERT_EQ( ::getsockname( holder, reinterpret_cast<sockaddr*>( &address ), &length ), 0 );
    m_config.SetNumeric( "ServerPort", ntohs( address.sin_port ) );

    GetKorvelServer().Run( *m_stop, m_threads, m_config, m_components );
    ::close( holder );
    std::vector<std::string> const lines = Lines();
    auto const bind = std::find_if( lines.begin(), lines.end(), []( std::string const& line ) {
        return line.find( "Failed to bind listening socket, " ) != std::string::npos;
    } );
    ASSERT_NE( bind, lines.end() ) << Joined( lines );
    EXPECT_TRUE( EndsWith( *bind, " -- possibly the ServerName setting is incorrect." ) ) << *bind;
    EXPECT_EQ( CountContaining( lines, "Korvel server exited early" ), 0u );
    EXPECT_EQ( CountContaining( lines, "PeriodicJobs destructed." ), 0u );
    EXPECT_EQ( CountContaining( lines, "SOAPServer starting." ), 0u );
    std::vector<std::string> const calls = m_components.Record().Calls();
    EXPECT_TRUE( EndsLinesInOrder( calls, { "Shutdown SOAPServer", "Shutdown SOAP Network",
                                            "Shutdown Network", "Shutdown Settings" } ) );
}

TEST( NetworkResetIntervalTest, ZeroAndAbsenceMeanADay ) {
    struct {
        char const* name;
        bool stored;
        unsigned value;
        double seconds;
        unsigned half;
        unsigned eighth;
    } const cases[] = {
        { "absent", false, 0, 86400, 43200, 10800 },
        { "zero", true, 0, 86400, 43200, 10800 },
        // Parts are truncated.
        { "odd", true, 7, 7, 3, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        ClientSettings settings;
        if ( c.stored ) {
            settings.SetSetting( "network_reset_interval", c.value, false );
        }
        EXPECT_EQ( GetNetworkResetInterval( settings ).Seconds(), c.seconds );
        EXPECT_EQ( GetNetworkResetIntervalPart( settings, 2 ), c.half );
        EXPECT_EQ( GetNetworkResetIntervalPart( settings, 8 ), c.eighth );
    }
    // A quotient beyond 32 bits saturates.
    EXPECT_EQ( GetNetworkResetIntervalPart( ClientSettings(), 0 ), 4294967295u );
}

TEST( AdjustLastTimeTest, TheLastResetMovesToTheLatestGridPointAtOrBeforeIt ) {
    AbsoluteTime const origin = StartOfGregorianYear( 2013 );
    double const day = 86400;

    struct {
        char const* name;
        AbsoluteTime last;
        double interval;
        unsigned hour;
        unsigned minute;
        AbsoluteTime first;
        long long steps;
        AbsoluteTime result;
    } const cases[] = {
        { "between two points", origin + 100 * day + 3 * 3600, day, 5, 0, origin + 5 * 3600, 99,
          origin + 99 * day + 5 * 3600 },
        { "on a point", origin + 100 * day + 5 * 3600, day, 5, 0, origin + 5 * 3600, 100,
          origin + 100 * day + 5 * 3600 },
        // The hour is taken modulo 24 and the minute modulo 60.
        { "hour and minute wrap", origin + 10 * day, day, 29, 75, origin + 5 * 3600 + 15 * 60, 9,
          origin + 9 * day + 5 * 3600 + 15 * 60 },
        { "hourly", origin + 1000 * 3600 + 10 * 60, 3600, 0, 30, origin + 30 * 60, 999,
          origin + 999 * 3600 + 30 * 60 },
        // Before the grid's origin the steps count down, and the point is still at or before
        // the last reset.
        { "before the origin", origin - 1.5 * day, day, 0, 0, origin, -2, origin - 2 * day },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        NetworkResetGrid const grid = AdjustLastTime( c.last, c.interval, c.hour, c.minute );
        EXPECT_EQ( grid.first, c.first );
        EXPECT_EQ( grid.steps, c.steps );
        EXPECT_EQ( grid.result, c.result );
        EXPECT_LE( grid.result, c.last );
    }
}

}  // namespace
