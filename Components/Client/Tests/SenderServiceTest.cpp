// SenderServiceTest.cpp - reset intervals, version counters, log migration, and the respawn pause,
// in process.

#include "Client/SenderService.h"

#include <cmath>
#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Client/RespawnBackoff.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Logging/ActivityCounters.h"
#include "Runtime/StopEvent.h"

namespace fs = boost::filesystem;

namespace {

// The service object over settings held in memory.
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

    void RefreshConfiguration( StopEvent& ) override {}

    AppConfig& GetAppConfig() override { return settings; }

    int CallVexilLegacyMonitor() override { return 1; }

    std::int32_t GetMonitorMode() override { return 0; }

    std::string GetConfigFolderPath() override { return ""; }

    NetworkConfig* GetNetworkConfigPtr() override { return nullptr; }

    MockAppConfig settings;
};

class SenderServiceTest : public ::testing::Test {
protected:
    StopEvent stop;
    TestService service{ stop };
};

TEST_F( SenderServiceTest, ResetIntervalsFromSettings ) {
    struct Case {
        std::vector<std::pair<char const*, unsigned>> settings;
        double client;
        double monitor;
    };

    Case const cases[] = {
        { {}, 4 * 3600, 4 * 3600 },
        { { { "ClientResetIntervalInHours", 0 } }, 3600, 3600 },
        { { { "ClientResetIntervalInHours", 100000 } }, 87600.0 * 3600, 87600.0 * 3600 },
        { { { "ClientResetIntervalInHours", 2 }, { "MonitorResetIntervalInHours", 7 } },
          7200,
          25200 },
        { { { "DEBUG__ClientResetIntervalInMinutes", 5 } }, 300, 300 },
        { { { "DEBUG__ClientResetIntervalInMinutes", 5 },
            { "DEBUG__MonitorResetIntervalInMinutes", 0 } },
          300,
          4 * 3600 },
        { { { "DEBUG__ClientResetIntervalInMinutes", 1000000 } }, 876000.0 * 60, 876000.0 * 60 },
    };
    for ( Case const& c : cases ) {
        MockAppConfig fresh;
        service.settings = fresh;
        for ( auto const& [key, value] : c.settings ) {
            service.settings.SetNumeric( key, value );
        }
        ResetTimes const times = service.GetResetTimes();
        EXPECT_EQ( c.client, times.client.Seconds() );
        EXPECT_EQ( c.monitor, times.monitor.Seconds() );
    }
}

TEST_F( SenderServiceTest, RandomisedBetweenHalfAndOneAndAHalf ) {
    ResetTimes const plain{ 300, 300 };
    bool differed = false;
    for ( int i = 0; i < 200; ++i ) {
        ResetTimes const drawn = service.MaybeRandomize( plain );
        for ( double value : { drawn.client.Seconds(), drawn.monitor.Seconds() } ) {
            EXPECT_GE( value, 150 );
            EXPECT_LE( value, 449 );
            EXPECT_EQ( value, std::floor( value ) );
        }
        differed = differed || drawn.client.Seconds() != drawn.monitor.Seconds();
    }
    EXPECT_TRUE( differed ) << "the two intervals are drawn independently";

    ResetTimes const zero = service.MaybeRandomize( ResetTimes{ 0, -5 } );
    EXPECT_EQ( 0, zero.client.Seconds() );
    EXPECT_EQ( 0, zero.monitor.Seconds() );

    service.settings.SetBool( "ClientResetRandomizeFlag", false );
    ResetTimes const kept = service.MaybeRandomize( plain );
    EXPECT_EQ( 300, kept.client.Seconds() );
    EXPECT_EQ( 300, kept.monitor.Seconds() );
}

TEST_F( SenderServiceTest, ChildExitTimeoutIsBounded ) {
    EXPECT_EQ( 30, service.GetChildExitTimeout().Seconds() );
    service.settings.SetNumeric( "ChildProcessExitTimeoutInSeconds", 0 );
    EXPECT_EQ( 1, service.GetChildExitTimeout().Seconds() );
    service.settings.SetNumeric( "ChildProcessExitTimeoutInSeconds", 5000 );
    EXPECT_EQ( 3600, service.GetChildExitTimeout().Seconds() );
}

