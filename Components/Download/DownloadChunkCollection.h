// DownloadChunkCollection.h - the store of downloads in one folder: their chunk tables, files,
// chunk caches, wanted list and catalog.

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Download/DownloadCache.h"
#include "Download/DownloadCatalog.h"
#include "Download/DownloadChunkID.h"
#include "Download/DownloadChunkRequestScheduler.h"
#include "Download/DownloadIdentifier.h"
#include "Download/DownloadState.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Interval.h"
#include "Runtime/TimeDifference.h"

class AuthenticationCreator;
class Clock;
class DownloadPackage;
class FileBufferCache;
class Pseudorandomizer;

// Holds each download as chunks in its own plane files, knows which chunks are present, wanted or
// being purged, serves and accepts chunk bytes by their digest, and keeps a catalog so that it
// finds its downloads again after a restart. No thread and no lock: the owner serialises calls.
class DownloadChunkCollection {
public:
    class NoSuchDownload : public BasicException {};

    using ChunkTable = std::multimap<DownloadChunkID, DownloadChunkState>;
    using Position = ChunkTable::iterator;
    using ChunkList = std::vector<Position>;
    using Downloads = std::map<DownloadIdentifier, DownloadState>;

    DownloadChunkCollection( std::string const& hashName,
                             Owned<AuthenticationCreator*> authenticationCreator,
                             Clock const& clock,
                             Pseudorandomizer& pseudorandomizer,
                             FileBufferCache& fileBufferCache,
                             boost::filesystem::path const& folder,
                             std::vector<DownloadCacheDescriptor> const& cacheDescriptors );

    DownloadChunkCollection( DownloadChunkCollection const& ) = delete;
    DownloadChunkCollection& operator=( DownloadChunkCollection const& ) = delete;

    // Starting and discovery.
    void StartDownload( DownloadIdentifier const& identifier,
                        unsigned purgeCount,
                        Interval<AbsoluteTime> expiration );
    void StartDownloadWithoutSavingCatalog( DownloadCatalogEntry const& entry );
    void LoadDownloadsFromCatalog();
    DownloadIdentifier MakeFileAvailable( boost::filesystem::path const& file,
                                          Interval<AbsoluteTime> expiration );
    DownloadIdentifier MakeFileAvailable( DownloadPackage& package,
                                          Interval<AbsoluteTime> expiration );

    // Acceptance of arriving bytes; the second form appends the IDs of new children still missing.
    DownloadChunkRequestHistory AcceptChunk( Range<std::uint8_t const*> data );
    DownloadChunkRequestHistory AcceptChunk( Range<std::uint8_t const*> data,
                                             std::vector<DownloadChunkID>& newChunkIDs );

    // Copies the chunk into buffer's fore part; nothing consumed when it is not held here.
    SplitRange<std::uint8_t*> ProvideChunk( Range<std::uint8_t*> buffer,
                                            DownloadChunkID const& id,
                                            DownloadChunkRequestHistory const& history );

    boost::filesystem::path RemoveDownloadKeepingDataFile( DownloadIdentifier const& identifier );
    void RemoveDownloadDeletingDataFile( DownloadIdentifier const& identifier );

    void SetExpiration( DownloadIdentifier const& identifier, Interval<AbsoluteTime> expiration );
    Interval<AbsoluteTime> NextCleaning() const;
    void Clean( AbsoluteTime now );

    bool HasDownload( DownloadIdentifier const& identifier ) const;
    Potential<DownloadIdentifier> LookupDownloadByName( std::string const& name ) const;
    bool HasChunk( DownloadChunkID const& id ) const;
    std::set<DownloadIdentifier> GetDownloadIdentifiersWithChunk( DownloadChunkID const& id ) const;
    // (bytes held, bytes expected) over the kept planes; NoSuchDownload for an unknown one.
    std::pair<std::uint64_t, std::uint64_t> ProgressFraction(
        DownloadIdentifier const& identifier ) const;
    std::set<boost::filesystem::path> GetSetOfFamiliarFiles() const;
    DownloadStatuses StatusOfAllDownloads() const;
    DownloadStatuses StatusOfCompleteDownloads() const;

