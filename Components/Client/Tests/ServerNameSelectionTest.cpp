// ServerNameSelectionTest.cpp - server choice by failure counts, scripts and "FILE:" scripts,
// the address check and the server-name backup files.

#include "Client/ServerNameSelection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Client/Sensors/SensorEnvironment.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/StringUtilities.h"
#include "Network/HostAndPort.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

namespace {

// Gives fixed lines (or throws) and records the scripts it was asked to run.
class FakeScriptRunner : public ServerNameScriptRunner {
public:
    std::vector<std::string> Run( std::string const& script,
                                  TimeDifference timeout,
                                  StopEvent&,
                                  std::string const& folder ) override {
        scripts.push_back( script );
        timeouts.push_back( timeout.Seconds() );
        folders.push_back( folder );
        if ( fail ) {
            throw DetailedException( "script failed" );
        }
        return lines;
    }

    std::vector<std::string> lines;
    bool fail = false;
    std::vector<std::string> scripts;
    std::vector<double> timeouts;
    std::vector<std::string> folders;
};

struct TempFolder {
    fs::path path = fs::temp_directory_path() / fs::unique_path( "servername-%%%%-%%%%" );

    TempFolder() { fs::create_directories( path ); }

    ~TempFolder() {
        boost::system::error_code error;
        fs::remove_all( path, error );
    }

    std::string Str() const { return path.string(); }
};

struct ServerNameSelectionTest : ::testing::Test {
    MockAppConfig settings;
    TempFolder exeFolder;
    FakeScriptRunner runner;
    StopEvent stop;
    ServerNameFailureCounts counts;
    std::set<std::string> unresolvable;
    ServerSelectionContext context{
        "/config", exeFolder.Str(), runner, stop, counts, [this]( std::string const& name ) {
            if ( unresolvable.count( name ) != 0 ) {
                throw DetailedException( "cannot resolve " + name );
            }
        } };

    std::string Selected() { return settings.GetStringOr( "ServerName", "<none>" ); }

    void WriteExeFile( std::string const& name, std::string const& text, unsigned mode ) {
        std::string const path = exeFolder.Str() + "/" + name;
        StringToFile( text, path );
        ::chmod( path.c_str(), mode );
    }
};

}  // namespace

TEST_F( ServerNameSelectionTest, ServerNameWithTwoNamesBecomesTheListAndOneIsChosen ) {
    CapturedLog log;
    settings.SetString( "ServerName", "alpha.example, beta.example" );
    std::srand( 7 );
    SelectServerName( settings, context );
    std::string const first = Selected();
    EXPECT_TRUE( first == "alpha.example" || first == "beta.example" ) << first;
    EXPECT_EQ( settings.GetStringOr( "ServerNameList", "" ), "alpha.example, beta.example" );
    EXPECT_TRUE( log.Contains( "ServerNameSelected: " + first ) );
    EXPECT_EQ( counts[first], 0u );
    // The shuffle follows the C library's generator: the same seed gives the same choice.
    settings.SetString( "ServerName", "alpha.example, beta.example" );
    std::srand( 7 );
    SelectServerName( settings, context );
    EXPECT_EQ( Selected(), first );
    EXPECT_TRUE( runner.scripts.empty() );
}

