// MonitorTest.cpp - the monitor role as a real process hosting the test extension library: its
// commands and exit codes, and the library refused before any of its code runs.

#include <gtest/gtest.h>

#include "Client/Tests/AgentFolder.h"

namespace {

class MonitorTest : public ::testing::Test {
protected:
    MonitorTest() {
        agent.InstallSignedExtension();
        // Level-20 lines included.
        agent.SetNumber( "LogVerbosityLevel", 90 );
    }

    // Runs the monitor with its standard input held open; closeInput ends it once started.
    int RunMonitor( std::map<std::string, std::string> const& variables, bool closeInput ) {
        int input = -1;
        pid_t const pid = agent.Start( { "-m" }, variables, &input );
        if ( closeInput ) {
            EXPECT_TRUE( agent.WaitForRecords( "extension start", 1 ) );
            ::close( input );
            input = -1;
        }
        std::optional<int> const code = agent.Wait( pid );
        if ( input >= 0 ) {
            ::close( input );
        }
        return code.value_or( -1 );
    }

    bool Logged( std::string const& line ) const {
        return agent.Logs().find( line ) != std::string::npos;
    }

    AgentFolder agent;
};

TEST_F( MonitorTest, StartsTheFrameworkAndStopsItWhenItsInputEnds ) {
    EXPECT_EQ( 0, RunMonitor( {}, true ) );
    EXPECT_EQ( ( std::vector<std::string>{ "extension loaded", "extension initialize",
                                           "extension start", "extension stop" } ),
               agent.Records( "extension" ) );
    EXPECT_TRUE( Logged( "Begin Log (monitor)\n" ) );
    EXPECT_TRUE( Logged( "End Log (monitor) rc=0\n" ) );
}

TEST_F( MonitorTest, ARestartFromTheFrameworkEndsTheRunCleanly ) {
    EXPECT_EQ( 0, RunMonitor( { { "KORVEL_TEST_EXTENSION_MODE", "restart" } }, false ) );
    // The restart is answered with an empty reply; a command the host does not take gets 1 and
    // no reply; the stop command still follows.
    EXPECT_EQ( ( std::vector<std::string>{
                   "extension loaded", "extension initialize", "extension start",
                   "extension restart-result=0 reply=set",
                   "extension start-to-host-result=1 reply=empty", "extension stop" } ),
               agent.Records( "extension" ) );
    EXPECT_TRUE( Logged( "Mon:Restart requested from CX framework\n" ) );
    EXPECT_TRUE( Logged( "Mon:Fatal error on CX control command: command not implemented\n" ) );
    EXPECT_TRUE( Logged( "End Log (monitor) rc=0\n" ) );
}

TEST_F( MonitorTest, AnExtensionsLogLineAndEventCrossTheSdkBothWays ) {
    EXPECT_EQ( 0, RunMonitor( { { "KORVEL_TEST_EXTENSION_MODE", "round-trip" } }, true ) );
    // The framework inside the library receives the extension's log record and event as the
    // extension's SDK sent them, and the logging service's level comes back to the logger.
    EXPECT_EQ( ( std::vector<std::string>{
                   "extension loaded", "extension initialize", "extension start",
                   "extension log level=Info extension=7 name=round-trip message=hello from the "
                   "extension",
                   "extension logger level=Debug",
                   "extension event extension=7 type=1 data=domain: \"test\" id: 7",
                   "extension entry started code=0", "extension entry stopped",
                   "extension entry stop answered code=0", "extension stop" } ),
               agent.Records( "extension" ) );
    EXPECT_TRUE( Logged( "End Log (monitor) rc=0\n" ) );
}

TEST_F( MonitorTest, FailuresEndWithOne ) {
    struct Case {
        char const* name;
        char const* mode;
        std::function<void( AgentFolder& )> prepare;
        std::string logged;
        bool loaded;
        int exitCode = 1;
    };

    std::string const library = "libKorvelClientExtensions.so";
    Case const cases[] = {
        // No signature: no monitor work at all (the supervisor does not start one then).
        { "signature missing", "",
          []( AgentFolder& a ) { boost::filesystem::remove( a.Signature() ); },
          "End Log (monitor) rc=0\n", false, 0 },
        { "signature of other bytes", "",
          []( AgentFolder& a ) { a.SignInto( a.Executable(), a.Signature() ); },
          "Mon:Failed to validate " + library, false },
        { "group-writable library", "",
          []( AgentFolder& a ) {
              boost::filesystem::permissions( a.Library(), boost::filesystem::perms( 0775 ) );
          },
          "Mon:Failed to validate " + library + ": writable by group or others\n", false },
        // Needs root to hand the file to another user; as anyone else chown fails and the
        // library stays acceptable, so the case only runs as root.
        { "library of another user", "",
          []( AgentFolder& a ) { (void)!::chown( a.Library().c_str(), 65534, 65534 ); },
          "Mon:Failed to validate " + library + ": not owned by root or the current user\n",
          false },
        { "initialisation fails", "fail-init", []( AgentFolder& ) {},
          "Mon:Caught top level exception from ClientExtensions: framework failed "
          "initialization call\n",
          true },
        { "no callback", "no-callback", []( AgentFolder& ) {},
          "Mon:Caught top level exception from ClientExtensions: framework did not provide "
          "callback info\n",
          true },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        if ( std::string( c.name ) == "library of another user" && ::geteuid() != 0 ) {
            continue;
        }
        AgentFolder fresh;
        fresh.InstallSignedExtension();
        fresh.SetNumber( "LogVerbosityLevel", 90 );
        c.prepare( fresh );
        int input = -1;
        pid_t const pid =
            fresh.Start( { "-m" }, { { "KORVEL_TEST_EXTENSION_MODE", c.mode } }, &input );
        EXPECT_EQ( c.exitCode, fresh.Wait( pid ) );
        ::close( input );
        std::string const logs = fresh.Logs();
        EXPECT_NE( std::string::npos, logs.find( c.logged ) ) << logs;
        EXPECT_EQ( c.loaded, !fresh.Records( "extension loaded" ).empty() );
        EXPECT_NE( std::string::npos,
                   logs.find( "End Log (monitor) rc=" + std::to_string( c.exitCode ) + "\n" ) );
    }
}

TEST_F( MonitorTest, ALibrarySwappedAfterItsCheckIsNeverLoaded ) {
    std::string const swapped = ( agent.bin / "swapped.so" ).string();
    boost::filesystem::copy_file( CLIENT_TEST_EXTENSION_SWAPPED, swapped );
    boost::filesystem::permissions( swapped, boost::filesystem::perms( 0755 ) );
    EXPECT_EQ( 0, RunMonitor( { { "KORVEL_TEST_SWAP_WITH", swapped } }, true ) );
    // The file was replaced between the check and the load, yet the checked bytes ran.
    EXPECT_FALSE( boost::filesystem::exists( swapped ) );
    EXPECT_EQ( 1u, agent.Records( "extension loaded" ).size() );
    EXPECT_TRUE( agent.Records( "swapped" ).empty() );
}

}  // namespace
