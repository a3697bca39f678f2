// Tests of the main child's listening port, registration back-off and download-folder reset.

#include "Client/MainChildConfiguration.h"

#include <sys/stat.h>

#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config/SQLiteAppConfig.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

struct MainChildConfigurationTest : ::testing::Test {
    MainChildConfigurationTest() { fs::create_directories( root ); }

    ~MainChildConfigurationTest() override {
        boost::system::error_code ignored;
        fs::remove_all( root, ignored );
    }

    // A settings database as the server programs write it; 0 leaves a port unset.
    std::string MakeSettings( std::string const& name, unsigned serverPort, unsigned zonePort ) {
        fs::path const path = root / name;
        StopEvent stop;
        Posix::ThreadModel threads;
        SQLiteAppConfig settings( path, 5, stop, threads );
        if ( serverPort != 0 ) {
            settings.SetNumeric( "ServerPort", serverPort );
        }
        if ( zonePort != 0 ) {
            settings.SetNumeric( "ZoneServerPort", zonePort );
        }
        return path.string();
    }

    fs::path root = fs::temp_directory_path() / fs::unique_path( "mainchild-%%%%-%%%%" );
};

TEST_F( MainChildConfigurationTest, ListenPortAvoidsLocalServers ) {
    struct {
        char const* what;
        unsigned listenPort;
        unsigned server;      // 0: no local server
        bool zone;            // whether a zone server exists
        unsigned zoneServer;  // its ServerPort
        unsigned zonePort;    // its ZoneServerPort; 0 leaves it unset
        unsigned expected;
    } const cases[] = {
        { "no local servers", 17472, 0, false, 0, 0, 17472 },
        { "server on the agent's port", 17472, 17472, false, 0, 0, 17473 },
        { "server and zone server above it", 17472, 17472, true, 0, 17473, 17474 },
        { "zone server on the server's port", 17472, 17472, true, 0, 17472, 17474 },
        { "server above, zone server on the agent's port", 17472, 17473, true, 0, 17472, 17474 },
        // The zone server's own ServerPort is the default of its ZoneServerPort.
        { "zone server port from its ServerPort", 17472, 0, true, 17472, 0, 17473 },
        { "unrelated ports", 17472, 52311, true, 0, 52312, 17472 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        fs::remove_all( root );
        fs::create_directories( root );
        std::string const server = c.server != 0 ? MakeSettings( "server.db", c.server, 0 )
                                                 : ( root / "none.db" ).string();
        std::string const zone = c.zone ? MakeSettings( "zone.db", c.zoneServer, c.zonePort )
                                        : ( root / "nozone.db" ).string();
        LocalServerPorts const ports = ReadLocalServerPorts( server, zone );
        EXPECT_EQ( c.expected, AdjustListenPort( c.listenPort, ports ) );
    }
}

TEST_F( MainChildConfigurationTest, LocalSettingsAreOnlyRead ) {
    std::string const server = MakeSettings( "server.db", 17472, 0 );
    ::chmod( server.c_str(), 0444 );
    fs::path const unreadable = root / "garbage.db";
    std::ofstream( unreadable.string() ) << "not a database";
    auto const before = fs::last_write_time( server );
    LocalServerPorts const ports = ReadLocalServerPorts( server, unreadable.string() );
    EXPECT_EQ( 17472u, ports.server );
    EXPECT_EQ( 0u, ports.zoneServer );
    EXPECT_EQ( before, fs::last_write_time( server ) );
    EXPECT_EQ( "not a database", [&] {
        std::ifstream in( unreadable.string() );
        std::string text;
        std::getline( in, text );
        return text;
    }() );
}

TEST_F( MainChildConfigurationTest, BackoffGrowsToCeilingAndWaitsStayInRange ) {
    RegistrationBackoff backoff( 60 );
    unsigned const expectedBases[] = { 60, 120, 240, 480, 960, 1800, 1800 };
    Pseudorandomizer random;
    random.Reset( 7 );
    for ( unsigned expected : expectedBases ) {
        unsigned const base = backoff.StartRun( 1800 );
        EXPECT_EQ( expected, base );
        for ( int i = 0; i < 200; ++i ) {
            unsigned const wait = RegistrationBackoff::DrawWait( base, random, std::nullopt );
            EXPECT_GE( wait, base / 2 );
            EXPECT_LE( wait, base / 2 + base - 1 );
        }
    }
    for ( int i = 0; i < 50; ++i ) {
        EXPECT_LE( RegistrationBackoff::DrawWait( 1800, random, 5u ), 5u );
    }
}

TEST_F( MainChildConfigurationTest, DownloadFolderResetStaysInsideAgentFolder ) {
    fs::path const agent = root / "agent";
    fs::path const downloads = agent / "Downloads";
    fs::create_directories( downloads / "Cache" / "sub" );
    std::ofstream( ( downloads / "file" ).string() ) << "x";
    std::ofstream( ( downloads / "Cache" / "sub" / "chunk" ).string() ) << "x";

    ResetDownloadFolder( downloads.string(), agent.string() );
    EXPECT_TRUE( fs::is_directory( downloads / "Cache" ) );
    EXPECT_TRUE( fs::is_empty( downloads / "Cache" ) );
    EXPECT_FALSE( fs::exists( downloads / "file" ) );

    // A folder outside the agent's folder, directly or through a link, is never deleted.
    fs::path const outside = root / "outside";
    fs::create_directories( outside );
    std::ofstream( ( outside / "keep" ).string() ) << "x";
    fs::create_directory_symlink( outside, agent / "Linked" );
    for ( fs::path const& target :
          { outside, agent / "Linked", agent / ".." / "outside", agent, fs::path( "/" ) } ) {
        SCOPED_TRACE( target.string() );
        CapturedLog log;
        ResetDownloadFolder( target.string(), agent.string() );
        EXPECT_TRUE( fs::exists( outside / "keep" ) );
        EXPECT_TRUE( log.Contains( "not removed" ) );
    }
    EXPECT_TRUE( fs::is_directory( downloads ) );
}

}  // namespace
