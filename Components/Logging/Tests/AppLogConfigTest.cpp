// AppLogConfigTest.cpp - the settings-backed log configurations: keys, defaults, bounds, the
// agent's and monitor's variants and the filtered destinations.

#include "Logging/AppLogConfig.h"

#include <functional>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "LogTestSupport.h"
#include "Logging/LogDestination.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Getter = std::function<unsigned( LogConfig const& )>;

Getter const rollCount = []( LogConfig const& c ) { return c.GetLogRollCount(); };
Getter const rollZipCount = []( LogConfig const& c ) { return c.GetLogRollZipCount(); };
Getter const sizeInBytes = []( LogConfig const& c ) { return c.GetLogFileSizeInBytes(); };
Getter const sizeInMessages = []( LogConfig const& c ) { return c.GetLogFileSizeInMessages(); };
Getter const verbosity = []( LogConfig const& c ) { return c.GetLogVerbosityLevel(); };

Getter Named( unsigned ( LogConfig::*getter )( LogName ) const, LogName name ) {
    return [getter, name]( LogConfig const& c ) { return ( c.*getter )( name ); };
}

// A setting given as a number, or as a string when text is set.
struct Setting {
    std::string key;
    unsigned number = 0;
    char const* text = nullptr;
};

void Store( MockAppConfig& settings, Setting const& setting ) {
    if ( setting.text ) {
        settings.SetString( setting.key, setting.text );
    } else {
        settings.SetNumeric( setting.key, setting.number );
    }
}

class AppLogConfigTest : public ::testing::Test {
protected:
    std::string Folder() const { return m_folder.GetPath().string(); }

    MockAppConfig m_settings;
    TempLogFolder m_folder;
};

TEST_F( AppLogConfigTest, EmptyStoreGivesTheDefaults ) {
    AppLogConfig const server( m_settings, "/opt/korvel/Logs" );
    ClientAppLogConfig const agent( m_settings, "/opt/korvel/Logs" );
    ClientMonitorAppLogConfig const monitor( m_settings, "/opt/korvel/Logs" );

    for ( LogConfig const* config :
          std::initializer_list<LogConfig const*>{ &server, &agent, &monitor } ) {
        EXPECT_EQ( "/opt/korvel/Logs", config->GetLogFolderPath() );
        EXPECT_EQ( "log", config->GetLogFileName() );
        EXPECT_EQ( 9u, config->GetLogRollCount() );
        EXPECT_EQ( 10u, config->GetLogRollZipCount() );
        EXPECT_EQ( 10485760u, config->GetLogFileSizeInBytes() );
        EXPECT_EQ( 0u, config->GetLogFileSizeInMessages() );
        EXPECT_EQ( 1u, config->GetLogVerbosityLevel() );
        EXPECT_FALSE( config->GetExcludeFromMainLogFlag() );
        EXPECT_TRUE( config->GetLogDestinations().empty() );
        EXPECT_EQ( MakeGlobalNamedLogsMap(), config->GetNamedLogs() );
        for ( unsigned i = 0; i <= 10; ++i ) {
            SCOPED_TRACE( i );
            auto const name = static_cast<LogName>( i );
            unsigned const rolls = i == 8 ? 1 : i == 9 ? 4 : 9;
            unsigned const zips = i == 8 ? 3 : i == 9 ? 5 : 10;
            EXPECT_EQ( rolls, config->GetNamedLogRollCount( name ) );
            EXPECT_EQ( zips, config->GetNamedLogRollZipCount( name ) );
            EXPECT_EQ( 10485760u, config->GetNamedLogFileSizeInBytes( name ) );
            EXPECT_EQ( 0u, config->GetNamedLogFileSizeInMessages( name ) );
        }
        EXPECT_THROW( config->GetNamedLogRollCount( static_cast<LogName>( 11 ) ), InvalidLogName );
        EXPECT_THROW( config->GetNamedLogFileSizeInBytes( static_cast<LogName>( 11 ) ),
                      InvalidLogName );
    }
}

