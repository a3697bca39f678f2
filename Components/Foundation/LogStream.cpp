// LogStream.cpp - log statements, the process output, named logs and the log mutex.

#include "Foundation/LogStream.h"

#include <stdio.h>
#include <string.h>

#include <boost/filesystem/path.hpp>
#include <charconv>

#include "Foundation/Hex.h"

namespace LogDetail {
std::atomic<unsigned> g_dynamicLogThreshold{ 1 };
}

namespace {

// Changed only while a role starts or stops; atomic so that stray readers stay well defined.
std::atomic<LogOutput*> g_logOutput{ nullptr };

class NoLog : public LogOutput {
public:
    void Output( std::string&, unsigned, LogName ) override {}
};

NoLog g_noLog;

// Registered before the first thread starts; atomic so that tests which swap it stay well defined.
std::atomic<LogMutex*> g_logMutex{ nullptr };
// Changed only while the registered mutex is held (or while none is registered).
std::atomic<int> g_logMutexHoldCount{ 0 };

struct NamedLog {
    char const* settingName;
    char const* fileBaseName;
};

constexpr NamedLog NAMED_LOGS[] = {
    { "Log", "log" },
    { "DownloadLog", "download-catalog-cleaner" },
    { "PackageLog", "package-cleaner" },
    { "SqlLog", "sql" },
    { "RbacLog", "rbac" },
    { "AuthLog", "auth" },
    { "ContentLog", "content-dependency" },
    { "LdapLog", "ldap" },
    { "ActionLog", "action-history" },
    { "SensorLog", "sensor-history" },
    { "CorruptConfigLog", "corrupt-config" },
};

constexpr unsigned NAMED_LOG_COUNT = sizeof NAMED_LOGS / sizeof NAMED_LOGS[0];

template <typename Integer>
LogStream& AppendInteger( LogStream& stream, Integer value ) {
    char buffer[24];
    auto result = std::to_chars( buffer, buffer + sizeof buffer, value );
    stream.Write( buffer, static_cast<unsigned long>( result.ptr - buffer ) );
    return stream;
}

}  // namespace

std::string GetNamedLogSettingName( LogName name ) {
    auto index = static_cast<unsigned>( name );
    if ( index >= NAMED_LOG_COUNT ) {
        throw InvalidLogName();
    }
    return NAMED_LOGS[index].settingName;
}

unsigned GetNamedLogDefaultRollCount( LogName name ) {
    switch ( name ) {
    case LogName::ActionHistory: return 1;
    case LogName::SensorHistory: return 4;
    default: return 9;
    }
}

unsigned GetNamedLogDefaultRollZipCount( LogName name ) {
    switch ( name ) {
    case LogName::ActionHistory: return 3;
    case LogName::SensorHistory: return 5;
    default: return 10;
    }
}

std::map<LogName, std::string> MakeGlobalNamedLogsMap() {
    std::map<LogName, std::string> logs;
    for ( unsigned i = 0; i < NAMED_LOG_COUNT; ++i ) {
        logs.emplace( static_cast<LogName>( i ), NAMED_LOGS[i].fileBaseName );
    }
    return logs;
}

void SetDynamicLogThreshold( unsigned threshold ) {
    LogDetail::g_dynamicLogThreshold.exchange( threshold );
}

void SetLogOutput( LogOutput* output ) {
    g_logOutput.store( output, std::memory_order_release );
}

LogOutput* GetLogOutput() {
    return g_logOutput.load( std::memory_order_acquire );
}

void DisableLogOutput() {
    SetLogOutput( &g_noLog );
}

bool IsLogOutputDisabled() {
    return GetLogOutput() == &g_noLog;
}

ScopedLogOutput::ScopedLogOutput( LogOutput& output ) : ScopedLogOutput( &output ) {}

ScopedLogOutput::ScopedLogOutput( LogOutput* output ) : m_installed( output ), m_previous( GetLogOutput() ) {
    SetLogOutput( output );
}

ScopedLogOutput::~ScopedLogOutput() {
    SetLogOutput( m_previous );
}

void WriteLogTextToStandardError( std::string const& text ) noexcept {
    HeldLogMutex held( false );
    try {
        held.Aquire();
    } catch ( ... ) {
        // A broken log mutex must not cost the text; it is written unserialised instead.
    }
    fwrite( text.data(), 1, text.size(), stderr );
}

