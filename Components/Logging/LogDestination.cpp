// LogDestination.cpp - log file sets, their destinations and rolling.

#include "Logging/LogDestination.h"

#include <algorithm>
#include <limits>

#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/ZipArchive.h"
#include "Logging/LogConfig.h"
#include "Logging/LogItem.h"

namespace fs = boost::filesystem;

namespace {

unsigned CutTo32Bits( std::uintmax_t value ) {
    return static_cast<unsigned>(
        std::min<std::uintmax_t>( value, std::numeric_limits<unsigned>::max() ) );
}

// Any kind of entry counts, a dangling link included. Absence is no error; other errors throw.
bool Exists( fs::path const& path ) {
    fs::file_type const type = fs::symlink_status( path ).type();
    return type != fs::file_not_found && type != fs::status_error;
}

void RemoveLogFile( fs::path const& path ) {
    try {
        fs::remove( path );
    } catch ( ... ) {
        KORVEL_LOG( 10, "Unable to remove log file '" << path << "': " << WhatOfCaughtException()
                                                      << std::endl );
    }
}

void RenameLogFile( fs::path const& from, fs::path const& to ) {
    try {
        fs::rename( from, to );
    } catch ( ... ) {
        KORVEL_LOG( 10, "Unable to rename log file '" << from << "' to '" << to << "': "
                                                      << WhatOfCaughtException() << std::endl );
    }
}

fs::path WithNext( fs::path const& path ) {
    fs::path next = path;
    next += ".next";
    return next;
}

// Moves every file of the set up by one number. Each file is first moved aside to its ".next"
// name and in the next round onto the following number, so a gap in the numbering ends the
// shift and files above the gap keep their numbers.
template <typename PathOf>
void ShiftFiles( unsigned count, PathOf pathOf ) {
    fs::path const last = pathOf( count );
    if ( count == 0 ) {
        RemoveLogFile( last );
        return;
    }
    for ( unsigned i = 0; i < count; ++i ) {
        fs::path const current = pathOf( i );
        fs::path const following = pathOf( i + 1 );
        fs::path const source = i == 0 ? current : WithNext( current );
        if ( !Exists( source ) ) {
            return;
        }
        if ( Exists( following ) ) {
            if ( following == last ) {
                RemoveLogFile( following );
            } else {
                RenameLogFile( following, WithNext( following ) );
            }
        }
        // With one zipped roll the first and last zipped paths coincide: the old archive is gone
        // and there is nothing to move onto itself.
        if ( source != following ) {
            RenameLogFile( source, following );
        }
    }
}

// A link planted at the log file gives way to a file of the log's own, so the run keeps its log;
// the file is never opened through a link.
std::string WithoutLink( fs::path const& path ) {
    boost::system::error_code ignored;
    if ( fs::is_symlink( fs::symlink_status( path, ignored ) ) ) {
        fs::remove( path, ignored );
    }
    return path.string();
}

}  // namespace

LogItemSink::LogItemSink( fs::path const& path )
    : m_file( WithoutLink( path ), UnixFileSink::Append ),
      m_buffering( Range<std::uint8_t*>( m_buffer, m_buffer + sizeof m_buffer ), m_file ) {}

LogItemSink::~LogItemSink() {
    try {
        Flush();
    } catch ( ... ) {
        // Nowhere to report from a destructor; CloseLogStream flushes first to report it.
    }
    // The file closes with m_file; no sync: log files are written every pass and not fsynced.
}

unsigned long LogItemSink::Write( Range<std::uint8_t const*> prefix,
                                  Range<std::uint8_t const*> text ) {
    m_buffering.Write( prefix );
    m_buffering.Write( text );
    // A statement built without a final line end would run into the next record.
    if ( text.empty() || text.end()[-1] != '\n' ) {
        static std::uint8_t const lineEnd = '\n';
        m_buffering.Write( Range<std::uint8_t const*>( &lineEnd, &lineEnd + 1 ) );
        return prefix.size() + text.size() + 1;
    }
    return prefix.size() + text.size();
}

void LogItemSink::Flush() {
    if ( !m_buffering.Held().empty() ) {
        m_buffering.Flush();
    }
}

LogDestination::LogDestination( std::string const& baseName, LogConfig const& config )
    : LogDestination( config.GetLogFolderPath(),
                      baseName,
                      config.GetLogRollCount(),
                      config.GetLogRollZipCount(),
                      config.GetLogFileSizeInBytes(),
                      config.GetLogFileSizeInMessages(),
                      config.GetLogVerbosityLevel(),
                      config.GetExcludeFromMainLogFlag() ) {}

LogDestination::LogDestination( fs::path folder,
                                std::string const& baseName,
                                unsigned rollCount,
                                unsigned rollZipCount,
                                unsigned sizeLimitBytes,
                                unsigned sizeLimitMessages,
                                unsigned verbosity,
                                bool excludeFromMainLog )
    : m_folder( std::move( folder ) ),
      m_baseName( baseName ),
      m_rollCount( rollCount ),
      m_rollZipCount( rollZipCount ),
      m_sizeLimitBytes( sizeLimitBytes ),
      m_sizeLimitMessages( sizeLimitMessages ),
      m_verbosityLevel( verbosity ),
      m_excludeFromMainLog( excludeFromMainLog ) {
    CheckNames();
    ResetCounts();
}

LogDestination::~LogDestination() = default;

void LogDestination::CheckNames() const {
    if ( m_folder.empty() ) {
        throw InvalidLogDestination( "Log folder path cannot be empty" );
    }
    if ( m_baseName.empty() ) {
        throw InvalidLogDestination( "Log file base name cannot be empty" );
    }
}

