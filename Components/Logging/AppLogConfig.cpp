// AppLogConfig.cpp - the log configurations read from a role's settings store.

#include "Logging/AppLogConfig.h"

#include <utility>

#include "Config/AppConfig.h"
#include "Config/AppConfigUtil.h"
#include "Foundation/Exceptions.h"
#include "Logging/LogDestination.h"

namespace {

constexpr unsigned MAX_ROLL_COUNT = 1000;
constexpr unsigned MAX_FILE_SIZE_IN_BYTES = 1048576000;
constexpr unsigned MAX_FILE_SIZE_IN_MESSAGES = 1000000000;
constexpr unsigned MAX_VERBOSITY_LEVEL = 1000;

constexpr unsigned DEFAULT_ROLL_COUNT = 9;
constexpr unsigned DEFAULT_ROLL_ZIP_COUNT = 10;
constexpr unsigned DEFAULT_BASE_FILE_SIZE = 10485760;
constexpr unsigned MIN_BASE_FILE_SIZE = 1024;
constexpr unsigned DEFAULT_VERBOSITY_LEVEL = 1;

}  // namespace

AppLogConfig::AppLogConfig( AppConfig const& settings, boost::filesystem::path folder )
    : m_settings( settings ), m_defaultFolder( folder.string() ) {}

AppLogConfig::AppLogConfig( AppConfig const& settings,
                            LogConfig const& fallback,
                            std::string const& prefix )
    : m_settings( settings ), m_fallback( &fallback ), m_prefix( prefix ) {}

unsigned AppLogConfig::ReadNumber( std::string const& name,
                                   unsigned defaultValue,
                                   unsigned maximum ) const {
    return m_settings.GetNumericWith( AppConfigUtil::Join( m_prefix, name ), defaultValue )
        .Min( 0 )
        .Max( maximum )
        .Get();
}

std::string AppLogConfig::ReadString( std::string const& name,
                                      std::string const& defaultValue ) const {
    return m_settings.GetStringOr( AppConfigUtil::Join( m_prefix, name ), defaultValue );
}

unsigned AppLogConfig::GetBaseFileSize() const {
    return m_settings
        .GetNumericWith( AppConfigUtil::Join( m_prefix, "LogFileSize" ), DEFAULT_BASE_FILE_SIZE )
        .Min( MIN_BASE_FILE_SIZE )
        .Max( MAX_FILE_SIZE_IN_BYTES )
        .Get();
}

std::string AppLogConfig::GetLogFolderPath() const {
    return ReadString( "LogPath", m_fallback ? m_fallback->GetLogFolderPath() : m_defaultFolder );
}

std::string AppLogConfig::GetLogFileName() const {
    return "log";
}

unsigned AppLogConfig::GetLogRollCount() const {
    return ReadNumber( "LogRollCount",
                       m_fallback ? m_fallback->GetLogRollCount() : DEFAULT_ROLL_COUNT,
                       MAX_ROLL_COUNT );
}

unsigned AppLogConfig::GetLogRollZipCount() const {
    return ReadNumber( "LogRollZipCount",
                       m_fallback ? m_fallback->GetLogRollZipCount() : DEFAULT_ROLL_ZIP_COUNT,
                       MAX_ROLL_COUNT );
}

unsigned AppLogConfig::GetLogFileSizeInBytes() const {
    return ReadNumber( "LogFileSizeInBytes",
                       m_fallback ? m_fallback->GetLogFileSizeInBytes() : GetBaseFileSize(),
                       MAX_FILE_SIZE_IN_BYTES );
}

unsigned AppLogConfig::GetLogFileSizeInMessages() const {
    return ReadNumber( "LogFileSizeInMessages",
                       m_fallback ? m_fallback->GetLogFileSizeInMessages() : 0,
                       MAX_FILE_SIZE_IN_MESSAGES );
}

unsigned AppLogConfig::GetNamedLogRollCount( LogName name ) const {
    std::string const key = GetNamedLogSettingName( name ) + "RollCount";
    return ReadNumber(
        key,
        m_fallback ? m_fallback->GetNamedLogRollCount( name ) : GetNamedLogDefaultRollCount( name ),
        MAX_ROLL_COUNT );
}

unsigned AppLogConfig::GetNamedLogRollZipCount( LogName name ) const {
    std::string const key = GetNamedLogSettingName( name ) + "RollZipCount";
    return ReadNumber( key,
                       m_fallback ? m_fallback->GetNamedLogRollZipCount( name )
                                  : GetNamedLogDefaultRollZipCount( name ),
                       MAX_ROLL_COUNT );
}

unsigned AppLogConfig::GetNamedLogFileSizeInBytes( LogName name ) const {
    std::string const key = GetNamedLogSettingName( name ) + "FileSizeInBytes";
    return ReadNumber(
        key, m_fallback ? m_fallback->GetNamedLogFileSizeInBytes( name ) : GetBaseFileSize(),
        MAX_FILE_SIZE_IN_BYTES );
}