TEST( VersionCountersTest, FourPartsFromTheLeft ) {
    struct Case {
        char const* text;
        std::uint32_t parts[4];
    };

    Case const cases[] = {
        { "7.2.314.3211", { 7, 2, 314, 3211 } },
        { "7.2", { 7, 2, 0, 0 } },
        { "11x.4.", { 11, 4, 0, 0 } },
        { "", { 0, 0, 0, 0 } },
    };
    for ( Case const& c : cases ) {
        RecordVersionInActivityCounters( c.text );
        for ( unsigned i = 0; i < 4; ++i ) {
            EXPECT_EQ( c.parts[i], TheActivityCounters().Get( ActivityCounters::versionParts + i ) )
                << c.text << " part " << i;
        }
    }
}

class TempFolder {
public:
    TempFolder() : path( fs::temp_directory_path() / fs::unique_path( "client-%%%%-%%%%" ) ) {
        fs::create_directories( path );
    }

    ~TempFolder() {
        boost::system::error_code error;
        fs::remove_all( path, error );
    }

    void Write( fs::path const& name, std::string const& text ) const {
        fs::create_directories( ( path / name ).parent_path() );
        std::ofstream( ( path / name ).string() ) << text;
    }

    std::string Read( fs::path const& name ) const {
        std::ifstream file( ( path / name ).string() );
        return std::string( std::istreambuf_iterator<char>( file ), {} );
    }

    bool Has( fs::path const& name ) const { return fs::exists( path / name ); }

    fs::path path;
};

TEST( MigrateClientLogsTest, MovesOnlyTheAgentsOwnLogs ) {
    TempFolder folder;
    for ( char const* name :
          { "log0.txt", "log_7.txt", "snapshotlog.txt", "mylog.txt", "logbook.txt", "log.txt",
            "log1.txt.bak", "loggerconfig.ini", "log2.txt" } ) {
        folder.Write( name, std::string( "from config " ) + name );
    }
    folder.Write( "Logs/log2.txt", "already there" );
    folder.Write( "Logs/log_12.txt", "twelve" );
    folder.Write( "Logs/log_3.txt", "three, renamed" );
    folder.Write( "Logs/log3.txt", "three, kept" );
    folder.Write( "Logs/log_notes.txt", "not ours" );

    MigrateClientLogs( folder.path.string(), ( folder.path / "Logs" ).string() );

    // Moved, and log_7.txt renamed after its move.
    EXPECT_EQ( "from config log0.txt", folder.Read( "Logs/log0.txt" ) );
    EXPECT_EQ( "from config log_7.txt", folder.Read( "Logs/log7.txt" ) );
    EXPECT_EQ( "from config snapshotlog.txt", folder.Read( "Logs/snapshotlog.txt" ) );
    // A name taken in the target: the source is deleted, the target kept.
    EXPECT_FALSE( folder.Has( "log2.txt" ) );
    EXPECT_EQ( "already there", folder.Read( "Logs/log2.txt" ) );
    EXPECT_EQ( "twelve", folder.Read( "Logs/log12.txt" ) );
    EXPECT_FALSE( folder.Has( "Logs/log_12.txt" ) );
    EXPECT_EQ( "three, kept", folder.Read( "Logs/log3.txt" ) );
    EXPECT_FALSE( folder.Has( "Logs/log_3.txt" ) );
    // Files that merely start with "log" stay where they are.
    for ( char const* name :
          { "mylog.txt", "logbook.txt", "log.txt", "log1.txt.bak", "loggerconfig.ini" } ) {
        EXPECT_EQ( std::string( "from config " ) + name, folder.Read( name ) ) << name;
    }
    EXPECT_EQ( "not ours", folder.Read( "Logs/log_notes.txt" ) );

    // A source that is not a folder: nothing happens.
    MigrateClientLogs( ( folder.path / "missing" ).string(),
                       ( folder.path / "missing/Logs" ).string() );
    EXPECT_FALSE( folder.Has( "missing" ) );
}

TEST( RespawnBackoffTest, DoublesToAMinuteAndStartsOverAfterALongRun ) {
    RespawnBackoff backoff;
    std::vector<double> pauses;
    for ( int i = 0; i < 8; ++i ) {
        pauses.push_back( backoff.After( 2, 0 ).Seconds() );
    }
    EXPECT_EQ( ( std::vector<double>{ 1, 2, 4, 8, 16, 32, 60, 60 } ), pauses );
    EXPECT_EQ( 0, backoff.After( 601, 0 ).Seconds() );
    EXPECT_EQ( 1, backoff.After( 600, 0 ).Seconds() );
    EXPECT_EQ( 2, backoff.After( 1, 1 ).Seconds() );
    backoff.Reset();
    EXPECT_EQ( 1, backoff.After( 1, 1 ).Seconds() );
}

}  // namespace