void LogStream::Emit() noexcept {
    if ( LogOutput* output = GetLogOutput() ) {
        try {
            output->Output( m_text, m_level, m_name );
            return;
        } catch ( ... ) {
            // Outputs must not throw; should one do so anyway, the statement (if it still holds its
            // text) reaches standard error rather than ending the process from a destructor.
        }
    }
    // Exactly as built: no prefix, no added newline.
    WriteLogTextToStandardError( m_text );
}

LogStream& operator<<( LogStream& stream, std::string const& text ) {
    stream.Write( text.data(), text.size() );
    return stream;
}

LogStream& operator<<( LogStream& stream, char const* text ) {
    if ( text != nullptr ) {
        stream.Write( text, strlen( text ) );
    }
    return stream;
}

LogStream& operator<<( LogStream& stream, boost::filesystem::path const& path ) {
    return stream << path.native();
}

LogStream& operator<<( LogStream& stream, int value ) {
    return AppendInteger( stream, value );
}

LogStream& operator<<( LogStream& stream, long value ) {
    return AppendInteger( stream, value );
}

LogStream& operator<<( LogStream& stream, unsigned int value ) {
    return AppendInteger( stream, value );
}

LogStream& operator<<( LogStream& stream, unsigned long value ) {
    return AppendInteger( stream, value );
}

LogStream& operator<<( LogStream& stream, double value ) {
    char buffer[40];
    int length = snprintf( buffer, sizeof buffer, "%.*g", 17, value );
    if ( length > 0 ) {
        stream.Write( buffer, static_cast<unsigned long>( std::min<int>( length, sizeof buffer - 1 ) ) );
    }
    return stream;
}

LogStream& operator<<( LogStream& stream, void const* pointer ) {
    // The pointer's bytes in memory order, not its numeric value.
    unsigned char bytes[sizeof pointer];
    memcpy( bytes, &pointer, sizeof pointer );
    char text[2 + 2 * sizeof pointer];
    text[0] = '0';
    text[1] = 'x';
    for ( unsigned i = 0; i < sizeof pointer; ++i ) {
        text[2 + 2 * i] = HexDigit1( bytes[i] );
        text[3 + 2 * i] = HexDigit0( bytes[i] );
    }
    stream.Write( text, sizeof text );
    return stream;
}

LogStream& operator<<( LogStream& stream, std::ostream& ( * )( std::ostream& ) ) {
    stream.Newline();
    return stream;
}

void LogMutex::ConnectToLog() {
    LogMutex* none = nullptr;
    g_logMutex.compare_exchange_strong( none, this );
}

void LogMutex::DisconnectFromLog() {
    LogMutex* self = this;
    g_logMutex.compare_exchange_strong( self, nullptr );
}

HeldLogMutex::HeldLogMutex( bool acquire ) {
    if ( acquire ) {
        Aquire();
    }
}

HeldLogMutex::HeldLogMutex( HeldLogMutex const& other ) {
    if ( other.m_held ) {
        ++g_logMutexHoldCount;
        m_held = true;
    }
}

HeldLogMutex& HeldLogMutex::operator=( HeldLogMutex const& other ) {
    if ( m_held && !other.m_held ) {
        Release();
    } else if ( !m_held && other.m_held ) {
        ++g_logMutexHoldCount;
        m_held = true;
    }
    return *this;
}

HeldLogMutex::~HeldLogMutex() {
    try {
        Release();
    } catch ( ... ) {
        // Nowhere left to report a broken log mutex: logging itself needs it.
    }
}

void HeldLogMutex::Aquire() {
    if ( m_held ) {
        return;
    }
    if ( LogMutex* mutex = g_logMutex.load() ) {
        mutex->LockLogMutex();
    }
    ++g_logMutexHoldCount;
    m_held = true;
}

void HeldLogMutex::Release() {
    if ( !m_held ) {
        return;
    }
    m_held = false;
    if ( --g_logMutexHoldCount == 0 ) {
        if ( LogMutex* mutex = g_logMutex.load() ) {
            mutex->UnlockLogMutex();
        }
    }
}
