// LogTimeStamp.cpp - the line prefix of the log files.

#include "Logging/LogTimeStamp.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Runtime/Posix/PosixTime.h"

namespace {

// Writes the value's last `width` decimal digits with leading zeros.
void PutDigits( char* out, std::uint64_t value, int width ) {
    for ( int i = width - 1; i >= 0; --i ) {
        out[i] = static_cast<char>( '0' + value % 10 );
        value /= 10;
    }
}

}  // namespace

void LogTimeStampFormatter::PrepareDateTime( std::int64_t second ) {
    tm fields{};
    time_t const t = static_cast<time_t>( second );
    if ( gmtime_r( &t, &fields ) == nullptr ) {
        // Beyond the calendar's range: a recognisably empty date rather than stale digits.
        fields = tm{};
        fields.tm_year = -1900;
        fields.tm_mon = -1;
    }
    char* out = m_buffer;
    PutDigits( out, static_cast<std::uint64_t>( fields.tm_year + 1900 ) % 10000, 4 );
    out[4] = '-';
    PutDigits( out + 5, static_cast<std::uint64_t>( fields.tm_mon + 1 ), 2 );
    out[7] = '-';
    PutDigits( out + 8, static_cast<std::uint64_t>( fields.tm_mday ), 2 );
    out[10] = 'T';
    PutDigits( out + 11, static_cast<std::uint64_t>( fields.tm_hour ), 2 );
    out[13] = ':';
    PutDigits( out + 14, static_cast<std::uint64_t>( fields.tm_min ), 2 );
    out[16] = ':';
    PutDigits( out + 17, static_cast<std::uint64_t>( fields.tm_sec ), 2 );
    m_dateLength = 19;
    m_preparedSecond = second;
}

void LogTimeStampFormatter::Format( std::uint64_t timeMillis,
                                    unsigned level,
                                    unsigned threadId,
                                    std::string const& threadName ) {
    // Seconds beyond time_t's range are clamped; they cannot be converted anyway.
    std::int64_t const second = static_cast<std::int64_t>(
        std::min<std::uint64_t>( timeMillis / 1000, std::numeric_limits<std::int64_t>::max() ) );
    if ( second != m_preparedSecond ) {
        PrepareDateTime( second );
    }
    char* out = m_buffer;
    out[19] = '.';
    PutDigits( out + 20, timeMillis % 1000, 3 );
    out[23] = 'Z';
    out[24] = '[';
    PutDigits( out + 25, level % 100, 2 );
    out[27] = ':';
    PutDigits( out + 28, threadId % 1000000, 6 );
    out[34] = ':';
    std::size_t const nameLength = std::min( threadName.size(), MAX_THREAD_NAME );
    std::memcpy( out + 35, threadName.data(), nameLength );
    out[35 + nameLength] = ']';
    out[36 + nameLength] = ' ';
    out[37 + nameLength] = '\0';
    m_prefixLength = 37 + nameLength;
}

Range<std::uint8_t const*> LogTimeStampFormatter::Prefix() const {
    auto const* begin = reinterpret_cast<std::uint8_t const*>( m_buffer );
    return Range<std::uint8_t const*>( begin, begin + m_prefixLength );
}

std::string LogTimeStamp( unsigned level, unsigned threadId ) {
    LogTimeStampFormatter formatter;
    formatter.Format( static_cast<std::uint64_t>( Posix::NowUnixTimeMillis() ), level, threadId,
                      std::string() );
    return formatter.PrefixText();
}