TEST_F( ServerNameSelectionTest, FailureCountsScriptOrderAndLastGoodName ) {
    struct Case {
        std::map<std::string, unsigned> counts;
        std::vector<std::string> scriptLines;
        std::string lastGood;
        std::set<std::string> unresolvable;
        std::string expected;
        std::map<std::string, unsigned> countsAfter;
    } const cases[] = {
        // The last good name wins when every other name failed more often; it gets an entry.
        { { { "a", 2 }, { "b", 1 } },
          { "a", "b" },
          "c",
          {},
          "c",
          { { "a", 2 }, { "b", 1 }, { "c", 0 } } },
        // The first name without failures wins and the walk stops there.
        { {}, { "a", "b" }, "", {}, "a", { { "a", 0 } } },
        // Ties keep the earlier name.
        { { { "a", 1 }, { "b", 1 } }, { "b, a" }, "", {}, "b", { { "a", 1 }, { "b", 1 } } },
        // An empty script output leaves only the last good name.
        { {}, {}, "c", {}, "c", { { "c", 0 } } },
        // A blank line is an empty name, which does not resolve.
        { {}, { "" }, "", { "" }, "<unchanged>", {} },
        // A name that does not resolve is dropped; the last good name is never resolved.
        { {}, { "a", "b" }, "c", { "a", "c" }, "b", { { "b", 0 } } },
        { {}, { "a" }, "", { "a" }, "<unchanged>", {} },
    };

    for ( std::size_t i = 0; i < std::size( cases ); ++i ) {
        SCOPED_TRACE( i );
        Case const& c = cases[i];
        settings = MockAppConfig();
        settings.SetString( "ServerName", "<unchanged>" );
        settings.SetString( "ServerNameScript", "print names" );
        if ( !c.lastGood.empty() ) {
            settings.SetString( "LastGoodServerName", c.lastGood );
        }
        counts = c.counts;
        unresolvable = c.unresolvable;
        runner.lines = c.scriptLines;
        SelectServerName( settings, context );
        EXPECT_EQ( Selected(), c.expected );
        EXPECT_EQ( counts, c.countsAfter );
    }
    EXPECT_EQ( runner.folders.back(), "/config" );
    EXPECT_EQ( runner.timeouts.back(), 30 );
}

TEST_F( ServerNameSelectionTest, ScriptSettingsAndFailureLogs ) {
    CapturedLog log;
    settings.SetString( "ServerName", "listed" );
    settings.SetString( "ServerNameScript", "plain" );
    settings.SetString( "OverrideServerNameScript", "override" );
    settings.SetNumeric( "ServerNameScriptTimeoutInSeconds", 5000 );
    runner.fail = true;
    unresolvable = { "nowhere" };
    SelectServerName( settings, context );
    // The override wins, the time limit is clamped, and a script that throws keeps the list.
    EXPECT_EQ( runner.scripts, std::vector<std::string>{ "override" } );
    EXPECT_EQ( runner.timeouts.back(), 600 );
    EXPECT_TRUE( log.Contains( "Exception thrown from ServerNameScript: script failed" ) );
    EXPECT_EQ( Selected(), "listed" );

    settings.SetString( "ServerName", "nowhere" );
    settings.Remove( "OverrideServerNameScript" );
    settings.Remove( "ServerNameScript" );
    SelectServerName( settings, context );
    EXPECT_TRUE( log.Contains( "Error resolving a ServerName: cannot resolve nowhere" ) );
    EXPECT_EQ( Selected(), "nowhere" );

    ServerNameFailureCounts failures;
    SetServerSelectionFailure( failures, "x" );
    SetServerSelectionFailure( failures, "x" );
    EXPECT_EQ( failures["x"], 2u );
    ClearServerSelectionFailures( failures );
    EXPECT_TRUE( failures.empty() );
}

TEST_F( ServerNameSelectionTest, FileScriptsAreReadOnlyFromSafeFilesBesideTheExecutable ) {
    WriteExeFile( "names.sh", "echo from-file\n", 0644 );
    WriteExeFile( "open.sh", "echo open\n", 0664 );
    fs::create_symlink( exeFolder.path / "names.sh", exeFolder.path / "link.sh" );

    struct Case {
        std::string setting;
        bool runs;
        std::string logged;
    } const cases[] = {
        { "FILE:names.sh", true, "" },
        { "FILE:missing.sh", false,
          "Unable to load ServerNameScript. Exception: Failed to open file" },
        // Refused names and unsafe files run nothing at all, not the setting's own text.
        { "FILE:../names.sh", false, "ServerNameScript file name refused" },
        { "FILE:sub/names.sh", false, "ServerNameScript file name refused" },
        { "FILE:a$b", false, "ServerNameScript file name refused" },
        { "FILE:open.sh", false, "File is writable by group or others" },
        { "FILE:link.sh", false, "Failed to open file" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.setting );
        CapturedLog log;
        runner.scripts.clear();
        settings.SetString( "ServerNameScript", c.setting );
        SelectServerName( settings, context );
        if ( c.runs ) {
            EXPECT_EQ( runner.scripts, std::vector<std::string>{ "echo from-file\n" } );
        } else {
            EXPECT_TRUE( runner.scripts.empty() );
            EXPECT_TRUE( log.Contains( c.logged ) ) << log.AllText();
            EXPECT_TRUE( log.Contains( " File: " + c.setting ) ) << log.AllText();
        }
    }
}

