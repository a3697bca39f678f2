// AppLogConfig.h - the log configurations read from a role's settings store: the server's, the
// agent service processes' and the agent monitor's.

#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "Logging/LogConfig.h"

class AppConfig;

// Answers every value from the settings store at the moment of the call; nothing is cached, so a
// fresh read reflects changed settings. Keys are the setting names joined under the key prefix;
// numbers are clamped to their bounds, never rejected. A missing value takes the fallback
// configuration's answer when there is one, else a fixed default. The store and the fallback
// must outlive the configuration; reads may come from any thread the store allows.
class AppLogConfig : public LogConfigWithDefaults {
public:
    // The main configuration of a role: no fallback, no prefix; the folder is the default of
    // "LogPath".
    AppLogConfig( AppConfig const& settings, boost::filesystem::path folder );
    // A filtered destination's configuration: its settings under prefix, defaulting to fallback.
    AppLogConfig( AppConfig const& settings, LogConfig const& fallback, std::string const& prefix );

    std::string GetLogFolderPath() const override;
    std::string GetLogFileName() const override;
    unsigned GetLogRollCount() const override;
    unsigned GetLogRollZipCount() const override;
    unsigned GetLogFileSizeInBytes() const override;
    unsigned GetLogFileSizeInMessages() const override;
    // The named getters throw InvalidLogName for a value outside the eleven named logs.
    unsigned GetNamedLogRollCount( LogName name ) const override;
    unsigned GetNamedLogRollZipCount( LogName name ) const override;
    unsigned GetNamedLogFileSizeInBytes( LogName name ) const override;
    unsigned GetNamedLogFileSizeInMessages( LogName name ) const override;
    unsigned GetLogVerbosityLevel() const override;
    bool GetExcludeFromMainLogFlag() const override;
    // One regex-filtered destination per child of "Logs" that has a name and a "FilterRegex";
    // a definition that cannot be built is logged and left out.
    std::vector<std::shared_ptr<LogDestination>> GetLogDestinations() const override;

protected:
    // The number under the prefixed name, else defaultValue, clamped to 0..maximum.
    unsigned ReadNumber( std::string const& name, unsigned defaultValue, unsigned maximum ) const;
    std::string ReadString( std::string const& name, std::string const& defaultValue ) const;
    // "LogFileSize": only the default of the sizes in bytes.
    unsigned GetBaseFileSize() const;

    LogConfig const* GetFallback() const { return m_fallback; }

private:
    AppConfig const& m_settings;
    LogConfig const* m_fallback = nullptr;
    std::string m_prefix;
    std::string m_defaultFolder;
};

// The agent service processes' configuration: roll and size values come only from the
// "Client"-prefixed keys; folder, verbosity, exclude flag and destinations use the plain names.
class ClientAppLogConfig : public AppLogConfig {
public:
    ClientAppLogConfig( AppConfig const& settings, boost::filesystem::path folder );

    unsigned GetLogRollCount() const override;
    unsigned GetLogRollZipCount() const override;
    unsigned GetLogFileSizeInBytes() const override;
    unsigned GetLogFileSizeInMessages() const override;
    unsigned GetNamedLogRollCount( LogName name ) const override;
    unsigned GetNamedLogRollZipCount( LogName name ) const override;
    unsigned GetNamedLogFileSizeInBytes( LogName name ) const override;
    unsigned GetNamedLogFileSizeInMessages( LogName name ) const override;
};

// The agent monitor's configuration: its own folder and verbosity, defaulting to the agent's.
class ClientMonitorAppLogConfig : public ClientAppLogConfig {
public:
    ClientMonitorAppLogConfig( AppConfig const& settings, boost::filesystem::path folder );

    std::string GetLogFolderPath() const override;
    unsigned GetLogVerbosityLevel() const override;
};
