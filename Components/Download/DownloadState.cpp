// DownloadState.cpp - download, file and chunk states: writes, reads, purging and validation.

#include "Download/DownloadState.h"

#include <array>

#include <boost/filesystem/operations.hpp>

#include "Download/DownloadDepthInfo.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"

namespace fs = boost::filesystem;

namespace {

// A level-0 line of the general log: the text, then that of the exception being handled.
void LogCaughtFailure( char const* text ) {
    LogStream log( 0, LogName::General, GetDynamicLogThreshold() );
    log << text << WhatOfCaughtException();
}

}  // namespace

void DownloadFileState::WriteData( Range<std::uint8_t const*> data,
                                   FileBufferCache& cache,
                                   Interval<std::uint64_t> where ) {
    if ( data.size() < where.size() ) {
        throw OutputRangeTooSmall();
    }
    if ( data.size() > where.size() ) {
        throw OutputRangeTooBig();
    }
    cache.WriteFileSegment( data, path, where.start, heldSize == 0 );
}

SplitRange<std::uint8_t*> DownloadFileState::ReadData( SplitRange<std::uint8_t*> out,
                                                       FileBufferCache& cache,
                                                       Interval<std::uint64_t> where ) const {
    if ( out.Aft().size() < where.size() ) {
        throw InputRangeTooSmall();
    }
    Range<std::uint8_t*> const target( out.Split(), out.Split() + where.size() );
    cache.ReadFileSegment( target, path, where.start, heldSize != expectedSize );
    return out.Advance( where.size() );
}

void DownloadFileState::RemoveIfLargerThanExpected( FileBufferCache& cache ) const {
    boost::system::error_code error;
    std::uintmax_t const size = fs::file_size( path, error );
    if ( error || size <= expectedSize ) {
        return;
    }
    cache.Close( path );
    fs::remove( path );
}

void DownloadFileState::Close( FileBufferCache& cache ) const {
    cache.Close( path );
}

DownloadState::DownloadState( DownloadIdentifier const& identifier,
                              fs::path const& folder,
                              unsigned purgeCount,
                              Interval<AbsoluteTime> expiration,
                              AbsoluteTime creation,
                              AbsoluteTime lastRead,
                              AbsoluteTime lastWrite )
    : expiration( expiration ),
      creationTime( creation ),
      lastReadTime( lastRead ),
      lastWriteTime( lastWrite ),
      m_purgeCount( purgeCount ) {
    std::vector<std::uint64_t> const& sizes = identifier.PlaneSizes();
    m_files.reserve( sizes.size() );
    for ( unsigned plane = 0; plane < sizes.size(); ++plane ) {
        m_files.push_back(
            DownloadFileState{ MakeDownloadFilePath( folder, identifier, plane ), sizes[plane] } );
    }
    std::vector<DownloadFileState> const& files = m_files;
    KORVEL_ASSERT( purgeCount <= files.size() );
}

std::uint64_t DownloadState::ExpectedSize() const {
    std::uint64_t total = 0;
    for ( std::size_t i = m_purgeCount; i < m_files.size(); ++i ) {
        total += m_files[i].expectedSize;
    }
    return total;
}

std::uint64_t DownloadState::HeldSize() const {
    std::uint64_t total = 0;
    for ( std::size_t i = m_purgeCount; i < m_files.size(); ++i ) {
        total += m_files[i].heldSize;
    }
    return total;
}

bool DownloadState::Complete() const {
    for ( std::size_t i = m_purgeCount; i < m_files.size(); ++i ) {
        if ( m_files[i].heldSize != m_files[i].expectedSize ) {
            return false;
        }
    }
    return true;
}

void DownloadState::SetPurgeCount( unsigned n, FileBufferCache& cache ) {
    KORVEL_ASSERT( n <= m_files.size() );
    for ( unsigned i = m_purgeCount; i < n; ++i ) {
        try {
            // An open buffer would keep the deleted file's space until the cache lets it go.
            m_files[i].Close( cache );
            fs::remove( m_files[i].path );
        } catch ( ... ) {
            LogCaughtFailure( "Failed to remove file when increasing the purge count: " );
        }
    }
    m_purgeCount = n;
}

void DownloadState::CloseAllFiles( FileBufferCache& cache ) const {
    for ( DownloadFileState const& file : m_files ) {
        file.Close( cache );
    }
}

fs::path DownloadState::RemoveMapsAndReleaseData( FileBufferCache& cache ) {
    for ( std::size_t i = 1; i < m_files.size(); ++i ) {
        try {
            m_files[i].Close( cache );
            fs::remove( m_files[i].path );
        } catch ( ... ) {
            LogCaughtFailure( "Failed to remove file when removing a download: " );
        }
    }
    return m_files.at( 0 ).path;
}