TEST_F( ServerNameSelectionTest, ShellRunnerGivesLinesAndNothingAfterTheTimeLimit ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model( clock, threadModel );
    SensorEnvironment environment( threadModel );
    UnixServerNameScriptRunner shell( model, clock, environment );
    EXPECT_EQ( shell.Run( "pwd; printf 'a, b\\nc'", 30, stop, exeFolder.Str() ),
               ( std::vector<std::string>{ exeFolder.Str(), "a, b", "c" } ) );
    EXPECT_THROW( shell.Run( "echo", 30, stop, exeFolder.Str() + "/missing" ), DetailedException );

    settings.SetString( "ServerNameScript", "echo early; sleep 30" );
    settings.SetNumeric( "ServerNameScriptTimeoutInSeconds", 1 );
    settings.SetString( "LastGoodServerName", "last" );
    ServerSelectionContext real{ exeFolder.Str(), exeFolder.Str(), shell, stop,
                                 counts,          context.resolve };
    SelectServerName( settings, real );
    EXPECT_EQ( Selected(), "last" );
}

TEST( CheckDNSTest, RequestsResetWhenTheServerAddressChangesOrDoesNotResolve ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) };

    struct Case {
        std::string name;
        unsigned port;
        bool changed;
        std::string logged;
    } const cases[] = {
        { "localhost", 17472, false, "" },
        { "127.0.0.1", 17473, true, "" },
        { "no-such-host.invalid", 17472, true,
          "Exception thrown from GetDNS.  Diagnostic Message: ResolveHostFailed:  Unable to "
          "resolve host name no-such-host.invalid" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        CapturedLog log;
        MockAppConfig settings;
        settings.SetString( "ServerName", c.name );
        settings.SetNumeric( "ServerPort", c.port );
        StopEvent runStop;
        EXPECT_EQ( CheckDNS( settings, network, config, runStop ), c.changed );
        EXPECT_EQ( runStop.IsStopped(), c.changed );
        EXPECT_EQ( log.Contains( "Server address has changed.  Requesting Reset." ), c.changed );
        EXPECT_TRUE( log.Contains( c.logged ) ) << log.AllText();
    }
}

