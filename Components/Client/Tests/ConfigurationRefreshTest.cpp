// Tests of the running client's periodic refresh: its two intervals, the epoch reset and the
// registration-failure check.

#include "Client/ConfigurationRefresh.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config/ClientSettings.h"
#include "Config/MockAppConfig.h"
#include "Foundation/LogStream.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

namespace {

struct RecordingRefreshServices : ConfigurationRefreshServices {
    void UpdateProtocolNetworkConfig() override { calls += "protocol "; }

    void SetServerNameScriptAndRegistrationCount() override { calls += "status "; }

    void ApplyClientSettings() override { calls += "apply "; }

    void CheckDNS( StopInterface& ) override { calls += "dns "; }

    void SaveClientState() override { calls += "save "; }

    void SaveEventValues() override { calls += "events "; }

    void SavePeerInfo() override { calls += "peers "; }

    std::string calls;
};

struct ConfigurationRefreshTest : ::testing::Test {
    ~ConfigurationRefreshTest() override {
        boost::system::error_code ignored;
        fs::remove_all( folder, ignored );
    }

    // One refresh at the given number of seconds after the run's start; the services called.
    std::string RefreshAt( double seconds ) {
        clock.SleepFor( MonotonicTime( seconds ) - clock.NowMonotonic() );
        services.calls.clear();
        refresh.Refresh( settings, &config, clock, runStop, services );
        return services.calls;
    }

    fs::path folder = fs::temp_directory_path() / fs::unique_path( "refresh-%%%%-%%%%" );
    CapturedLog log;
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ), MonotonicTime( 0 ) };
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, folder.string(),
                          Posix::MakeIP4SocketAddress( 10, 1, 1, 1, 52311 ) };
    MockAppConfig settings;
    StopEvent runStop;
    RecordingRefreshServices services;
    ConfigurationRefresh refresh;
};

TEST_F( ConfigurationRefreshTest, AppliesAndSavesAtTheirIntervals ) {
    settings.SetNumeric( "LogVerbosityLevel", 100 );
    refresh.Restart( clock.NowMonotonic() );
    char const* const every = "protocol status events peers ";
    EXPECT_EQ( std::string( every ), RefreshAt( 60 ) ) << "not more than the interval yet";
    EXPECT_EQ( "protocol status apply events peers ", RefreshAt( 60.5 ) );
    EXPECT_EQ( std::string( every ), RefreshAt( 120 ) ) << "counted from the last application";
    EXPECT_EQ( "protocol status apply save events peers ", RefreshAt( 301 ) );
    EXPECT_TRUE( log.Contains( "Save Client State.\n" ) );
    EXPECT_EQ( std::string( every ), RefreshAt( 360 ) );

    // A server default shortens the intervals; a local 0 is raised to 1 s.
    ClientSettings server;
    server.SetSetting( "SaveClientStateIntervalInSeconds", 10u, false );
    config.SetServerSettings( server );
    settings.SetNumeric( "SetSettingsIntervalInSeconds", 0 );
    EXPECT_EQ( "protocol status apply save events peers ", RefreshAt( 362 ) );
    EXPECT_EQ( "protocol status apply events peers ", RefreshAt( 363.5 ) );
    EXPECT_FALSE( runStop.IsStopped() );
}

TEST_F( ConfigurationRefreshTest, AChangedDatabaseEpochRequestsAResetAndEndsTheCall ) {
    settings.SetString( "DatabaseEpoch", "E1" );
    ClientSettings server;
    server.SetSetting( "DatabaseEpoch", "E1", false );
    config.SetServerSettings( server );
    refresh.Restart( clock.NowMonotonic() );
    EXPECT_EQ( "protocol status events peers ", RefreshAt( 1 ) ) << "a default is not a change";
    EXPECT_FALSE( runStop.IsStopped() );

    server.SetSetting( "DatabaseEpoch", "E2", true );
    config.SetServerSettings( server );
    EXPECT_EQ( "protocol status ", RefreshAt( 400 ) );
    EXPECT_TRUE( runStop.IsStopped() );
    EXPECT_TRUE( log.Contains( "Database Epoch Changed: Requesting reset.\n" ) );
    EXPECT_EQ( "E1", settings.GetStringOr( "DatabaseEpoch", "" ) ) << "left for the next run";
}

TEST_F( ConfigurationRefreshTest, LogThresholdDNSCheckAndNoNetworkConfiguration ) {
    refresh.Restart( clock.NowMonotonic() );
    // Above the bound; the threshold of 1000 also lets the level-40 line through.
    settings.SetNumeric( "LogVerbosityLevel", 5000 );
    config.SetRegistrationFailureFlag( true );
    EXPECT_EQ( "protocol status dns events peers ", RefreshAt( 1 ) );
    EXPECT_TRUE( log.Contains( "Check DNS.\n" ) );
    EXPECT_EQ( 1000u, GetDynamicLogThreshold() );

    settings.SetNumeric( "LogVerbosityLevel", 7 );
    services.calls.clear();
    refresh.Refresh( settings, nullptr, clock, runStop, services );
    EXPECT_EQ( "", services.calls );
    EXPECT_EQ( 7u, GetDynamicLogThreshold() );
}

}  // namespace
