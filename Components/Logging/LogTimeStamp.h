// LogTimeStamp.h - the prefix of every log line: UTC time, level, thread id and thread name.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Foundation/Range.h"

// Builds line prefixes such as "2017-05-25T12:34:56.789Z[40:012345:LogSerializingThread] " in a
// fixed buffer without allocating. The calendar conversion runs once per second of item time:
// lines of the same second reuse the date. Not synchronised: one user at a time.
class LogTimeStampFormatter {
public:
    // Thread names longer than this are cut.
    static constexpr std::size_t MAX_THREAD_NAME = 218;

    LogTimeStampFormatter() = default;

    LogTimeStampFormatter( LogTimeStampFormatter const& ) = delete;
    LogTimeStampFormatter& operator=( LogTimeStampFormatter const& ) = delete;

    // Builds the prefix; read it with Prefix() until the next call.
    void Format( std::uint64_t timeMillis,
                 unsigned level,
                 unsigned threadId,
                 std::string const& threadName );

    Range<std::uint8_t const*> Prefix() const;

    std::string PrefixText() const { return std::string( m_buffer, m_prefixLength ); }

private:
    void PrepareDateTime( std::int64_t second );

    std::int64_t m_preparedSecond = -1;
    std::size_t m_dateLength = 0;
    std::size_t m_prefixLength = 0;
    char m_buffer[256] = {};
};

// The prefix for the current time, the level and thread id, and no thread name.
std::string LogTimeStamp( unsigned level, unsigned threadId );
