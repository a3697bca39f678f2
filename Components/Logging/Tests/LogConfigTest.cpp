// LogConfigTest.cpp - the fixed defaults, the override and the largest verbosity of a
// configuration.

#include "Logging/LogConfig.h"

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "Logging/LogDestination.h"

namespace {

// Supplies only what LogConfigWithDefaults leaves open.
class MinimalConfig : public LogConfigWithDefaults {
public:
    std::string GetLogFolderPath() const override { return "/var/log/korvel"; }

    unsigned GetLogRollZipCount() const override { return 10; }

    unsigned GetLogFileSizeInBytes() const override { return 1000; }

    unsigned GetLogFileSizeInMessages() const override { return 7; }

    unsigned GetNamedLogRollCount( LogName name ) const override {
        return GetNamedLogDefaultRollCount( name );
    }

    unsigned GetNamedLogRollZipCount( LogName name ) const override {
        return GetNamedLogDefaultRollZipCount( name );
    }

    unsigned GetNamedLogFileSizeInBytes( LogName ) const override { return 2000; }

    unsigned GetNamedLogFileSizeInMessages( LogName ) const override { return 3; }

    unsigned GetLogVerbosityLevel() const override { return 41; }
};

TEST( LogConfigTest, DefaultsOfTheBase ) {
    MinimalConfig const config;
    EXPECT_EQ( "log", config.GetLogFileName() );
    EXPECT_EQ( 9u, config.GetLogRollCount() );
    EXPECT_FALSE( config.GetExcludeFromMainLogFlag() );
    EXPECT_TRUE( config.GetLogDestinations().empty() );
    EXPECT_EQ( MakeGlobalNamedLogsMap(), config.GetNamedLogs() );
    EXPECT_EQ( 41u, config.GetMaxVerbosityLevel() );
}

TEST( LogConfigTest, OverrideAnswersWithItsOwnValuesWhereSet ) {
    MinimalConfig const underlying;
    LogConfigOverride config( underlying );

    config.SetLogFileName( "continuous" );
    config.SetLogFolderPath( "/tmp/elsewhere" );
    config.SetLogVerbosityLevel( 91 );
    config.SetExcludeFromMainLogFlag( 2 );
    config.SetLogFileSizeInBytes( 5000 );
    config.SetLogFileSizeInMessages( 0 );
    config.SetNamedLogs( std::map<LogName, std::string>{ { LogName::Sql, "queries" } } );
    EXPECT_EQ( "continuous", config.GetLogFileName() );
    EXPECT_EQ( "/tmp/elsewhere", config.GetLogFolderPath() );
    EXPECT_EQ( 91u, config.GetLogVerbosityLevel() );
    EXPECT_TRUE( config.GetExcludeFromMainLogFlag() );
    EXPECT_EQ( 0u, config.GetLogFileSizeInMessages() );
    EXPECT_EQ( 1u, config.GetNamedLogs().size() );
    // A size override holds for every named log.
    for ( unsigned name = 0; name <= 10; ++name ) {
        EXPECT_EQ( 5000u, config.GetNamedLogFileSizeInBytes( static_cast<LogName>( name ) ) );
        EXPECT_EQ( 0u, config.GetNamedLogFileSizeInMessages( static_cast<LogName>( name ) ) );
    }
    // Roll counts always come from underneath.
    EXPECT_EQ( 9u, config.GetLogRollCount() );
    EXPECT_EQ( 10u, config.GetLogRollZipCount() );
    EXPECT_EQ( 1u, config.GetNamedLogRollCount( LogName::ActionHistory ) );
    EXPECT_EQ( 5u, config.GetNamedLogRollZipCount( LogName::SensorHistory ) );

    // Empty texts, all bits set and empty Potentials remove the overrides.
    config.SetLogFileName( "" );
    config.SetLogFolderPath( "" );
    config.SetLogVerbosityLevel( 4294967295u );
    config.SetExcludeFromMainLogFlag( 4294967295u );
    config.SetLogFileSizeInBytes( 4294967295u );
    config.SetLogFileSizeInMessages( 4294967295u );
    config.SetNamedLogs( Potential<std::map<LogName, std::string>>() );
    EXPECT_EQ( "log", config.GetLogFileName() );
    EXPECT_EQ( "/var/log/korvel", config.GetLogFolderPath() );
    EXPECT_EQ( 41u, config.GetLogVerbosityLevel() );
    EXPECT_FALSE( config.GetExcludeFromMainLogFlag() );
    EXPECT_EQ( 1000u, config.GetLogFileSizeInBytes() );
    EXPECT_EQ( 7u, config.GetLogFileSizeInMessages() );
    EXPECT_EQ( 2000u, config.GetNamedLogFileSizeInBytes( LogName::Auth ) );
    EXPECT_EQ( 3u, config.GetNamedLogFileSizeInMessages( LogName::Auth ) );
    EXPECT_EQ( 11u, config.GetNamedLogs().size() );

    config.SetExcludeFromMainLogFlag( 0 );
    EXPECT_FALSE( config.GetExcludeFromMainLogFlag() );
}

TEST( LogConfigTest, MaxVerbosityIncludesTheExtraDestinations ) {
    TempLogFolder folder;
    TestLogConfig config( folder.GetPath().string() );
    config.verbosity = 1;
    EXPECT_EQ( 1u, config.GetMaxVerbosityLevel() );

    TestLogConfig audit = config;
    audit.verbosity = 61;
    config.destinations.push_back(
        std::make_shared<RegexFilterLogDestination>( "Audit", "audit", audit ) );
    EXPECT_EQ( 61u, config.GetMaxVerbosityLevel() );

    // The destinations of an override are shared, not rebuilt.
    LogConfigOverride overridden( config );
    overridden.SetLogDestinations( std::vector<std::shared_ptr<LogDestination>>() );
    EXPECT_EQ( 1u, overridden.GetMaxVerbosityLevel() );
    overridden.SetLogDestinations( Potential<std::vector<std::shared_ptr<LogDestination>>>() );
    EXPECT_EQ( config.destinations[0], overridden.GetLogDestinations().at( 0 ) );
}

}  // namespace
