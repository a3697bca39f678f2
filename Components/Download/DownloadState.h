// DownloadState.h - how a chunk collection keeps each download, each of its files and each of
// its chunks, and the status snapshot of a download.

#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Download/DownloadIdentifier.h"
#include "Foundation/Range.h"
#include "Foundation/SortedVector.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Interval.h"

class AuthenticationCreator;
class FileBufferCache;
class LogStream;

// One plane file of a download and how many of its bytes are held by present chunks.
struct DownloadFileState {
    boost::filesystem::path path;
    std::uint64_t expectedSize = 0;
    std::uint64_t heldSize = 0;

    void CheckInvariant() const {}

    void AddHeldData( Interval<std::uint64_t> const& held ) { heldSize += held.size(); }

    void RemoveHeldData( Interval<std::uint64_t> const& held ) { heldSize -= held.size(); }

    // Writes data at where, which must be exactly as wide (OutputRangeTooSmall for shorter data,
    // OutputRangeTooBig for longer, before anything is written). The first write into a file that
    // holds nothing truncates it.
    void WriteData( Range<std::uint8_t const*> data,
                    FileBufferCache& cache,
                    Interval<std::uint64_t> where );
    // Reads where into the start of out's aft part (InputRangeTooSmall when it is shorter) and
    // returns out advanced; a file still being filled is opened read-write.
    SplitRange<std::uint8_t*> ReadData( SplitRange<std::uint8_t*> out,
                                        FileBufferCache& cache,
                                        Interval<std::uint64_t> where ) const;
    // Closes and deletes the file when it is larger than expected; a missing file is left alone.
    void RemoveIfLargerThanExpected( FileBufferCache& cache ) const;
    void Close( FileBufferCache& cache ) const;
};

// One download: a file per plane of its hash tree (never none), the purge count below which plane
// files are deleted and no longer count, its expiration window and its times.
class DownloadState {
public:
    // One file state per plane size, named by MakeDownloadFilePath in folder; creates no file.
    // A purge count above the plane count fails the check 'purgeCount <= files.size()'.
    DownloadState( DownloadIdentifier const& identifier,
                   boost::filesystem::path const& folder,
                   unsigned purgeCount,
                   Interval<AbsoluteTime> expiration,
                   AbsoluteTime creation,
                   AbsoluteTime lastRead,
                   AbsoluteTime lastWrite );

    std::vector<DownloadFileState>& Files() { return m_files; }

    std::vector<DownloadFileState> const& Files() const { return m_files; }

    unsigned PurgeCount() const { return m_purgeCount; }

    // Over the files from the purge count on.
    std::uint64_t ExpectedSize() const;
    std::uint64_t HeldSize() const;
    bool Complete() const;

    // Raising the count closes each newly purged file in the cache (so its space is freed) and
    // deletes it; a failure is logged and the next file tried. Lowering it touches no file. A
    // count above the plane count fails the check 'n <= m_files.size()'.
    void SetPurgeCount( unsigned n, FileBufferCache& cache );
    void CloseAllFiles( FileBufferCache& cache ) const;
    // Closes and deletes the map files (failures logged) and returns the data file's path, the
    // data file left for the caller.
    boost::filesystem::path RemoveMapsAndReleaseData( FileBufferCache& cache );

    Interval<AbsoluteTime> expiration;
    AbsoluteTime creationTime;
    AbsoluteTime lastReadTime;
    AbsoluteTime lastWriteTime;

private:
    std::vector<DownloadFileState> m_files;
    unsigned m_purgeCount;
};

// The collection's entry of one download, to which its chunk states point.
using DownloadEntry = std::pair<DownloadIdentifier const, DownloadState>;

// One chunk of one download: its plane, the data it covers, where its bytes lie while present.
// The entry it points to outlives it.
struct DownloadChunkState {
    DownloadChunkState( DownloadEntry& owner, unsigned depth, Interval<std::uint64_t> dataRange )
        : depth( depth ), dataRange( dataRange ), download( &owner ) {}

    unsigned depth;
    Interval<std::uint64_t> dataRange;
    Interval<std::uint64_t> heldRange{ 0, 0 };
    DownloadEntry* download;
    bool present = false;

    bool IsWanted() const { return !present && depth >= download->second.PurgeCount(); }

    DownloadFileState& ContainingFile();
    DownloadFileState const& ContainingFile() const;

    // A present chunk keeps its first held range.
    void MarkPresent( Interval<std::uint64_t> held );
    void MarkAbsent();
    // Plane 0 writes at its data range; a map plane appends at the file's held size.
    void Write( Range<std::uint8_t const*> data, FileBufferCache& cache, AbsoluteTime now );
    SplitRange<std::uint8_t*> Read( SplitRange<std::uint8_t*> out,
                                    FileBufferCache& cache,
                                    AbsoluteTime now ) const;
    // Whether the data file already holds the chunk's bytes; marks it present or absent. Every
    // failure counts as absent.
    bool CheckForExistingDataChunk( FileBufferCache& cache,
                                    AuthenticationCreator& creator,
                                    DownloadChunkID const& id );
    // Reads and checks the bytes against id; a mismatch marks the chunk absent and returns out
    // unchanged.
    SplitRange<std::uint8_t*> ReadAndValidate( SplitRange<std::uint8_t*> out,
                                               FileBufferCache& cache,
                                               AuthenticationCreator& creator,
                                               DownloadChunkID const& id,
                                               AbsoluteTime now );
};

// "level D chunk covering A - B of download NAME (P%)".
LogStream& operator<<( LogStream& stream, DownloadChunkState const& chunk );

// A snapshot of one download for reports.
struct DownloadStatus {
    DownloadStatus( DownloadIdentifier const& id, DownloadState const& state );

    void swap( DownloadStatus& other ) noexcept;

    DownloadIdentifier identifier;
    unsigned purgeCount;
    Interval<AbsoluteTime> expiration;
    std::uint64_t heldSize;
    std::uint64_t expectedSize;
    bool complete;
    boost::filesystem::path dataFilePath;
    AbsoluteTime creationTime;
    AbsoluteTime lastReadTime;
    AbsoluteTime lastWriteTime;
};

// Orders statuses by identifier, and compares statuses with identifiers for lookups.
struct CompareDownloadIdentifiers {
    bool operator()( DownloadStatus const& a, DownloadStatus const& b ) const {
        return a.identifier < b.identifier;
    }

    bool operator()( DownloadStatus const& a, DownloadIdentifier const& b ) const {
        return a.identifier < b;
    }

    bool operator()( DownloadIdentifier const& a, DownloadStatus const& b ) const {
        return a < b.identifier;
    }
};

// Statuses whose leading part is in identifier order; sort_unique() folds in the rest.
using DownloadStatuses = SortedVector<DownloadStatus, CompareDownloadIdentifiers>;

// The status of the identifier: a binary search of the sorted part, then a look through the rest;
// end() when absent.
DownloadStatuses::const_iterator FindDownloadStatus( DownloadStatuses const& statuses,
                                                     DownloadIdentifier const& id );
