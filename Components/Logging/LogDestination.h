// LogDestination.h - numbered, rolled sets of log files: the open file of a set, the destinations
// of named logs and of filtered logs, and the rolling of a set.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Foundation/BufferingSink.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/Owned.h"
#include "Foundation/UnixFileSink.h"

class LogConfig;
struct LogItem;

// The open current file of a destination: appended to (created with mode 0640 before the umask,
// closed on exec) through an 8 KiB buffer. Destroying it writes the buffer out, ignoring a
// failure; call Flush first to see one.
class LogItemSink {
public:
    // Throws the ErrnoException "Failed to open file ..." of UnixFileSink.
    explicit LogItemSink( boost::filesystem::path const& path );
    ~LogItemSink();

    LogItemSink( LogItemSink const& ) = delete;
    LogItemSink& operator=( LogItemSink const& ) = delete;

    // Buffered write of the prefix, then the text, then a line end unless the text ends with one:
    // every record is one line to tools that read logs by line. The number of bytes written.
    unsigned long Write( Range<std::uint8_t const*> prefix, Range<std::uint8_t const*> text );

    // Writes out what the buffer holds; throws when the file cannot be written.
    void Flush();

private:
    UnixFileSink m_file;
    std::uint8_t m_buffer[8192];
    BufferingSink m_buffering;
};

// One numbered set of files in the log folder, with folder F, base name B, R rolled plain files
// and Z rolled zipped files: F/B0.txt (current), F/B1.txt .. F/BR.txt (1 newest) and
// F/B(R+1).txt.zip .. F/B(R+Z).txt.zip. A destination takes the statements that match it and
// whose level is below its verbosity. After construction it is used by one thread at a time (the
// log-serialising thread); held by shared_ptr since configurations and outputs share it.
class LogDestination {
public:
    class InvalidLogDestination : public DetailedException {
    public:
        explicit InvalidLogDestination( std::string const& reason )
            : DetailedException( "InvalidLogDestination:  " + reason ) {}
    };

    // Values from the configuration's main-log getters. Throws InvalidLogDestination for an empty
    // folder or base name, and errors other than absence while looking at the current file.
    LogDestination( std::string const& baseName, LogConfig const& config );
    LogDestination( boost::filesystem::path folder,
                    std::string const& baseName,
                    unsigned rollCount,
                    unsigned rollZipCount,
                    unsigned sizeLimitBytes,
                    unsigned sizeLimitMessages,
                    unsigned verbosity,
                    bool excludeFromMainLog );
    virtual ~LogDestination();

    LogDestination( LogDestination const& ) = delete;
    LogDestination& operator=( LogDestination const& ) = delete;

    // The current file has reached the byte limit or the statement limit (0: no limit).
    virtual bool ShouldRoll() const;
    virtual bool Matches( LogItem const& item ) const = 0;

    // F/B<min(n, R)>.txt.
    boost::filesystem::path GetLogFilePath( unsigned n ) const;
    // F/B<R + 1 + min(n, Z - 1)>.txt.zip; meaningful only when Z > 0.
    boost::filesystem::path GetLogFileZipPath( unsigned n ) const;

    bool ShouldLog( LogItem const& item ) const;

    // The open current file, opened on first use.
    LogItemSink* GetLogStream();
    // Writes prefix and text to the current file and counts them.
    void Output( Range<std::uint8_t const*> prefix, LogItem const& item );
    // Writes out and closes the current file. The file is closed even when writing out fails,
    // which then throws.
    void CloseLogStream();
    // Counts restart: no statements, and the bytes the current file already holds.
    void ResetCounts();

    boost::filesystem::path const& GetFolder() const { return m_folder; }

    std::string const& GetBaseName() const { return m_baseName; }

    unsigned GetRollCount() const { return m_rollCount; }

    unsigned GetRollZipCount() const { return m_rollZipCount; }

    unsigned GetSizeLimitInBytes() const { return m_sizeLimitBytes; }

    unsigned GetSizeLimitInMessages() const { return m_sizeLimitMessages; }

    unsigned GetBytesWritten() const { return m_bytesWritten; }

    unsigned GetMessagesWritten() const { return m_messagesWritten; }

    unsigned GetVerbosityLevel() const { return m_verbosityLevel; }

    bool GetExcludeFromMainLog() const { return m_excludeFromMainLog; }

    // Whether a failed roll of this destination has been reported since it last rolled well, so
    // a roll that keeps failing is reported once rather than after every pass.
    bool& RollFailureReported() { return m_rollFailureReported; }

protected:
    // For destinations that take their limits from other getters of the configuration.
    void SetLimits( unsigned rollCount,
                    unsigned rollZipCount,
                    unsigned sizeLimitBytes,
                    unsigned sizeLimitMessages );

    void SetExcludeFromMainLog( bool exclude ) { m_excludeFromMainLog = exclude; }

private:
    void CheckNames() const;

    boost::filesystem::path m_folder;
    std::string m_baseName;
    unsigned m_rollCount;
    unsigned m_rollZipCount;
    unsigned m_sizeLimitBytes;
    unsigned m_bytesWritten = 0;
    unsigned m_sizeLimitMessages;
    unsigned m_messagesWritten = 0;
    unsigned m_verbosityLevel;
    bool m_excludeFromMainLog;
    bool m_rollFailureReported = false;
    Owned<LogItemSink*> m_stream;
};

// The files of one named log; the general log's is the main log. Always excluded from the main
// log; rolls and sizes come from the configuration's named getters, the verbosity from the main
// one.
class NamedLogDestination : public LogDestination {
public:
    NamedLogDestination( LogName log, std::string const& baseName, LogConfig const& config );

    bool Matches( LogItem const& item ) const override;

    LogName GetLogName() const { return m_log; }

private:
    LogName m_log;
};

// Takes the statements whose text contains a match of a case-insensitive regular expression
// (boost's default syntax, in which the dot also matches a line feed).
class RegexFilterLogDestination : public LogDestination {
public:
    // Throws the regular-expression error for an invalid filter.
    RegexFilterLogDestination( std::string const& name,
                               std::string const& filter,
                               LogConfig const& config );
    ~RegexFilterLogDestination() override;

    bool Matches( LogItem const& item ) const override;

private:
    struct Filter;
    std::unique_ptr<Filter const> m_filter;
};

// Shifts the destination's set by one: the current file becomes 1, plain file R is zipped into
// R+1 and what falls off the end is removed; then the counts restart. Rename and remove failures
// are logged on the general log at level 10 and the roll goes on; zip failures and errors other
// than absence while looking at a file propagate, and the counts then stay, so the destination
// rolls again later.
void RollLog( LogDestination& destination );

// Rolls every destination, in order, that should roll.
void MaybeRollLogs( std::vector<std::shared_ptr<LogDestination>> const& destinations );
