// Tests of the reset on a changed server database epoch.

#include "Client/DatabaseEpoch.h"

#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config/ClientSettings.h"
#include "Config/MockAppConfig.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkTunables.h"

namespace fs = boost::filesystem;

namespace {

struct FakeEpochServices : EpochResetServices {
    void NewComputerId() override { ++newIds; }

    void ResetStringEpoch() override { ++stringResets; }

    void LoadNodeState() override { ++loads; }

    int newIds = 0, stringResets = 0, loads = 0;
};

struct DatabaseEpochTest : ::testing::Test {
    DatabaseEpochTest() {
        fs::create_directories( downloads / "Cache" );
        std::ofstream( nodeState.string() ) << "state";
        std::ofstream( ( downloads / "old" ).string() ) << "x";
        std::ofstream( ( downloads / "Cache" / "chunk" ).string() ) << "x";
        settings.SetString( "DatabaseEpoch", "epoch-1" );
    }

    ~DatabaseEpochTest() override {
        boost::system::error_code ignored;
        fs::remove_all( agent, ignored );
    }

    void ServerSends( std::string const& epoch, bool isOverride ) {
        ClientSettings pushed;
        pushed.SetSetting( "DatabaseEpoch", epoch, isOverride );
        config.SetServerSettings( pushed );
    }

    bool Apply() {
        return ApplyDatabaseEpoch( settings, config, nodeState.string(), downloads.string(),
                                   agent.string(), services );
    }

    fs::path agent = fs::temp_directory_path() / fs::unique_path( "epoch-%%%%-%%%%" );
    fs::path downloads = agent / "Downloads";
    fs::path nodeState = agent / "NodeState9.txt";
    MockAppConfig settings;
    NetworkTunables config;
    FakeEpochServices services;
};

TEST_F( DatabaseEpochTest, SameEpochLoadsTheNodeState ) {
    // A default is not an override: the epoch counts only when the server overrides it.
    ServerSends( "epoch-2", false );
    EXPECT_FALSE( Apply() );
    EXPECT_EQ( 1, services.loads );
    EXPECT_TRUE( fs::exists( nodeState ) );
    EXPECT_TRUE( fs::exists( downloads / "old" ) );
    StopEvent stop;
    EXPECT_FALSE( RequestResetOnEpochChange( settings, config, stop ) );
    EXPECT_FALSE( stop.IsStopped() );
}

TEST_F( DatabaseEpochTest, ChangedEpochStartsAfresh ) {
    ServerSends( "epoch-2", true );
    {
        StopEvent stop;
        CapturedLog log;
        EXPECT_TRUE( RequestResetOnEpochChange( settings, config, stop ) );
        EXPECT_TRUE( stop.IsStopped() );
        EXPECT_TRUE( log.Contains( "Database Epoch Changed: Requesting reset." ) );
        EXPECT_EQ( "epoch-1", settings.GetStringOr( "DatabaseEpoch", "" ) );
    }
    CapturedLog log;
    EXPECT_TRUE( Apply() );
    EXPECT_TRUE( log.Contains(
        "Database Epoch Changed: String and Node files not loaded. All strings will be "
        "reported." ) );
    EXPECT_EQ( "epoch-2", settings.GetStringOr( "DatabaseEpoch", "" ) );
    EXPECT_EQ( 0, services.loads );
    EXPECT_EQ( 1, services.newIds );
    EXPECT_EQ( 1, services.stringResets );
    EXPECT_FALSE( fs::exists( nodeState ) );
    EXPECT_FALSE( fs::exists( downloads / "old" ) );
    EXPECT_TRUE( fs::is_directory( downloads / "Cache" ) );
    EXPECT_TRUE( fs::is_empty( downloads / "Cache" ) );
    // Stored now, so the next configuration loads normally.
    EXPECT_FALSE( Apply() );
    EXPECT_EQ( 1, services.loads );
}

}  // namespace
