// LogConfig.h - the interface of a log configuration, its base with fixed defaults and the
// override that replaces selected values of another configuration.

#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/LogStream.h"
#include "Foundation/Potential.h"

class LogDestination;

// Where the log files lie, what they are called, when they roll, how many rolls are kept, how
// verbose the main log is and which extra and named logs exist. Read-only once handed on, so
// every getter may be called from any thread.
class LogConfig {
public:
    virtual ~LogConfig() = default;

    virtual std::string GetLogFolderPath() const = 0;
    // Base name of the main log's files.
    virtual std::string GetLogFileName() const = 0;
    virtual unsigned GetLogRollCount() const = 0;
    virtual unsigned GetLogRollZipCount() const = 0;
    virtual unsigned GetLogFileSizeInBytes() const = 0;
    virtual unsigned GetLogFileSizeInMessages() const = 0;
    virtual unsigned GetNamedLogRollCount( LogName name ) const = 0;
    virtual unsigned GetNamedLogRollZipCount( LogName name ) const = 0;
    virtual unsigned GetNamedLogFileSizeInBytes( LogName name ) const = 0;
    virtual unsigned GetNamedLogFileSizeInMessages( LogName name ) const = 0;
    // A statement goes to the main log when its level is below this.
    virtual unsigned GetLogVerbosityLevel() const = 0;
    // Statements that a destination built from this configuration takes stay out of the main log.
    virtual bool GetExcludeFromMainLogFlag() const = 0;
    // The extra filtered destinations, built anew on every call.
    virtual std::vector<std::shared_ptr<LogDestination>> GetLogDestinations() const = 0;
    // The named logs with their file base names.
    virtual std::map<LogName, std::string> GetNamedLogs() const = 0;

    // The largest verbosity of the main log and of every extra destination: the dynamic threshold
    // under which every statement some destination may write is produced.
    unsigned GetMaxVerbosityLevel() const;
};

// Fixes the file name ("log"), the roll count (9), the exclude flag (false), no extra
// destinations and all eleven named logs; everything else stays to be supplied.
class LogConfigWithDefaults : public LogConfig {
public:
    std::string GetLogFileName() const override;
    unsigned GetLogRollCount() const override;
    bool GetExcludeFromMainLogFlag() const override;
    std::vector<std::shared_ptr<LogDestination>> GetLogDestinations() const override;
    std::map<LogName, std::string> GetNamedLogs() const override;
};

// Answers with its own value where one is set and with the underlying configuration's otherwise.
// Roll counts cannot be overridden; a size override applies to every named log too. Setters are
// called before the override is handed on; the underlying configuration must outlive it.
class LogConfigOverride : public LogConfig {
public:
    // The value of the numeric setters that removes their override.
    static constexpr unsigned NO_OVERRIDE = 4294967295u;

    explicit LogConfigOverride( LogConfig const& underlying );

    std::string GetLogFolderPath() const override;
    std::string GetLogFileName() const override;
    unsigned GetLogRollCount() const override;
    unsigned GetLogRollZipCount() const override;
    unsigned GetLogFileSizeInBytes() const override;
    unsigned GetLogFileSizeInMessages() const override;
    unsigned GetNamedLogRollCount( LogName name ) const override;
    unsigned GetNamedLogRollZipCount( LogName name ) const override;
    unsigned GetNamedLogFileSizeInBytes( LogName name ) const override;
    unsigned GetNamedLogFileSizeInMessages( LogName name ) const override;
    unsigned GetLogVerbosityLevel() const override;
    bool GetExcludeFromMainLogFlag() const override;
    std::vector<std::shared_ptr<LogDestination>> GetLogDestinations() const override;
    std::map<LogName, std::string> GetNamedLogs() const override;

    // An empty text removes the override.
    void SetLogFileName( std::string const& name );
    void SetLogFolderPath( std::string const& folder );
    // NO_OVERRIDE removes the override.
    void SetLogFileSizeInBytes( unsigned size );
    void SetLogFileSizeInMessages( unsigned count );
    void SetLogVerbosityLevel( unsigned level );
    // NO_OVERRIDE removes the override; any other value sets the flag to value != 0.
    void SetExcludeFromMainLogFlag( unsigned value );
    // An empty Potential removes the override.
    void SetLogDestinations(
        Potential<std::vector<std::shared_ptr<LogDestination>>> const& destinations );
    void SetNamedLogs( Potential<std::map<LogName, std::string>> const& logs );

private:
    LogConfig const& m_underlying;
    Potential<std::string> m_fileName;
    Potential<std::string> m_folderPath;
    Potential<unsigned> m_fileSizeInBytes;
    Potential<unsigned> m_fileSizeInMessages;
    Potential<unsigned> m_verbosityLevel;
    Potential<bool> m_excludeFromMainLog;
    Potential<std::vector<std::shared_ptr<LogDestination>>> m_destinations;
    Potential<std::map<LogName, std::string>> m_namedLogs;
};
