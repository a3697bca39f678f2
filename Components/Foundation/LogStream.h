// LogStream.h - log statements, named logs, the process log output, the dynamic threshold and
// the log mutex.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "Foundation/Exceptions.h"

namespace boost::filesystem {
class path;
}

// The named logs. The general log takes nearly every statement; each other collects one concern
// into files of its own.
enum class LogName : std::uint32_t {
    General = 0,
    DownloadCatalogCleaner = 1,
    PackageCleaner = 2,
    Sql = 3,
    Rbac = 4,
    Auth = 5,
    ContentDependency = 6,
    Ldap = 7,
    ActionHistory = 8,
    SensorHistory = 9,
    CorruptConfig = 10,
};

// Thrown for a LogName value outside the eleven named logs.
class InvalidLogName : public BasicException {};

// "Log", "DownloadLog", ...: the prefix of the log's setting keys.
std::string GetNamedLogSettingName( LogName name );
unsigned GetNamedLogDefaultRollCount( LogName name );
unsigned GetNamedLogDefaultRollZipCount( LogName name );
// All eleven logs with their file base names ("log", "download-catalog-cleaner", ...).
std::map<LogName, std::string> MakeGlobalNamedLogsMap();

namespace LogDetail {
extern std::atomic<unsigned> g_dynamicLogThreshold;
}

// The process-wide threshold: a statement of level L is produced when L < threshold. Starts at 1.
inline unsigned GetDynamicLogThreshold() {
    return LogDetail::g_dynamicLogThreshold.load( std::memory_order_relaxed );
}

void SetDynamicLogThreshold( unsigned threshold );

// Receives finished statements, from any thread at any time; must not throw. The text may be
// taken over (swapped out).
class LogOutput {
public:
    virtual ~LogOutput() = default;
    virtual void Output( std::string& text, unsigned level, LogName name ) = 0;
};

// The process output: null at start, when enabled statements go to standard error as built.
void SetLogOutput( LogOutput* output );
LogOutput* GetLogOutput();
void DisableLogOutput();
bool IsLogOutputDisabled();

// Writes the text to standard error as it is, holding the log mutex so that it does not
// interleave with other direct writes. The caller must not hold the log mutex. Never throws.
void WriteLogTextToStandardError( std::string const& text ) noexcept;

// Installs an output for its lifetime and reinstalls the previous one; nests in stack order.
class ScopedLogOutput {
public:
    explicit ScopedLogOutput( LogOutput& output );
    explicit ScopedLogOutput( LogOutput* output );
    ~ScopedLogOutput();
    ScopedLogOutput( ScopedLogOutput const& ) = delete;
    ScopedLogOutput& operator=( ScopedLogOutput const& ) = delete;

private:
    LogOutput* m_installed;
    LogOutput* m_previous;
};

// One log statement. Enabled when its level is below the threshold it was opened with; an
// enabled statement hands its text to the process output when it ends.
class LogStream {
public:
    LogStream( unsigned level, LogName name, unsigned threshold )
        : m_enabled( level < threshold ), m_level( level ), m_name( name ) {}

    ~LogStream() {
        if ( m_enabled ) {
            Emit();
        }
    }

    LogStream( LogStream const& ) = delete;
    LogStream& operator=( LogStream const& ) = delete;

    bool IsEnabled() const { return m_enabled; }

    unsigned Level() const { return m_level; }

    LogName Name() const { return m_name; }

    std::string const& Text() const { return m_text; }

    void Write( char const* data, unsigned long length ) {
        // Most statements fit in one first block, instead of growing through several.
        if ( m_text.size() + length > m_text.capacity() && m_text.capacity() < FIRST_BLOCK ) {
            m_text.reserve( std::max<std::size_t>( FIRST_BLOCK, m_text.size() + length ) );
        }
        m_text.append( data, length );
    }

    void Newline() { m_text.push_back( '\n' ); }

private:
    // Small enough that glibc keeps the block in its fast bins, which the log-serialising thread
    // frees into without taking the writer's arena lock (measured: 1.6x the buffered output's
    // throughput against a block of 160).
    static constexpr std::size_t FIRST_BLOCK = 112;