TEST_F( AppLogConfigTest, ValuesAreClampedToTheirBounds ) {
    struct {
        Setting setting;
        Getter getter;
        unsigned expected;
    } const cases[] = {
        { { "LogVerbosityLevel", 5000 }, verbosity, 1000 },
        { { "LogVerbosityLevel", 0 }, verbosity, 0 },
        // The base size only sets the default of the sizes in bytes, main and named.
        { { "LogFileSize", 10 }, sizeInBytes, 1024 },
        { { "LogFileSize", 10 },
          Named( &LogConfig::GetNamedLogFileSizeInBytes, LogName::Sql ),
          1024 },
        { { "LogFileSize", 4000000000u }, sizeInBytes, 1048576000 },
        { { "LogFileSize", 2048 },
          Named( &LogConfig::GetNamedLogFileSizeInBytes, LogName::Ldap ),
          2048 },
        { { "LogFileSizeInBytes", 0 }, sizeInBytes, 0 },
        { { "LogFileSizeInBytes", 4000000000u }, sizeInBytes, 1048576000 },
        { { "LogFileSizeInMessages", 4000000000u }, sizeInMessages, 1000000000 },
        { { "LogRollCount", 5000 }, rollCount, 1000 },
        { { "LogRollZipCount", 0 }, rollZipCount, 0 },
        { { "SqlLogRollZipCount", 1001 },
          Named( &LogConfig::GetNamedLogRollZipCount, LogName::Sql ),
          1000 },
        { { "AuthLogFileSizeInMessages", 12 },
          Named( &LogConfig::GetNamedLogFileSizeInMessages, LogName::Auth ),
          12 },
        // A value of another kind is no value.
        { { "LogRollCount", 0, "3" }, rollCount, 9 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.setting.key + " = " + std::to_string( c.setting.number ) );
        MockAppConfig settings;
        Store( settings, c.setting );
        EXPECT_EQ( c.expected, c.getter( AppLogConfig( settings, Folder() ) ) );
    }
}

TEST_F( AppLogConfigTest, TheAgentReadsRollsAndSizesOnlyInTheirClientForm ) {
    struct {
        Setting setting;
        Getter getter;
        unsigned server;
        unsigned agent;
    } const cases[] = {
        { { "LogRollCount", 3 }, rollCount, 3, 9 },
        { { "ClientLogRollCount", 3 }, rollCount, 9, 3 },
        { { "LogRollZipCount", 3 }, rollZipCount, 3, 10 },
        { { "ClientLogRollZipCount", 3000 }, rollZipCount, 10, 1000 },
        { { "LogFileSizeInBytes", 5000 }, sizeInBytes, 5000, 10485760 },
        { { "ClientLogFileSizeInBytes", 5000 }, sizeInBytes, 10485760, 5000 },
        { { "LogFileSizeInMessages", 5 }, sizeInMessages, 5, 0 },
        { { "ClientLogFileSizeInMessages", 5 }, sizeInMessages, 0, 5 },
        // Both read the base size and the verbosity under their plain names.
        { { "LogFileSize", 2048 }, sizeInBytes, 2048, 2048 },
        { { "LogVerbosityLevel", 41 }, verbosity, 41, 41 },
        // S of the sensor history is "SensorLog".
        { { "SensorLogRollCount", 7 },
          Named( &LogConfig::GetNamedLogRollCount, LogName::SensorHistory ),
          7,
          4 },
        { { "SensorLogRollCount", 7 },
          Named( &LogConfig::GetNamedLogRollCount, LogName::ActionHistory ),
          1,
          1 },
        { { "ClientSensorLogRollCount", 7 },
          Named( &LogConfig::GetNamedLogRollCount, LogName::SensorHistory ),
          4,
          7 },
        { { "ClientSensorLogRollZipCount", 7 },
          Named( &LogConfig::GetNamedLogRollZipCount, LogName::SensorHistory ),
          5,
          7 },
        { { "ClientSqlLogFileSizeInBytes", 4096 },
          Named( &LogConfig::GetNamedLogFileSizeInBytes, LogName::Sql ),
          10485760,
          4096 },
        { { "ClientSqlLogFileSizeInMessages", 8 },
          Named( &LogConfig::GetNamedLogFileSizeInMessages, LogName::Sql ),
          0,
          8 },
        // The general log's setting name is "Log": its named keys are the main keys.
        { { "LogRollCount", 3 },
          Named( &LogConfig::GetNamedLogRollCount, LogName::General ),
          3,
          9 },
        { { "ClientLogRollCount", 3 },
          Named( &LogConfig::GetNamedLogRollCount, LogName::General ),
          9,
          3 },
        { { "LogFileSize", 2048 },
          Named( &LogConfig::GetNamedLogFileSizeInBytes, LogName::Rbac ),
          2048,
          2048 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.setting.key + " = " + std::to_string( c.setting.number ) );
        MockAppConfig settings;
        Store( settings, c.setting );
        EXPECT_EQ( c.server, c.getter( AppLogConfig( settings, Folder() ) ) );
        EXPECT_EQ( c.agent, c.getter( ClientAppLogConfig( settings, Folder() ) ) );
    }
}