    DownloadChunkRequestHistory RequestHistoryOfChunk( DownloadChunkID const& id ) const;
    std::vector<DownloadChunkID> GetChunksToAskForwardFor( std::uint64_t maxBatch,
                                                           std::uint64_t maxOutstanding,
                                                           TimeDifference outstandingPeriod,
                                                           Interval<TimeDifference> timeoutBounds );
    std::vector<DownloadChunkID> GetChunksToAskBackwardFor(
        std::uint64_t maxBatch,
        std::uint64_t maxOutstanding,
        TimeDifference outstandingPeriod,
        Interval<TimeDifference> timeoutBounds );
    std::vector<DownloadChunkID> GetWorstWantedChunks( std::uint64_t maxCount,
                                                       std::uint64_t maxSteps,
                                                       AbsoluteTime threshold );
    AbsoluteTime NextForwardAskingTime( std::uint64_t maxBatch,
                                        std::uint64_t maxOutstanding ) const;
    AbsoluteTime NextBackwardAskingTime( std::uint64_t maxBatch,
                                         std::uint64_t maxOutstanding ) const;

    void SaveCatalog() const;
    void SaveCatalog( std::vector<DownloadCatalogEntry> const& entries ) const;
    void CheckInvariant() const;

    // The owner sets the limits of the first (full) and last (hot) caches directly.
    DownloadCacheCollection& Caches() { return m_caches; }

    DownloadChunkRequestScheduler const& Scheduler() const { return m_scheduler; }

    ChunkTable const& ChunkTableForTesting() const { return m_chunkTable; }

    Downloads const& DownloadsForTesting() const { return m_downloads; }

private:
    void CreateChunk( DownloadEntry& download,
                      Interval<std::uint64_t> range,
                      DownloadChunkID const& id,
                      unsigned depth,
                      ChunkList& created );
    void CreateMappedChunks( Range<std::uint8_t const*> map,
                             Position parentChunk,
                             ChunkList& created );
    void AddToWanted( Position chunk );
    void AddWantedChunksToWantedList( ChunkList const& chunks );
    bool AllMatchingChunksAreBeingPurged( Position chunk ) const;
    bool SomeMatchingChunkIsWanted( Position chunk ) const;
    void PurgePurgeableChunksFromCache( ChunkList const& chunks );
    ChunkList AllChunks( DownloadEntry const& download );
    void RemoveChunks( ChunkList const& chunks );
    void CheckDownloadCompleteness( DownloadEntry const& download );
    boost::filesystem::path RemoveDownloadKeepingDataFile( Downloads::iterator toRemove );
    void RemoveDownloadDeletingDataFile( Downloads::iterator toRemove );

    void LookForChunksInOtherFiles( ChunkList& chunks, AbsoluteTime now );
    void ChangePurgeCount( DownloadEntry& download, unsigned newPurgeCount );
    DownloadEntry& CreateDownloadEntry( DownloadIdentifier const& identifier,
                                        Interval<AbsoluteTime> expiration );
    void LookForExistingMaps( DownloadEntry& download, ChunkList& created );
    void LookForExistingData( ChunkList const& chunks );
    void MarkDataPresent( ChunkList const& chunks );

    void AcceptChunkData( Range<std::uint8_t const*> data,
                          Position chunk,
                          AbsoluteTime now,
                          std::vector<DownloadChunkID>& newChunkIDs );
    void OfferPassingChunk( Range<std::uint8_t const*> data,
                            DownloadChunkID const& id,
                            AbsoluteTime now );

    Clock const& m_clock;
    Pseudorandomizer& m_random;
    FileBufferCache& m_files;
    boost::filesystem::path m_folder;
    DownloadCatalogPaths m_catalogPaths;
    std::string m_hashName;
    Owned<AuthenticationCreator*> m_authenticationCreator;
    DownloadCacheCollection m_caches;
    Downloads m_downloads;
    ChunkTable m_chunkTable;
    DownloadChunkRequestScheduler m_scheduler;
    std::map<std::string, DownloadIdentifier> m_downloadNames;
};
