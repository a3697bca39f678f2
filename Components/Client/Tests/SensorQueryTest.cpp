// SensorQueryTest.cpp - the directives of sensor scripts and the sensor processes' environment.

#include "Client/Sensors/SensorQuery.h"

#include <set>

#include <gtest/gtest.h>

#include "Client/Sensors/SensorEnvironment.h"
#include "Config/MockAppConfig.h"
#include "Network/ClientAddress.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

SensorQueryData Linux( std::string const& query ) {
    return ProcessSensorQuery( query, "LINUX", false, TimeDifference( 60 ) );
}

}  // namespace

TEST( SensorQueryTest, LinesPlatformsAndSubfiles ) {
    struct Case {
        char const* query;
        char const* body;
        std::map<std::string, std::string> subfiles;
    } const cases[] = {
        { "a\r\nb\rc\n\n\nd", "a\nb\nc\nd\n", {} },
        { "\nx", "\nx\n", {} },  // a leading line end keeps one empty line
        // Another platform's block is dropped with its directives; lines outside it stay.
        { "top\n#KORVEL__BEGIN_PLATFORM WINDOWS\nwin\n#KORVEL__BEGIN_SUBFILE w\nz\n"
          "#KORVEL__END_PLATFORM\n#KORVEL__BEGIN_PLATFORM LINUX64\nlin\n#KORVEL__END_PLATFORM\n"
          "end",
          "top\nlin\nend\n",
          {} },
        { "#KORVEL__END_PLATFORM\nx", "x\n", {} },
        // End of a sub-file returns to Outside, so the next END_PLATFORM does nothing.
        { "#KORVEL__BEGIN_PLATFORM LINUX\n#KORVEL__BEGIN_SUBFILE f.sh\necho f\n"
          "#KORVEL__END_SUBFILE\n#KORVEL__END_PLATFORM\nafter",
          "after\n",
          { { "f.sh", "echo f\n" } } },
        { "#KORVEL__BEGIN_SUBFILE s\n1\n#KORVEL__END_SUBFILE\n#KORVEL__BEGIN_SUBFILE s\n2\n"
          "#KORVEL__END_SUBFILE",
          "",
          { { "s", "2\n" } } },
        { "body\n#KORVEL__BEGIN_SUBFILE lost\nline", "body\n", {} },  // never ended
        { "#KORVEL__UNKNOWN x\n#KORVEL__EXEC_ENCODING utf-8\nz", "z\n", {} },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.query );
        SensorQueryData const data = Linux( c.query );
        EXPECT_EQ( c.body, data.body );
        EXPECT_EQ( c.subfiles, data.subfiles );
    }
}

TEST( SensorQueryTest, RunSettings ) {
    struct Case {
        char const* line;
        double timeout;
        bool transcode;
        unsigned retry;
    } const cases[] = {
        { "#KORVEL__TIMEOUT_MS 5000", 5, false, 0 },
        { "#KORVEL__TIMEOUT_MS 600000", 300, false, 0 },
        { "#KORVEL__TIMEOUT_MS ", 0, false, 0 },
        { "#KORVEL__TIMEOUT_MS 5s", 0, false, 0 },
        { "#KORVEL__SET_TRANSCODE_FLAG 1", 60, true, 0 },
        { "#KORVEL__SET_TRANSCODE_FLAG x", 60, true, 0 },
        { "#KORVEL__SET_TRANSCODE_FLAG 0", 60, false, 0 },
        { "#KORVEL__RETRY_LIMIT 3", 60, false, 3 },
        { "#KORVEL__RETRY_LIMIT three", 60, false, 0 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.line );
        SensorQueryData const data = Linux( c.line );
        EXPECT_EQ( c.timeout, data.timeout.Seconds() );
        EXPECT_EQ( c.transcode, data.transcodeFlag );
        EXPECT_EQ( c.retry, data.retryLimit );
        EXPECT_EQ( "", data.body );
    }
    // The directive with nothing after its blank clears a default that was set.
    EXPECT_FALSE(
        ProcessSensorQuery( "#KORVEL__SET_TRANSCODE_FLAG ", "LINUX", true, 1 ).transcodeFlag );

    SensorQueryData const exec = Linux(
        "#KORVEL__EXEC_COMMAND /bin/bash \n#KORVEL__EXEC_SUBFILE a\n#KORVEL__EXEC_SUBFILE b" );
    EXPECT_EQ( "/bin/bash ", exec.execCommand );
    EXPECT_EQ( "b", exec.execSubfile );
}

TEST( SensorEnvironmentTest, VariablesAndVersion ) {
    Posix::ThreadModel threadModel;
    SensorEnvironment environment( threadModel );
    ChildProcessOptions bare( "/bin/true" );
    environment.AddEnvironmentVariables( bare );
    EXPECT_EQ( ( std::set<std::string>{ "KORVEL_CLIENT_ROOT", "KORVEL_CLIENT_EXECUTABLE",
                                        "KORVEL_CLIENT_VERSION" } ),
               [&] {
                   std::set<std::string> names;
                   for ( auto const& entry : bare.Env() ) {
                       names.insert( entry.first );
                   }
                   return names;
               }() );

    ClientAddress const address( Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 17472 ),
                                 Posix::MakeIP4SocketAddress( 1, 2, 3, 4, 0 ) );
    environment.SetClientAddress( address );
    EXPECT_EQ( 1u, environment.GetVersion() );
    environment.SetClientAddress( address );
    EXPECT_EQ( 1u, environment.GetVersion() );
    environment.SetClientAddress(
        ClientAddress( address.Address(), Posix::MakeIP4SocketAddress( 1, 2, 3, 5, 0 ) ) );
    EXPECT_EQ( 2u, environment.GetVersion() );

    MockAppConfig settings;
    environment.SetServer( "server", Posix::MakeIP4SocketAddress( 10, 0, 0, 2, 52311 ), settings );
    environment.SetListenPort( 17472 );
    environment.SetComputerID( 42 );
    EXPECT_EQ( 2u, environment.GetVersion() );
    ChildProcessOptions options( "/bin/true" );
    environment.AddEnvironmentVariables( options );
    auto const& env = options.Env();
    EXPECT_EQ( "10.0.0.1", env.at( "KORVEL_CLIENT_IP" ) );
    EXPECT_EQ( "1.2.3.5", env.at( "KORVEL_CLIENT_NAT_IP" ) );
    EXPECT_EQ( "17472", env.at( "KORVEL_CLIENT_LISTEN_PORT" ) );
    EXPECT_EQ( "42", env.at( "KORVEL_COMPUTER_ID" ) );
    EXPECT_EQ( "server", env.at( "KORVEL_SERVER_NAME" ) );
    EXPECT_EQ( "10.0.0.2", env.at( "KORVEL_SERVER_IP" ) );
    EXPECT_EQ( "52311", env.at( "KORVEL_SERVER_PORT" ) );
    EXPECT_EQ( 0u, env.count( "KORVEL_SERVER_NAME_LIST" ) );
    EXPECT_EQ( 0u, env.count( "KORVEL_CLIENT_SOAP_PORT" ) );
}
