// SupervisorTest.cpp - the supervisor as a real process: its children's environment and pipes,
// stopping and killing them, the respawn pause, the single-instance lock and file modes.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Client/Tests/AgentFolder.h"

namespace {

std::vector<double> Times( std::vector<std::string> const& records ) {
    std::vector<double> times;
    for ( std::string const& line : records ) {
        times.push_back( std::stod( AgentFolder::Field( line, "time" ) ) );
    }
    return times;
}

TEST( SupervisorTest, RunsAMainChildWithACleanEnvironmentAndStopsIt ) {
    AgentFolder agent;
    pid_t const supervisor = agent.Start( { "-d" }, { { "LD_PRELOAD", "" },
                                                      { "LD_LIBRARY_PATH", "/nowhere" },
                                                      { "PYTHONPATH", "/nowhere" },
                                                      { "KORVEL_TEST_KEPT", "yes" } } );
    ASSERT_TRUE( agent.WaitForRecords( "child", 1 ) );
    std::string const child = agent.Records( "child" ).front();
    std::string const pid = std::to_string( supervisor );
    EXPECT_EQ( pid, AgentFolder::Field( child, "root" ) );
    EXPECT_EQ( pid, AgentFolder::Field( child, "ppid" ) );
    // Its own process group, standard input a pipe from the supervisor.
    EXPECT_EQ( AgentFolder::Field( child, "pid" ), AgentFolder::Field( child, "pgid" ) );
    EXPECT_EQ( "pipe", AgentFolder::Field( child, "stdin" ) );
    // Loader and interpreter variables stay behind; others pass.
    EXPECT_EQ( "-", AgentFolder::Field( child, "preload" ) );
    EXPECT_EQ( "-", AgentFolder::Field( child, "libpath" ) );
    EXPECT_EQ( "-", AgentFolder::Field( child, "python" ) );
    EXPECT_EQ( "yes", AgentFolder::Field( child, "kept" ) );

    // A second supervisor on the same folder refuses to start.
    EXPECT_EQ( 1, agent.Run( { "-d" } ) );
    EXPECT_EQ( "Another KorvelClient supervisor is already running in " + agent.bin.string() + "\n",
               agent.LastError() );

    ASSERT_EQ( 0, ::kill( supervisor, SIGTERM ) );
    EXPECT_EQ( 0, agent.Wait( supervisor ) );
    EXPECT_FALSE( ProcessAlive( std::stoi( AgentFolder::Field( child, "pid" ) ) ) );
    EXPECT_EQ( 1u, agent.Records( "child" ).size() );
    EXPECT_TRUE( agent.Records( "monitor" ).empty() ) << "no extension library, no monitor";

    std::string const logs = agent.Logs();
    for ( char const* line : { "Begin Log\n", "Spawning child process: -c\n", "Begin Log (child)\n",
                               "Requesting stop in child process: -c\n",
                               "Child process exited after stop requested: -c\n",
                               "End Log (child)\n", "End Log\n" } ) {
        EXPECT_NE( std::string::npos, logs.find( line ) ) << line;
    }

    // What the processes made: nothing for others, nothing writable by the group.
    for ( auto const& entry : boost::filesystem::recursive_directory_iterator( agent.bin ) ) {
        if ( entry.path() == agent.Executable() ) {
            continue;
        }

        struct stat status {};

        ASSERT_EQ( 0, ::lstat( entry.path().c_str(), &status ) );
        EXPECT_EQ( 0u, status.st_mode & 027 ) << entry.path();
    }
    EXPECT_TRUE( boost::filesystem::exists( agent.bin / "KorvelClient.lock" ) );
}

TEST( SupervisorTest, KillsAChildThatDoesNotStopWithItsGroup ) {
    AgentFolder agent;
    agent.SetNumber( "ChildProcessExitTimeoutInSeconds", 1 );
    pid_t const supervisor =
        agent.Start( { "-d" }, { { "KORVEL_TEST_CHILD_MODE", "ignore-stop" } } );
    ASSERT_TRUE( agent.WaitForRecords( "child", 1 ) );
    ASSERT_TRUE( agent.WaitForRecords( "grandchild", 1 ) );
    pid_t const child = std::stoi( AgentFolder::Field( agent.Records( "child" ).front(), "pid" ) );
    pid_t const grandchild =
        std::stoi( AgentFolder::Field( agent.Records( "grandchild" ).front(), "pid" ) );

    ASSERT_EQ( 0, ::kill( supervisor, SIGTERM ) );
    EXPECT_EQ( 0, agent.Wait( supervisor ) );
    EXPECT_FALSE( ProcessAlive( child ) );
    // The wait thread of whoever reaps it may lag a moment behind the kill.
    for ( int i = 0; i < 100 && ProcessAlive( grandchild ); ++i ) {
        std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
    }
    EXPECT_FALSE( ProcessAlive( grandchild ) );
    EXPECT_NE( std::string::npos,
               agent.Logs().find( "Killing child process because it did not stop in time: -c\n" ) );
}

TEST( SupervisorTest, AChildThatEndsAtOnceIsRespawnedAfterAGrowingPause ) {
    AgentFolder agent;
    pid_t const supervisor = agent.Start( { "-d" }, { { "KORVEL_TEST_CHILD_MODE", "exit-now" } } );
    ASSERT_TRUE( agent.WaitForRecords( "child", 4 ) );
    ASSERT_EQ( 0, ::kill( supervisor, SIGTERM ) );
    EXPECT_EQ( 0, agent.Wait( supervisor ) );

    std::vector<double> const times = Times( agent.Records( "child" ) );
    // At least 1 s, 2 s and 4 s apart.
    EXPECT_GE( times[1] - times[0], 0.95 );
    EXPECT_GE( times[2] - times[1], 1.95 );
    EXPECT_GE( times[3] - times[2], 3.95 );
    EXPECT_NE( std::string::npos, agent.Logs().find( "Child process exited: -c\n" ) );
}

TEST( SupervisorTest, MonitorOnlyWithTheLibraryAndItsSignature ) {
    AgentFolder agent;
    agent.InstallSignedExtension();
    pid_t const supervisor = agent.Start( { "-d" } );
    ASSERT_TRUE( agent.WaitForRecords( "extension start", 1 ) );
    std::string const monitor = agent.Records( "monitor" ).front();
    EXPECT_EQ( std::to_string( supervisor ), AgentFolder::Field( monitor, "root" ) );
    EXPECT_EQ( "pipe", AgentFolder::Field( monitor, "stdin" ) );

    ASSERT_EQ( 0, ::kill( supervisor, SIGTERM ) );
    EXPECT_EQ( 0, agent.Wait( supervisor ) );
    // The monitor was asked to stop through its standard input and stopped the framework.
    EXPECT_EQ( 1u, agent.Records( "extension stop" ).size() );
    std::string const logs = agent.Logs();
    EXPECT_NE( std::string::npos, logs.find( "Spawning child process: -m\n" ) );
    EXPECT_NE( std::string::npos, logs.find( "Child process exited after stop requested: -m\n" ) );
    EXPECT_NE( std::string::npos, logs.find( "End Log (monitor) rc=0\n" ) );
}

TEST( SupervisorTest, AMonitorThatKeepsRestartingIsRespawnedAfterAGrowingPause ) {
    AgentFolder agent;
    agent.InstallSignedExtension();
    pid_t const supervisor =
        agent.Start( { "-d" }, { { "KORVEL_TEST_EXTENSION_MODE", "restart" } } );
    ASSERT_TRUE( agent.WaitForRecords( "monitor", 3 ) );
    ASSERT_EQ( 0, ::kill( supervisor, SIGTERM ) );
    EXPECT_EQ( 0, agent.Wait( supervisor ) );

    std::vector<double> const times = Times( agent.Records( "monitor" ) );
    EXPECT_GE( times[1] - times[0], 0.95 );
    EXPECT_GE( times[2] - times[1], 1.95 );
    EXPECT_NE( std::string::npos, agent.Logs().find( "Child process exited: -m\n" ) );
}

}  // namespace