unsigned AppLogConfig::GetNamedLogFileSizeInMessages( LogName name ) const {
    std::string const key = GetNamedLogSettingName( name ) + "FileSizeInMessages";
    return ReadNumber( key, m_fallback ? m_fallback->GetNamedLogFileSizeInMessages( name ) : 0,
                       MAX_FILE_SIZE_IN_MESSAGES );
}

unsigned AppLogConfig::GetLogVerbosityLevel() const {
    return ReadNumber( "LogVerbosityLevel",
                       m_fallback ? m_fallback->GetLogVerbosityLevel() : DEFAULT_VERBOSITY_LEVEL,
                       MAX_VERBOSITY_LEVEL );
}

bool AppLogConfig::GetExcludeFromMainLogFlag() const {
    return m_settings.GetBoolOr( AppConfigUtil::Join( m_prefix, "ExcludeFromMainLogFlag" ),
                                 m_fallback ? m_fallback->GetExcludeFromMainLogFlag() : false );
}

std::vector<std::shared_ptr<LogDestination>> AppLogConfig::GetLogDestinations() const {
    std::vector<std::shared_ptr<LogDestination>> destinations;
    for ( std::string const& child :
          m_settings.GetChildKeys( AppConfigUtil::Join( m_prefix, "Logs" ) ) ) {
        std::string const name = AppConfigUtil::GetLeafKey( child );
        std::string const filter = m_settings.GetStringOr( child + ".FilterRegex", "" );
        // Plain settings kept under "Logs" (the status-log ones, for one) are no destinations.
        if ( name.empty() || filter.empty() ) {
            continue;
        }
        try {
            // The destination reads its values at once, so its configuration may go right away.
            AppLogConfig const config( m_settings, *this, child );
            destinations.push_back(
                std::make_shared<RegexFilterLogDestination>( name, filter, config ) );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Invalid regex filter log definition: " << WhatOfCaughtException()
                                                                   << std::endl );
        }
    }
    return destinations;
}

ClientAppLogConfig::ClientAppLogConfig( AppConfig const& settings, boost::filesystem::path folder )
    : AppLogConfig( settings, std::move( folder ) ) {}

unsigned ClientAppLogConfig::GetLogRollCount() const {
    return ReadNumber( "ClientLogRollCount", DEFAULT_ROLL_COUNT, MAX_ROLL_COUNT );
}

unsigned ClientAppLogConfig::GetLogRollZipCount() const {
    return ReadNumber( "ClientLogRollZipCount", DEFAULT_ROLL_ZIP_COUNT, MAX_ROLL_COUNT );
}

unsigned ClientAppLogConfig::GetLogFileSizeInBytes() const {
    return ReadNumber( "ClientLogFileSizeInBytes", GetBaseFileSize(), MAX_FILE_SIZE_IN_BYTES );
}

unsigned ClientAppLogConfig::GetLogFileSizeInMessages() const {
    return ReadNumber( "ClientLogFileSizeInMessages", 0, MAX_FILE_SIZE_IN_MESSAGES );
}

unsigned ClientAppLogConfig::GetNamedLogRollCount( LogName name ) const {
    std::string const key = "Client" + GetNamedLogSettingName( name ) + "RollCount";
    return ReadNumber( key, GetNamedLogDefaultRollCount( name ), MAX_ROLL_COUNT );
}

unsigned ClientAppLogConfig::GetNamedLogRollZipCount( LogName name ) const {
    std::string const key = "Client" + GetNamedLogSettingName( name ) + "RollZipCount";
    return ReadNumber( key, GetNamedLogDefaultRollZipCount( name ), MAX_ROLL_COUNT );
}

unsigned ClientAppLogConfig::GetNamedLogFileSizeInBytes( LogName name ) const {
    std::string const key = "Client" + GetNamedLogSettingName( name ) + "FileSizeInBytes";
    return ReadNumber( key, GetBaseFileSize(), MAX_FILE_SIZE_IN_BYTES );
}

unsigned ClientAppLogConfig::GetNamedLogFileSizeInMessages( LogName name ) const {
    std::string const key = "Client" + GetNamedLogSettingName( name ) + "FileSizeInMessages";
    return ReadNumber( key, 0, MAX_FILE_SIZE_IN_MESSAGES );
}

ClientMonitorAppLogConfig::ClientMonitorAppLogConfig( AppConfig const& settings,
                                                      boost::filesystem::path folder )
    : ClientAppLogConfig( settings, std::move( folder ) ) {}

std::string ClientMonitorAppLogConfig::GetLogFolderPath() const {
    return ReadString( "MonitorLogPath", AppLogConfig::GetLogFolderPath() );
}

unsigned ClientMonitorAppLogConfig::GetLogVerbosityLevel() const {
    return ReadNumber( "MonitorLogVerbosityLevel", AppLogConfig::GetLogVerbosityLevel(),
                       MAX_VERBOSITY_LEVEL );
}