TEST( ServerNameBackupTest, FirstValuesAreKeptAndRestoredWhereSettingsLackThem ) {
    // Temporary file names are drawn from the cryptosystem.
    static bool const started = InitializeCryptosystemNoFIPS();
    ASSERT_TRUE( started );
    TempFolder exe;
    std::string const folder = exe.Str();
    MockAppConfig settings;
    // Nothing worth keeping: no files.
    settings.SetString( "ServerName", "0.0.0.0" );
    settings.SetNumeric( "ServerPort", 0 );
    CreateServerNameBackupIfNotExists( settings, folder );
    EXPECT_FALSE( fs::exists( ServerNameBackupFile( folder ) ) );
    EXPECT_FALSE( fs::exists( ServerPortBackupFile( folder ) ) );

    settings.SetString( "ServerName", "first.example" );
    settings.SetNumeric( "ServerPort", 443 );
    CreateServerNameBackupIfNotExists( settings, folder );
    settings.SetString( "ServerName", "second.example" );
    settings.SetNumeric( "ServerPort", 444 );
    CreateServerNameBackupIfNotExists( settings, folder );
    EXPECT_EQ( ServerNameBackupFile( folder ), folder + "/Backup/initial-server-name.txt" );
    EXPECT_EQ( FileToString( ServerNameBackupFile( folder ) ), "first.example" );
    EXPECT_EQ( FileToString( ServerPortBackupFile( folder ) ), "443" );

    BackupLastGoodServerNameIfChanged( settings, folder );
    EXPECT_FALSE( fs::exists( LastGoodServerNameBackupFile( folder ) ) );
    settings.SetString( "LastGoodServerName", "good.example" );
    BackupLastGoodServerNameIfChanged( settings, folder );
    EXPECT_EQ( FileToString( LastGoodServerNameBackupFile( folder ) ), "good.example" );
    settings.SetString( "LastGoodServerName", "better.example" );
    BackupLastGoodServerNameIfChanged( settings, folder );
    EXPECT_EQ( FileToString( LastGoodServerNameBackupFile( folder ) ), "better.example" );

    // An empty name is a value and stays; a missing port and last good name are restored.
    MockAppConfig fresh;
    fresh.SetString( "ServerName", "" );
    RestoreServerNameIfNotExists( fresh, folder );
    EXPECT_EQ( fresh.GetStringOr( "ServerName", "<none>" ), "" );
    EXPECT_EQ( fresh.GetNumericOr( "ServerPort", 0 ), 443u );
    EXPECT_EQ( fresh.GetStringOr( "LastGoodServerName", "" ), "better.example" );
    MockAppConfig empty;
    RestoreServerNameIfNotExists( empty, folder );
    EXPECT_EQ( empty.GetStringOr( "ServerName", "" ), "first.example" );

    // A port file holding 0 restores nothing.
    StringToFile( std::string( "0" ), fs::path( ServerPortBackupFile( folder ) ) );
    MockAppConfig noPort;
    RestoreServerNameIfNotExists( noPort, folder );
    EXPECT_FALSE( noPort.GetNumeric( "ServerPort" ).Exists() );
}

TEST( ServerNameBackupTest, LinksAtTheBackupFilesAreRemovedNeverFollowed ) {
    TempFolder exe;
    std::string const folder = exe.Str();
    std::string const secret = folder + "/secret";
    StringToFile( std::string( "secret.example" ), fs::path( secret ) );
    fs::create_directories( folder + "/Backup" );
    std::string const files[] = { ServerNameBackupFile( folder ), ServerPortBackupFile( folder ),
                                  LastGoodServerNameBackupFile( folder ) };
    for ( bool dangling : { true, false } ) {
        SCOPED_TRACE( dangling ? "dangling" : "to a file" );
        for ( std::string const& file : files ) {
            fs::create_symlink( dangling ? folder + "/nowhere" : secret, file );
        }
        CapturedLog log;
        MockAppConfig settings;
        RestoreServerNameIfNotExists( settings, folder );
        EXPECT_FALSE( settings.GetValue( "ServerName" ).Exists() );
        EXPECT_FALSE( settings.GetValue( "ServerPort" ).Exists() );
        EXPECT_FALSE( settings.GetValue( "LastGoodServerName" ).Exists() );
        for ( std::string const& file : files ) {
            EXPECT_FALSE( fs::exists( fs::symlink_status( file ) ) ) << file;
            EXPECT_TRUE( log.Contains( "Removed the link at backup file " + file ) ) << file;
        }
    }
    // Writing replaces a link instead of writing through it.
    static bool const started = InitializeCryptosystemNoFIPS();
    ASSERT_TRUE( started );
    fs::create_symlink( secret, LastGoodServerNameBackupFile( folder ) );
    MockAppConfig settings;
    settings.SetString( "LastGoodServerName", "good.example" );
    BackupLastGoodServerNameIfChanged( settings, folder );
    EXPECT_EQ( FileToString( LastGoodServerNameBackupFile( folder ) ), "good.example" );
    EXPECT_EQ( FileToString( secret ), "secret.example" );
}
