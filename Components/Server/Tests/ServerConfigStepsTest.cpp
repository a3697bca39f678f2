// ServerConfigStepsTest.cpp - the server's database pools on a real database, its log, its
// folders with the network configuration, and the refreshed acceptor and pump values.

#include "Server/Core/ServerConfigSteps.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Foundation/Tests/TempFolderFixture.h"
#include "Logging/BufferedLogOutput.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/PostgresCluster.h"
#include "Topology/NetworkConfig.h"

namespace {

std::string FileText( std::string const& path ) {
    std::ifstream in( path );
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file below the folder, joined.
std::string AllFilesBelow( std::string const& folder ) {
    std::string text;
    for ( auto const& entry : boost::filesystem::recursive_directory_iterator( folder ) ) {
        if ( boost::filesystem::is_regular_file( entry.path() ) ) {
            text += FileText( entry.path().string() );
        }
    }
    return text;
}

bool IsFolder( std::string const& path ) {
    struct stat s {};

    return ::lstat( path.c_str(), &s ) == 0 && S_ISDIR( s.st_mode );
}

std::string QueryText( SQLConnector& connector, std::string const& statement ) {
    MutexLock const lock = LockMutex( connector.GetMutex() );
    SACommand query( &connector.GetConnection( lock ), statement );
    query.Execute();
    query.FetchNext();
    return query.Field( 1 ).asString();
}

}  // namespace

TEST( ServerConfigStepsTest, PoolsReachBothSchemasWithProtectedPasswordsAndTheDatabasesLimit ) {
    ScopedDataProtection const protection;
    PostgresCluster& cluster = PostgresCluster::Shared();
    std::string const database =
        cluster.FreshDatabase( "CREATE SCHEMA korvel; CREATE SCHEMA korvel_archive;" );
    MockAppConfig config;
    config.SetString( "SQLConnectionString", "postgres:" + cluster.ConnectionString( database ) );
    config.SetString( "SQLUID", "korvel" );
    config.SetString( "SQLPWD", "not-checked-here" );
    SimulatedClock clock;
    Posix::ThreadModel threads;
    ManualStopInterface stop;

    ServerDatabasePools made =
        CreateServerDatabasePools( config, clock, threads, stop, SQLConnectConfig() );
    // The password left the store's clear text before any pool could read it.
    EXPECT_TRUE( config.GetValue( "SQLPWD" ).Get().IsProtectedString() );
    // The pools keep referring to their strings when the result moves on.
    ServerDatabasePools const pools = std::move( made );
    EXPECT_EQ( pools.connectionStrings->password, "not-checked-here" );
    EXPECT_EQ( pools.archiveConnectionStrings->password, "not-checked-here" );
    EXPECT_EQ( pools.pool->GetTotalConnectionCount(), 0u );

    {
        DatabaseConnectionPool::Connection primary = pools.pool->GetConection();
        EXPECT_EQ( QueryText( *primary, "select current_schema()" ), "korvel" );
        DatabaseConnectionPool::Connection archive = pools.archivePool->GetConection();
        EXPECT_EQ( QueryText( *archive, "select current_schema()" ), "korvel_archive" );
        // As many connections as the database leaves to the server, not a fixed number.
        long const capacity =
            std::stol( QueryText( *primary, "select current_setting('max_connections')" ) ) -
            std::stol( QueryText( *primary,
                                  "select current_setting('superuser_reserved_connections')" ) ) -
            DatabaseConnectionPool::ReservedConnections;
        EXPECT_EQ( pools.pool->GetMaxActiveConnectionCount(), static_cast<unsigned>( capacity ) );
    }
}

class ServerLoggingTest : public TempFolderTest {};

TEST_F( ServerLoggingTest, TheLogStartsInTheServerFolderAndARestartReplacesIt ) {
    unsigned const threshold = GetDynamicLogThreshold();
    LogOutput* const before = GetLogOutput();
    MockAppConfig config;
    Posix::ThreadModel threads;
    Owned<ScopedBufferedLogOutput*> output;
    InitServerLogging( config, threads, Folder(), output );
    InitServerLogging( config, threads, Folder(), output );
    // The second output is the process output; the first is gone without taking it along.
    EXPECT_EQ( GetLogOutput(), &output->GetOutput() );
    KORVEL_LOG( 0, "after the restart" );
    output.Reset();
    EXPECT_EQ( GetLogOutput(), before );
    SetDynamicLogThreshold( threshold );

    std::string const text = AllFilesBelow( PathOf( "Logs" ) );
    EXPECT_NE( text.find( "Begin Log." ), std::string::npos ) << text;
    EXPECT_NE( text.find( "after the restart" ), std::string::npos ) << text;
}

class ServerNetConfigTest : public TempFolderTest {
protected:
    LinuxEngineTest::Engine m_engine{ 16384 };
    SimulatedClock m_clock;
    Posix::ThreadModel m_threads;
};

TEST_F( ServerNetConfigTest, FoldersAreMadeOneLevelDeepAndTheConfigurationHoldsThem ) {
    MockAppConfig config;
    CapturedLog log( 81 );
    Owned<NetworkConfig*> const netConfig =
        InitServerNetConfig( config, m_clock, m_engine.network, m_threads,
                             Linux::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), Folder() );
    for ( char const* folder :
          { "Downloads", "Downloads/Cache", "Downloads/tmp", "VB", "http", "export" } ) {
        SCOPED_TRACE( folder );

        struct stat s {};

        ASSERT_EQ( ::stat( PathOf( folder ).c_str(), &s ), 0 );
        EXPECT_TRUE( S_ISDIR( s.st_mode ) );
        EXPECT_EQ( s.st_mode & S_IWOTH, 0u );
    }
    EXPECT_EQ( netConfig->GetBaseFolder(), PathOf( "Downloads" ) );
    EXPECT_EQ( netConfig->httpDir.Get(), PathOf( "http" ) );
    EXPECT_EQ( netConfig->exportDir.Get(), PathOf( "export" ) );
    EXPECT_EQ( netConfig->exportExpirationMinutes.Get(), 30u );
    EXPECT_EQ( netConfig->GetMessagesPerSecond(), 0u );
    // The network's largest send, not the configuration's own default.
    EXPECT_EQ( netConfig->GetMaxBytesPerSend(), 16384u );
    std::vector<std::string> texts;
    for ( CapturedStatement const& s : log.Statements() ) {
        if ( s.text.find( "Network Config" ) != std::string::npos ||
             s.text == "Folders created." ) {
            texts.push_back( s.text );
        }
    }
    EXPECT_EQ( texts, ( std::vector<std::string>{ "Loading Network Config.", "Folders created.",
                                                  "Network Config loaded." } ) );
}