DownloadFileState& DownloadChunkState::ContainingFile() {
    std::vector<DownloadFileState>& files = download->second.Files();
    KORVEL_ASSERT( depth < files.size() );
    return files[depth];
}

DownloadFileState const& DownloadChunkState::ContainingFile() const {
    std::vector<DownloadFileState> const& files = download->second.Files();
    KORVEL_ASSERT( depth < files.size() );
    return files[depth];
}

void DownloadChunkState::MarkPresent( Interval<std::uint64_t> held ) {
    if ( present ) {
        return;
    }
    heldRange = held;
    present = true;
    ContainingFile().AddHeldData( held );
}

void DownloadChunkState::MarkAbsent() {
    if ( !present ) {
        return;
    }
    ContainingFile().RemoveHeldData( heldRange );
    heldRange = { 0, 0 };
    present = false;
}

void DownloadChunkState::Write( Range<std::uint8_t const*> data,
                                FileBufferCache& cache,
                                AbsoluteTime now ) {
    DownloadFileState& file = ContainingFile();
    Interval<std::uint64_t> const where =
        depth == 0 ? dataRange
                   : Interval<std::uint64_t>{ file.heldSize, file.heldSize + data.size() };
    file.WriteData( data, cache, where );
    MarkPresent( where );
    download->second.lastWriteTime = now;
}

SplitRange<std::uint8_t*> DownloadChunkState::Read( SplitRange<std::uint8_t*> out,
                                                    FileBufferCache& cache,
                                                    AbsoluteTime now ) const {
    download->second.lastReadTime = now;
    return ContainingFile().ReadData( out, cache, heldRange );
}

bool DownloadChunkState::CheckForExistingDataChunk( FileBufferCache& cache,
                                                    AuthenticationCreator& creator,
                                                    DownloadChunkID const& id ) {
    try {
        std::array<std::uint8_t, DownloadDepthInfo::kDataChunkSize> buffer;
        SplitRange<std::uint8_t*> const read = ContainingFile().ReadData(
            Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ), cache,
            dataRange );
        if ( DownloadChunkID( read.Fore(), creator ) == id ) {
            MarkPresent( dataRange );
            return true;
        }
    } catch ( ... ) {
    }
    MarkAbsent();
    return false;
}

SplitRange<std::uint8_t*> DownloadChunkState::ReadAndValidate( SplitRange<std::uint8_t*> out,
                                                               FileBufferCache& cache,
                                                               AuthenticationCreator& creator,
                                                               DownloadChunkID const& id,
                                                               AbsoluteTime now ) {
    SplitRange<std::uint8_t*> const read = Read( out, cache, now );
    Range<std::uint8_t const*> const bytes( out.Split(), read.Split() );
    if ( DownloadChunkID( bytes, creator ) == id ) {
        return read;
    }
    MarkAbsent();
    return out;
}

LogStream& operator<<( LogStream& stream, DownloadChunkState const& chunk ) {
    if ( !stream.IsEnabled() ) {
        return stream;
    }
    DownloadState const& state = chunk.download->second;
    std::uint64_t const expected = state.ExpectedSize();
    unsigned const percent =
        expected == 0 ? 0u : unsigned( double( state.HeldSize() ) / double( expected ) * 100.0 );
    return stream << "level " << chunk.depth << " chunk covering " << chunk.dataRange.start << " - "
                  << chunk.dataRange.end << " of download " << chunk.download->first.Name() << " ("
                  << percent << "%)";
}

DownloadStatus::DownloadStatus( DownloadIdentifier const& id, DownloadState const& state )
    : identifier( id ),
      purgeCount( state.PurgeCount() ),
      expiration( state.expiration ),
      heldSize( state.HeldSize() ),
      expectedSize( state.ExpectedSize() ),
      complete( state.Complete() ),
      dataFilePath( state.Files().at( 0 ).path ),
      creationTime( state.creationTime ),
      lastReadTime( state.lastReadTime ),
      lastWriteTime( state.lastWriteTime ) {}

void DownloadStatus::swap( DownloadStatus& other ) noexcept {
    identifier.swap( other.identifier );
    std::swap( purgeCount, other.purgeCount );
    std::swap( expiration, other.expiration );
    std::swap( heldSize, other.heldSize );
    std::swap( expectedSize, other.expectedSize );
    std::swap( complete, other.complete );
    dataFilePath.swap( other.dataFilePath );
    std::swap( creationTime, other.creationTime );
    std::swap( lastReadTime, other.lastReadTime );
    std::swap( lastWriteTime, other.lastWriteTime );
}

DownloadStatuses::const_iterator FindDownloadStatus( DownloadStatuses const& statuses,
                                                     DownloadIdentifier const& id ) {
    return SemisortedAlgorithms::find_first( id, statuses.begin(), statuses.sorted_end(),
                                             statuses.end(), statuses.compare() );
}