void LogDestination::SetLimits( unsigned rollCount,
                                unsigned rollZipCount,
                                unsigned sizeLimitBytes,
                                unsigned sizeLimitMessages ) {
    m_rollCount = rollCount;
    m_rollZipCount = rollZipCount;
    m_sizeLimitBytes = sizeLimitBytes;
    m_sizeLimitMessages = sizeLimitMessages;
}

bool LogDestination::ShouldRoll() const {
    if ( m_sizeLimitBytes != 0 && m_bytesWritten >= m_sizeLimitBytes ) {
        return true;
    }
    return m_sizeLimitMessages != 0 && m_messagesWritten >= m_sizeLimitMessages;
}

fs::path LogDestination::GetLogFilePath( unsigned n ) const {
    return m_folder / ( m_baseName + std::to_string( std::min( n, m_rollCount ) ) + ".txt" );
}

fs::path LogDestination::GetLogFileZipPath( unsigned n ) const {
    // In 64 bits: R + 1 + n must not wrap for the largest counts.
    std::uint64_t const number =
        std::uint64_t( m_rollCount ) + 1 + std::min( n, m_rollZipCount - 1 );
    return m_folder / ( m_baseName + std::to_string( number ) + ".txt.zip" );
}

bool LogDestination::ShouldLog( LogItem const& item ) const {
    return item.level < m_verbosityLevel && Matches( item );
}

LogItemSink* LogDestination::GetLogStream() {
    if ( m_stream.Get() == nullptr ) {
        fs::path const logFilePath = GetLogFilePath( 0 );
        KORVEL_ASSERT( !logFilePath.empty() );
        m_stream.Reset( new LogItemSink( logFilePath ) );
    }
    return m_stream.Get();
}

void LogDestination::Output( Range<std::uint8_t const*> prefix, LogItem const& item ) {
    unsigned long const written = GetLogStream()->Write( prefix, AsOctets( item.text ) );
    ++m_messagesWritten;
    m_bytesWritten += CutTo32Bits( written );
}

void LogDestination::CloseLogStream() {
    Owned<LogItemSink*> stream( m_stream.Release() );
    if ( stream.Get() != nullptr ) {
        stream->Flush();
    }
}

void LogDestination::ResetCounts() {
    m_bytesWritten = 0;
    m_messagesWritten = 0;
    fs::path const current = GetLogFilePath( 0 );
    if ( !Exists( current ) ) {
        return;
    }
    try {
        m_bytesWritten = CutTo32Bits( fs::file_size( current ) );
    } catch ( ... ) {
        KORVEL_LOG( 10, "Unable to calculate log file size for file '"
                            << current << "': " << WhatOfCaughtException() << std::endl );
    }
}

NamedLogDestination::NamedLogDestination( LogName log,
                                          std::string const& baseName,
                                          LogConfig const& config )
    : LogDestination( baseName, config ), m_log( log ) {
    SetExcludeFromMainLog( true );
    SetLimits( config.GetNamedLogRollCount( log ), config.GetNamedLogRollZipCount( log ),
               config.GetNamedLogFileSizeInBytes( log ),
               config.GetNamedLogFileSizeInMessages( log ) );
}

bool NamedLogDestination::Matches( LogItem const& item ) const {
    return item.log == m_log;
}

struct RegexFilterLogDestination::Filter {
    boost::regex expression;
};

RegexFilterLogDestination::RegexFilterLogDestination( std::string const& name,
                                                      std::string const& filter,
                                                      LogConfig const& config )
    : LogDestination( name, config ),
      m_filter( new Filter{ boost::regex( filter, boost::regex::normal | boost::regex::icase ) } ) {
}

RegexFilterLogDestination::~RegexFilterLogDestination() = default;

bool RegexFilterLogDestination::Matches( LogItem const& item ) const {
    return boost::regex_search( item.text, m_filter->expression );
}

void RollLog( LogDestination& destination ) {
    unsigned const rollCount = destination.GetRollCount();
    unsigned const zipCount = destination.GetRollZipCount();
    destination.CloseLogStream();
    if ( Exists( destination.GetLogFilePath( 0 ) ) ) {
        if ( zipCount > 0 ) {
            ShiftFiles( zipCount,
                        [&]( unsigned n ) { return destination.GetLogFileZipPath( n ); } );
            fs::path const oldest = destination.GetLogFilePath( rollCount );
            if ( Exists( oldest ) ) {
                ZipFile( destination.GetLogFileZipPath( 0 ).string(), oldest.string(),
                         ZipProgress() );
            }
        }
        ShiftFiles( rollCount, [&]( unsigned n ) { return destination.GetLogFilePath( n ); } );
    }
    destination.ResetCounts();
}

void MaybeRollLogs( std::vector<std::shared_ptr<LogDestination>> const& destinations ) {
    for ( auto const& destination : destinations ) {
        if ( !destination->ShouldRoll() ) {
            continue;
        }
        // Each destination rolls on its own: one that cannot roll must not keep the others'
        // files growing. Its failure is reported once until it rolls again.
        try {
            RollLog( *destination );
            destination->RollFailureReported() = false;
        } catch ( ... ) {
            if ( !destination->RollFailureReported() ) {
                destination->RollFailureReported() = true;
                KORVEL_LOG( 0, "Unable to roll log file '" << destination->GetLogFilePath( 0 )
                                                           << "': " << WhatOfCaughtException()
                                                           << std::endl );
            }
        }
    }
}