TEST_F( ServerNetConfigTest, FoldersThatCannotBeMadeAreSkipped ) {
    MockAppConfig config;
    config.SetString( "DownloadPath", PathOf( "missing/Downloads" ) );
    config.SetString( "HTTPDir", PathOf( "web" ) );
    config.SetNumeric( "ExportExpirationMinutes", 5 );
    std::ofstream( PathOf( "VB" ) ) << "a file in the folder's place";
    Owned<NetworkConfig*> const netConfig =
        InitServerNetConfig( config, m_clock, m_engine.network, m_threads,
                             Linux::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), Folder() );
    // No missing parent is made.
    EXPECT_FALSE( IsFolder( PathOf( "missing" ) ) );
    EXPECT_FALSE( IsFolder( PathOf( "VB" ) ) );
    EXPECT_TRUE( IsFolder( PathOf( "web" ) ) );
    EXPECT_TRUE( IsFolder( PathOf( "export" ) ) );
    EXPECT_EQ( netConfig->GetBaseFolder(), PathOf( "missing/Downloads" ) );
    EXPECT_EQ( netConfig->httpDir.Get(), PathOf( "web" ) );
    EXPECT_EQ( netConfig->exportExpirationMinutes.Get(), 5u );
}

TEST( ServerConfigStepsTest, RefreshStoresAcceptCountsAndStopWaitsWithinTheirBounds ) {
    struct {
        char const* trace;
        std::vector<std::pair<char const*, unsigned>> stored;
        unsigned accepts[3];
        double waits[2];
    } const cases[] = {
        { "defaults", {}, { 256, 256, 256 }, { 30, 30 } },
        { "below and above the bounds",
          { { "MaxAcceptOps", 10 },
            { "SOAPMaxAcceptOps", 300000 },
            { "StopPumpMaxWaitSeconds", 0 },
            { "SOAPStopPumpMaxWaitSeconds", 5000 } },
          { 64, 256000, 256 },
          { 0, 3600 } },
        { "each its own",
          { { "SOAPIP6MaxAcceptOps", 1000 }, { "StopPumpMaxWaitSeconds", 7 } },
          { 256, 256, 1000 },
          { 7, 30 } },
    };

    LinuxEngineTest::Engine engine;
    Posix::ThreadModel threads;
    Linux::ConnectionAcceptingPump caPump( engine.network );
    Linux::ConnectionAcceptingPump soapPump( engine.network );
    Linux::ConnectionAcceptingPump soapIP6Pump( engine.network );
    Linux::StreamPumpFactory streamPumpFactory( engine.network, threads, engine.clock, 1, 0 );
    Linux::StreamPumpFactory soapStreamPumpFactory( engine.network, threads, engine.clock, 1, 0 );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.trace );
        MockAppConfig config;
        for ( auto const& [key, value] : c.stored ) {
            config.SetNumeric( key, value );
        }
        RefreshServerPumpSettings( config, caPump, soapPump, soapIP6Pump, streamPumpFactory,
                                   soapStreamPumpFactory );
        EXPECT_EQ( caPump.GetAcceptOpCount(), c.accepts[0] );
        EXPECT_EQ( soapPump.GetAcceptOpCount(), c.accepts[1] );
        EXPECT_EQ( soapIP6Pump.GetAcceptOpCount(), c.accepts[2] );
        EXPECT_DOUBLE_EQ( streamPumpFactory.GetStopWait().Seconds(), c.waits[0] );
        EXPECT_DOUBLE_EQ( soapStreamPumpFactory.GetStopWait().Seconds(), c.waits[1] );
    }
}