TEST_F( AppLogConfigTest, TheMonitorHasItsOwnFolderAndVerbosity ) {
    struct {
        std::vector<Setting> settings;
        std::string folder;
        unsigned verbosity;
    } const cases[] = {
        { {}, "/opt/korvel/Logs", 1 },
        { { { "LogPath", 0, "/var/log/agent" }, { "LogVerbosityLevel", 41 } },
          "/var/log/agent",
          41 },
        { { { "LogVerbosityLevel", 41 }, { "MonitorLogVerbosityLevel", 0 } },
          "/opt/korvel/Logs",
          0 },
        { { { "LogVerbosityLevel", 5000 } }, "/opt/korvel/Logs", 1000 },
        { { { "MonitorLogVerbosityLevel", 5000 } }, "/opt/korvel/Logs", 1000 },
        { { { "LogPath", 0, "/var/log/agent" }, { "MonitorLogPath", 0, "/var/log/monitor" } },
          "/var/log/monitor",
          1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.folder + " " + std::to_string( c.verbosity ) );
        MockAppConfig settings;
        for ( auto const& setting : c.settings ) {
            Store( settings, setting );
        }
        ClientMonitorAppLogConfig const monitor( settings, "/opt/korvel/Logs" );
        EXPECT_EQ( c.folder, monitor.GetLogFolderPath() );
        EXPECT_EQ( c.verbosity, monitor.GetLogVerbosityLevel() );
    }
}

TEST_F( AppLogConfigTest, ValuesAreReadAnewOnEveryCall ) {
    AppLogConfig const config( m_settings, Folder() );
    EXPECT_EQ( 1u, config.GetLogVerbosityLevel() );
    m_settings.SetNumeric( "LogVerbosityLevel", 61 );
    m_settings.SetString( "LogPath", "/elsewhere" );
    EXPECT_EQ( 61u, config.GetLogVerbosityLevel() );
    EXPECT_EQ( "/elsewhere", config.GetLogFolderPath() );
}

TEST_F( AppLogConfigTest, ADestinationTakesTheMainValuesUnlessSetUnderItsKey ) {
    m_settings.SetNumeric( "LogRollCount", 4 );
    m_settings.SetNumeric( "LogRollZipCount", 2 );
    m_settings.SetNumeric( "LogFileSizeInBytes", 5000 );
    m_settings.SetNumeric( "LogFileSizeInMessages", 300 );
    m_settings.SetNumeric( "ExcludeFromMainLogFlag", 1 );
    m_settings.SetString( "Logs.Audit.FilterRegex", "audit|login" );
    AppLogConfig const config( m_settings, Folder() );

    auto destinations = config.GetLogDestinations();
    ASSERT_EQ( 1u, destinations.size() );
    LogDestination const& audit = *destinations[0];
    EXPECT_EQ( "Audit", audit.GetBaseName() );
    EXPECT_EQ( m_folder.GetPath(), audit.GetFolder() );
    EXPECT_EQ( 4u, audit.GetRollCount() );
    EXPECT_EQ( 2u, audit.GetRollZipCount() );
    EXPECT_EQ( 5000u, audit.GetSizeLimitInBytes() );
    EXPECT_EQ( 300u, audit.GetSizeLimitInMessages() );
    EXPECT_EQ( 1u, audit.GetVerbosityLevel() );
    EXPECT_TRUE( audit.GetExcludeFromMainLog() );
    EXPECT_EQ( 1u, config.GetMaxVerbosityLevel() );

    m_settings.SetNumeric( "Logs.Audit.LogVerbosityLevel", 61 );
    m_settings.SetNumeric( "Logs.Audit.LogRollCount", 2000 );
    m_settings.SetNumeric( "Logs.Audit.ExcludeFromMainLogFlag", 0 );
    // The base size under the destination's key is no value of it: the main size is its default.
    m_settings.SetNumeric( "Logs.Audit.LogFileSize", 2048 );
    destinations = config.GetLogDestinations();
    ASSERT_EQ( 1u, destinations.size() );
    EXPECT_EQ( 61u, destinations[0]->GetVerbosityLevel() );
    EXPECT_EQ( 1000u, destinations[0]->GetRollCount() );
    EXPECT_EQ( 5000u, destinations[0]->GetSizeLimitInBytes() );
    EXPECT_FALSE( destinations[0]->GetExcludeFromMainLog() );
    EXPECT_EQ( 1u, config.GetLogVerbosityLevel() );
    EXPECT_EQ( 61u, config.GetMaxVerbosityLevel() );
}