    void Emit() noexcept;

    bool m_enabled;
    unsigned m_level;
    LogName m_name;
    std::string m_text;
};

// A statement on log Log at max(level, Minimum) under the dynamic threshold.
template <unsigned Minimum, LogName Log>
class Logger : public LogStream {
public:
    explicit Logger( unsigned level )
        : LogStream( std::max( level, Minimum ), Log, GetDynamicLogThreshold() ) {}
};

LogStream& operator<<( LogStream& stream, std::string const& text );
LogStream& operator<<( LogStream& stream, char const* text );
LogStream& operator<<( LogStream& stream, boost::filesystem::path const& path );
LogStream& operator<<( LogStream& stream, int value );
LogStream& operator<<( LogStream& stream, long value );
LogStream& operator<<( LogStream& stream, unsigned int value );
LogStream& operator<<( LogStream& stream, unsigned long value );
LogStream& operator<<( LogStream& stream, double value );
LogStream& operator<<( LogStream& stream, void const* pointer );
// A manipulator such as std::endl or std::flush appends one newline; it is not applied.
LogStream& operator<<( LogStream& stream, std::ostream& ( *manipulator )( std::ostream& ) );

// Narrow integer types go through the int overload, as a numeric code.
inline LogStream& operator<<( LogStream& stream, bool value ) {
    return stream << static_cast<int>( value );
}

inline LogStream& operator<<( LogStream& stream, char value ) {
    return stream << static_cast<int>( value );
}

inline LogStream& operator<<( LogStream& stream, short value ) {
    return stream << static_cast<int>( value );
}

inline LogStream& operator<<( LogStream& stream, unsigned short value ) {
    return stream << static_cast<int>( value );
}

inline LogStream& operator<<( LogStream& stream, unsigned char value ) {
    return stream << static_cast<int>( value );
}

inline LogStream& operator<<( LogStream& stream, float value ) {
    return stream << static_cast<double>( value );
}

inline LogStream& operator<<( LogStream& stream, long long value ) {
    return stream << static_cast<long>( value );
}

inline LogStream& operator<<( LogStream& stream, unsigned long long value ) {
    return stream << static_cast<unsigned long>( value );
}

// The statement form: insertions are evaluated only when the statement is enabled, and an
// exception thrown by one is discarded (the text built so far is still logged).
#define KORVEL_LOG_TO( minimum, name, level, ... )                                                 \
    do {                                                                                           \
        ::Logger<( minimum ), ( name )> korvelLogStatement_( level );                              \
        if ( korvelLogStatement_.IsEnabled() ) {                                                   \
            try {                                                                                  \
                static_cast<::LogStream&>( korvelLogStatement_ ) << __VA_ARGS__;                   \
            } catch ( ... ) {                                                                      \
            }                                                                                      \
        }                                                                                          \
    } while ( false )

// A statement on the general log.
#define KORVEL_LOG( level, ... ) KORVEL_LOG_TO( 0, ::LogName::General, level, __VA_ARGS__ )

// The lock that serialises whole writes of statements to standard error and to stream outputs.
class LogMutex {
public:
    virtual ~LogMutex() = default;
    virtual void LockLogMutex() = 0;
    virtual void UnlockLogMutex() = 0;

    // Registers this mutex as the process's log mutex unless one is registered already.
    void ConnectToLog();
    // Unregisters this mutex if it is the registered one.
    void DisconnectFromLog();
};

// A hold on the registered log mutex. Holders copied from one another share one lock, which is
// released when the last of them lets go. The mutex is not recursive: copy, do not re-acquire.
class HeldLogMutex {
public:
    explicit HeldLogMutex( bool acquire );
    HeldLogMutex( HeldLogMutex const& other );
    HeldLogMutex& operator=( HeldLogMutex const& other );
    ~HeldLogMutex();

    void Aquire();
    void Release();

    bool IsHeld() const { return m_held; }

private:
    bool m_held = false;
};
