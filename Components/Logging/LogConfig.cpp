// LogConfig.cpp - the fixed defaults of log configurations and the overriding configuration.

#include "Logging/LogConfig.h"

#include "Logging/LogDestination.h"

namespace {

template <typename T>
Potential<T> UnlessEqual( T const& value, T const& removing ) {
    return value == removing ? Potential<T>() : Potential<T>( value );
}

}  // namespace

unsigned LogConfig::GetMaxVerbosityLevel() const {
    unsigned level = GetLogVerbosityLevel();
    for ( auto const& destination : GetLogDestinations() ) {
        level = std::max( level, destination->GetVerbosityLevel() );
    }
    return level;
}

std::string LogConfigWithDefaults::GetLogFileName() const {
    return "log";
}

unsigned LogConfigWithDefaults::GetLogRollCount() const {
    return 9;
}

bool LogConfigWithDefaults::GetExcludeFromMainLogFlag() const {
    return false;
}

std::vector<std::shared_ptr<LogDestination>> LogConfigWithDefaults::GetLogDestinations() const {
    return {};
}

std::map<LogName, std::string> LogConfigWithDefaults::GetNamedLogs() const {
    return MakeGlobalNamedLogsMap();
}

LogConfigOverride::LogConfigOverride( LogConfig const& underlying ) : m_underlying( underlying ) {}

std::string LogConfigOverride::GetLogFolderPath() const {
    return m_folderPath.Exists() ? m_folderPath.Get() : m_underlying.GetLogFolderPath();
}

std::string LogConfigOverride::GetLogFileName() const {
    return m_fileName.Exists() ? m_fileName.Get() : m_underlying.GetLogFileName();
}

unsigned LogConfigOverride::GetLogRollCount() const {
    return m_underlying.GetLogRollCount();
}

unsigned LogConfigOverride::GetLogRollZipCount() const {
    return m_underlying.GetLogRollZipCount();
}

unsigned LogConfigOverride::GetLogFileSizeInBytes() const {
    return m_fileSizeInBytes.Exists() ? m_fileSizeInBytes.Get()
                                      : m_underlying.GetLogFileSizeInBytes();
}

unsigned LogConfigOverride::GetLogFileSizeInMessages() const {
    return m_fileSizeInMessages.Exists() ? m_fileSizeInMessages.Get()
                                         : m_underlying.GetLogFileSizeInMessages();
}

unsigned LogConfigOverride::GetNamedLogRollCount( LogName name ) const {
    return m_underlying.GetNamedLogRollCount( name );
}

unsigned LogConfigOverride::GetNamedLogRollZipCount( LogName name ) const {
    return m_underlying.GetNamedLogRollZipCount( name );
}

unsigned LogConfigOverride::GetNamedLogFileSizeInBytes( LogName name ) const {
    return m_fileSizeInBytes.Exists() ? m_fileSizeInBytes.Get()
                                      : m_underlying.GetNamedLogFileSizeInBytes( name );
}

unsigned LogConfigOverride::GetNamedLogFileSizeInMessages( LogName name ) const {
    return m_fileSizeInMessages.Exists() ? m_fileSizeInMessages.Get()
                                         : m_underlying.GetNamedLogFileSizeInMessages( name );
}

unsigned LogConfigOverride::GetLogVerbosityLevel() const {
    return m_verbosityLevel.Exists() ? m_verbosityLevel.Get() : m_underlying.GetLogVerbosityLevel();
}

bool LogConfigOverride::GetExcludeFromMainLogFlag() const {
    return m_excludeFromMainLog.Exists() ? m_excludeFromMainLog.Get()
                                         : m_underlying.GetExcludeFromMainLogFlag();
}

std::vector<std::shared_ptr<LogDestination>> LogConfigOverride::GetLogDestinations() const {
    return m_destinations.Exists() ? m_destinations.Get() : m_underlying.GetLogDestinations();
}

std::map<LogName, std::string> LogConfigOverride::GetNamedLogs() const {
    return m_namedLogs.Exists() ? m_namedLogs.Get() : m_underlying.GetNamedLogs();
}

void LogConfigOverride::SetLogFileName( std::string const& name ) {
    m_fileName = UnlessEqual( name, std::string() );
}

void LogConfigOverride::SetLogFolderPath( std::string const& folder ) {
    m_folderPath = UnlessEqual( folder, std::string() );
}

void LogConfigOverride::SetLogFileSizeInBytes( unsigned size ) {
    m_fileSizeInBytes = UnlessEqual( size, NO_OVERRIDE );
}

void LogConfigOverride::SetLogFileSizeInMessages( unsigned count ) {
    m_fileSizeInMessages = UnlessEqual( count, NO_OVERRIDE );
}

void LogConfigOverride::SetLogVerbosityLevel( unsigned level ) {
    m_verbosityLevel = UnlessEqual( level, NO_OVERRIDE );
}

void LogConfigOverride::SetExcludeFromMainLogFlag( unsigned value ) {
    m_excludeFromMainLog = value == NO_OVERRIDE ? Potential<bool>() : Potential<bool>( value != 0 );
}

void LogConfigOverride::SetLogDestinations(
    Potential<std::vector<std::shared_ptr<LogDestination>>> const& destinations ) {
    m_destinations = destinations;
}

void LogConfigOverride::SetNamedLogs( Potential<std::map<LogName, std::string>> const& logs ) {
    m_namedLogs = logs;
}