TEST_F( AppLogConfigTest, AnAgentDestinationReadsThePlainKeysOverTheClientValues ) {
    m_settings.SetNumeric( "ClientLogRollCount", 3 );
    m_settings.SetNumeric( "ClientLogFileSizeInBytes", 4096 );
    m_settings.SetNumeric( "MonitorLogVerbosityLevel", 71 );
    m_settings.SetString( "Logs.Audit.FilterRegex", "audit" );
    m_settings.SetNumeric( "Logs.Audit.LogFileSizeInBytes", 8192 );
    ClientMonitorAppLogConfig const monitor( m_settings, Folder() );

    auto const destinations = monitor.GetLogDestinations();
    ASSERT_EQ( 1u, destinations.size() );
    EXPECT_EQ( 3u, destinations[0]->GetRollCount() );
    EXPECT_EQ( 8192u, destinations[0]->GetSizeLimitInBytes() );
    EXPECT_EQ( 71u, destinations[0]->GetVerbosityLevel() );

    // The agent's "Client" form under the destination is not one of its keys.
    m_settings.SetNumeric( "Logs.Audit.ClientLogRollCount", 6 );
    EXPECT_EQ( 3u, monitor.GetLogDestinations()[0]->GetRollCount() );
    m_settings.SetNumeric( "Logs.Audit.LogRollCount", 6 );
    EXPECT_EQ( 6u, monitor.GetLogDestinations()[0]->GetRollCount() );
}

TEST_F( AppLogConfigTest, ChildrenWithoutAFilterAreNoDestinations ) {
    // Status-log settings kept under "Logs" and definitions with no or an empty filter.
    m_settings.SetNumeric( "Logs.StatusLogLevel", 40 );
    m_settings.SetNumeric( "Logs.NoFilter.LogVerbosityLevel", 50 );
    m_settings.SetString( "Logs.EmptyFilter.FilterRegex", "" );
    // A filter kept as a number is no filter.
    m_settings.SetNumeric( "Logs.NumericFilter.FilterRegex", 7 );
    CapturedLog log;
    AppLogConfig const config( m_settings, Folder() );
    EXPECT_TRUE( config.GetLogDestinations().empty() );
    EXPECT_EQ( 1u, config.GetMaxVerbosityLevel() );
    EXPECT_TRUE( log.Statements().empty() ) << log.AllText();
}

TEST_F( AppLogConfigTest, AnInvalidDefinitionIsLoggedAndTheOthersRemain ) {
    m_settings.SetString( "Logs.beta.FilterRegex", "beta" );
    m_settings.SetString( "Logs.Broken.FilterRegex", "(unclosed" );
    m_settings.SetString( "Logs.Alpha.FilterRegex", "alpha" );
    // Not only a bad expression: an empty folder cannot be a destination either.
    m_settings.SetString( "Logs.Gamma.FilterRegex", "gamma" );
    m_settings.SetString( "Logs.Gamma.LogPath", "" );
    CapturedLog log( 1 );
    AppLogConfig const config( m_settings, Folder() );

    auto const destinations = config.GetLogDestinations();
    // Byte order of the keys: upper case before lower case.
    ASSERT_EQ( 2u, destinations.size() );
    EXPECT_EQ( "Alpha", destinations[0]->GetBaseName() );
    EXPECT_EQ( "beta", destinations[1]->GetBaseName() );

    auto const statements = log.Statements();
    ASSERT_EQ( 2u, statements.size() ) << log.AllText();
    for ( auto const& statement : statements ) {
        EXPECT_EQ( 0u, statement.level );
        EXPECT_EQ( LogName::General, statement.name );
        EXPECT_EQ( 0u, statement.text.find( "Invalid regex filter log definition: " ) )
            << statement.text;
        EXPECT_EQ( '\n', statement.text.back() );
    }
    EXPECT_TRUE( log.Contains( "Invalid regex filter log definition: InvalidLogDestination:  " ) )
        << log.AllText();
}

}  // namespace
