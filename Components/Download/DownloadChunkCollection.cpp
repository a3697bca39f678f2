// DownloadChunkCollection.cpp - the chunk table, serving, completeness, removal, expiry, queries
// and the invariant of a chunk collection.

#include "Download/DownloadChunkCollection.h"

#include <algorithm>
#include <array>

#include <boost/filesystem/operations.hpp>

#include "Cryptosystem/Authentication.h"
#include "Download/DownloadChunkCollectionHelpers.h"
#include "Download/DownloadDepthInfo.h"
#include "Download/DownloadProtocol.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Runtime/Pseudorandomizer.h"

namespace fs = boost::filesystem;

DownloadChunkCollection::DownloadChunkCollection(
    std::string const& hashName,
    Owned<AuthenticationCreator*> authenticationCreator,
    Clock const& clock,
    Pseudorandomizer& pseudorandomizer,
    FileBufferCache& fileBufferCache,
    boost::filesystem::path const& folder,
    std::vector<DownloadCacheDescriptor> const& cacheDescriptors )
    : m_clock( clock ),
      m_random( pseudorandomizer ),
      m_files( fileBufferCache ),
      m_folder( folder ),
      m_catalogPaths( MakeDownloadCatalogPaths( folder ) ),
      m_hashName( hashName ),
      m_authenticationCreator( std::move( authenticationCreator ) ),
      m_caches( *m_authenticationCreator, fileBufferCache ) {
    AbsoluteTime const now = m_clock.Now();
    for ( DownloadCacheDescriptor const& descriptor : cacheDescriptors ) {
        m_caches.insert( now, m_caches.end(), descriptor );
    }
    LogAt( 80, []( LogStream& log ) { log << "Begin loading downloads from catalog."; } );
    try {
        LoadDownloadsFromCatalog();
    } catch ( ... ) {
        std::string const what = WhatOfCaughtException();
        LogAt( 0, [&]( LogStream& log ) { log << "Failed to load download catalog. " << what; } );
    }
    LogAt( 80, []( LogStream& log ) { log << "Finished loading downloads from catalog."; } );
}

void DownloadChunkCollection::CreateChunk( DownloadEntry& download,
                                           Interval<std::uint64_t> range,
                                           DownloadChunkID const& id,
                                           unsigned depth,
                                           ChunkList& created ) {
    KORVEL_ASSERT( depth + 1 >= download.second.PurgeCount() );
    auto const [first, last] = m_chunkTable.equal_range( id );
    for ( auto c = first; c != last; ++c ) {
        if ( c->second.download == &download && c->second.depth == depth &&
             c->second.dataRange == range ) {
            return;
        }
    }
    Position const made =
        m_chunkTable.emplace_hint( last, id, DownloadChunkState( download, depth, range ) );
    created.push_back( made );
    bool const purged = IsBeingPurged( made->second );
    LogAt( 99, [&]( LogStream& log ) {
        log << ( purged ? "Wanting to purge " : "Wanting " ) << id.Name() << " as " << made->second;
    } );
}

void DownloadChunkCollection::CreateMappedChunks( Range<std::uint8_t const*> map,
                                                  Position parentChunk,
                                                  ChunkList& created ) {
    KORVEL_ASSERT( parentChunk->second.depth > 0 );
    std::vector<DownloadChunkID> ids;
    SplitRange<std::uint8_t const*> const read =
        FieldOperator<DownloadProtocol, std::vector<DownloadChunkID>>::Read(
            SplitRange<std::uint8_t const*>( map ), DownloadProtocol(), ids );
    if ( !read.Aft().empty() ) {
        throw InputRangeTooBig();
    }
    // The hash tree never makes an empty map, and a range cannot be split into no parts.
    if ( ids.empty() ) {
        return;
    }
    Interval<std::uint64_t> const range = parentChunk->second.dataRange;
    DownloadPartIterator part = DownloadPartIterator::Begin( range, ids.size() );
    for ( DownloadChunkID const& id : ids ) {
        CreateChunk( *parentChunk->second.download, part.Part(), id, parentChunk->second.depth - 1,
                     created );
        ++part;
    }
    KORVEL_ASSERT( part == DownloadPartIterator::End( range, ids.size() ) );
}

void DownloadChunkCollection::AddToWanted( Position chunk ) {
    m_scheduler.AddWantedChunk( chunk->first, chunk->second.depth, m_random );
}

void DownloadChunkCollection::AddWantedChunksToWantedList( ChunkList const& chunks ) {
    for ( Position const c : chunks ) {
        if ( c->second.IsWanted() ) {
            AddToWanted( c );
        }
    }
}

template <typename Decide>
static bool WalkMatching( DownloadChunkCollection::ChunkTable const& table,
                          DownloadChunkCollection::ChunkTable::const_iterator chunk,
                          Decide&& decide,
                          bool otherwise ) {
    for ( auto c = std::next( chunk ); c != table.end() && c->first == chunk->first; ++c ) {
        if ( decide( c->second ) ) {
            return !otherwise;
        }
    }
    for ( auto c = chunk; c != table.begin(); ) {
        --c;
        if ( !( c->first == chunk->first ) ) {
            break;
        }
        if ( decide( c->second ) ) {
            return !otherwise;
        }
    }
    return otherwise;
}

bool DownloadChunkCollection::AllMatchingChunksAreBeingPurged( Position chunk ) const {
    return WalkMatching(
        m_chunkTable, chunk, []( DownloadChunkState const& c ) { return !IsBeingPurged( c ); },
        true );
}

bool DownloadChunkCollection::SomeMatchingChunkIsWanted( Position chunk ) const {
    return WalkMatching(
        m_chunkTable, chunk, []( DownloadChunkState const& c ) { return c.IsWanted(); }, false );
}

void DownloadChunkCollection::PurgePurgeableChunksFromCache( ChunkList const& chunks ) {
    for ( Position const c : chunks ) {
        if ( IsBeingPurged( c->second ) && AllMatchingChunksAreBeingPurged( c ) ) {
            m_caches.PurgeChunk( c->first );
        }
    }
}

DownloadChunkCollection::ChunkList DownloadChunkCollection::AllChunks(
    DownloadEntry const& download ) {
    ChunkList all;
    for ( Position c = m_chunkTable.begin(); c != m_chunkTable.end(); ++c ) {
        if ( c->second.download == &download ) {
            all.push_back( c );
        }
    }
    return all;
}

void DownloadChunkCollection::RemoveChunks( ChunkList const& chunks ) {
    for ( Position const c : chunks ) {
        if ( c->second.IsWanted() && !SomeMatchingChunkIsWanted( c ) ) {
            m_scheduler.RemoveWantedChunk( c->first );
        }
        LogAt( 99, [&]( LogStream& log ) {
            log << "Forgetting chunk " << c->first.Name() << " at " << c->second;
        } );
        c->second.MarkAbsent();
        m_chunkTable.erase( c );
    }
}

SplitRange<std::uint8_t*> DownloadChunkCollection::ProvideChunk(
    Range<std::uint8_t*> buffer,
    DownloadChunkID const& id,
    DownloadChunkRequestHistory const& history ) {
    AbsoluteTime const now = m_clock.Now();
    SplitRange<std::uint8_t*> const out( buffer );
    SplitRange<std::uint8_t*> const cached = m_caches.ProvideChunk( out, id, now );
    if ( !cached.Fore().empty() ) {
        LogAt( 80, [&]( LogStream& log ) {
            log << "Providing chunk " << id.Name() << " from cache.";
        } );
        return cached;
    }
    auto const [first, last] = m_chunkTable.equal_range( id );
    for ( Position c = first; c != last; ++c ) {
        if ( !c->second.present ) {
            continue;
        }
        bool const wasComplete = c->second.download->second.Complete();
        SplitRange<std::uint8_t*> const read =
            c->second.ReadAndValidate( out, m_files, *m_authenticationCreator, id, now );
        if ( c->second.present ) {
            LogAt( 80, [&]( LogStream& log ) {
                log << "Providing chunk " << id.Name() << " from " << c->second;
            } );
            return read;
        }
        LogAt( 10, [&]( LogStream& log ) {
            log << "Invalidating " << c->second << " because it is not " << id.Name();
        } );
        AddToWanted( c );
        if ( wasComplete ) {
            SaveCatalog();
        }
    }
    m_scheduler.MarkRequested( id, history );
    return out;
}

void DownloadChunkCollection::CheckDownloadCompleteness( DownloadEntry const& download ) {
    if ( !download.second.Complete() ) {
        return;
    }
    KORVEL_ASSERT( !download.second.Files().empty() );
    download.second.CloseAllFiles( m_files );
    LogAt( 30, [&]( LogStream& log ) {
        log << "Download " << download.first.Name() << " (" << download.first.DataSize()
            << " data + " << download.first.MapSize() << " map bytes) is complete.  (purge count "
            << download.second.PurgeCount() << ")";
    } );
}

void DownloadChunkCollection::SaveCatalog() const {
    SaveCatalog( MakeDownloadCatalog( m_downloads ) );
}

void DownloadChunkCollection::SaveCatalog(
    std::vector<DownloadCatalogEntry> const& entries ) const {
    WriteDownloadCatalog( m_catalogPaths, entries );
}

boost::filesystem::path DownloadChunkCollection::RemoveDownloadKeepingDataFile(
    Downloads::iterator toRemove ) {
    KORVEL_ASSERT( toRemove != m_downloads.end() );
    std::string const name = toRemove->first.Name();
    toRemove->second.CloseAllFiles( m_files );
    RemoveChunks( AllChunks( *toRemove ) );
    fs::path const path = toRemove->second.RemoveMapsAndReleaseData( m_files );
    m_downloadNames.erase( name );
    m_downloads.erase( toRemove );
    SaveCatalog();
    LogAt( 30, [&]( LogStream& log ) {
        log << "Removed download " << name << " leaving file \"" << path.string() << "\"";
    } );
    return path;
}

boost::filesystem::path DownloadChunkCollection::RemoveDownloadKeepingDataFile(
    DownloadIdentifier const& identifier ) {
    Downloads::iterator const found = m_downloads.find( identifier );
    return found == m_downloads.end() ? fs::path() : RemoveDownloadKeepingDataFile( found );
}

void DownloadChunkCollection::RemoveDownloadDeletingDataFile( Downloads::iterator toRemove ) {
    fs::path const path = RemoveDownloadKeepingDataFile( toRemove );
    boost::system::error_code error;
    bool const removed = fs::remove( path, error );
    if ( error ) {
        LogAt( 0, [&]( LogStream& log ) {
            log << "Failed to delete data file \"" << path.string() << "\"";
        } );
    } else if ( removed ) {
        LogAt( 30,
               [&]( LogStream& log ) { log << "Deleted data file \"" << path.string() << "\""; } );
    }
}

void DownloadChunkCollection::RemoveDownloadDeletingDataFile(
    DownloadIdentifier const& identifier ) {
    Downloads::iterator const found = m_downloads.find( identifier );
    if ( found != m_downloads.end() ) {
        RemoveDownloadDeletingDataFile( found );
    }
}

void DownloadChunkCollection::SetExpiration( DownloadIdentifier const& identifier,
                                             Interval<AbsoluteTime> expiration ) {
    Downloads::iterator const found = m_downloads.find( identifier );
    if ( found != m_downloads.end() ) {
        found->second.expiration = expiration;
    }
}

Interval<AbsoluteTime> DownloadChunkCollection::NextCleaning() const {
    Interval<AbsoluteTime> next = m_files.NextCleaning();
    for ( auto const& [identifier, state] : m_downloads ) {
        next.start = std::min( next.start, state.expiration.start );
        next.end = std::min( next.end, state.expiration.end );
    }
    return next;
}

void DownloadChunkCollection::Clean( AbsoluteTime now ) {
    m_files.Clean( now );
    for ( Downloads::iterator d = m_downloads.begin(); d != m_downloads.end(); ) {
        Downloads::iterator const current = d++;
        // A NaN start compares false and never expires.
        if ( current->second.expiration.start <= now ) {
            LogAt( 30, [&]( LogStream& log ) {
                log << "Download " << current->first.Name() << " has expired.";
            } );
            RemoveDownloadDeletingDataFile( current );
        }
    }
}

bool DownloadChunkCollection::HasDownload( DownloadIdentifier const& identifier ) const {
    return m_downloadNames.count( identifier.Name() ) != 0;
}

Potential<DownloadIdentifier> DownloadChunkCollection::LookupDownloadByName(
    std::string const& name ) const {
    auto const found = m_downloadNames.find( name );
    return found == m_downloadNames.end() ? Potential<DownloadIdentifier>()
                                          : Potential<DownloadIdentifier>( found->second );
}

bool DownloadChunkCollection::HasChunk( DownloadChunkID const& id ) const {
    if ( m_caches.HasChunk( id ) ) {
        return true;
    }
    auto const [first, last] = m_chunkTable.equal_range( id );
    return std::any_of( first, last, []( auto const& c ) { return c.second.present; } );
}

std::set<DownloadIdentifier> DownloadChunkCollection::GetDownloadIdentifiersWithChunk(
    DownloadChunkID const& id ) const {
    std::set<DownloadIdentifier> identifiers;
    auto const [first, last] = m_chunkTable.equal_range( id );
    for ( auto c = first; c != last; ++c ) {
        identifiers.insert( c->second.download->first );
    }
    return identifiers;
}

std::pair<std::uint64_t, std::uint64_t> DownloadChunkCollection::ProgressFraction(
    DownloadIdentifier const& identifier ) const {
    auto const found = m_downloads.find( identifier );
    if ( found == m_downloads.end() ) {
        throw NoSuchDownload();
    }
    return { found->second.HeldSize(), found->second.ExpectedSize() };
}

std::set<boost::filesystem::path> DownloadChunkCollection::GetSetOfFamiliarFiles() const {
    std::set<fs::path> paths;
    for ( auto const& cache : m_caches ) {
        paths.insert( cache->Path() );
    }
    paths.insert( m_catalogPaths.primary );
    paths.insert( m_catalogPaths.temporary );
    for ( auto const& [identifier, state] : m_downloads ) {
        for ( DownloadFileState const& file : state.Files() ) {
            paths.insert( file.path );
        }
    }
    return paths;
}

DownloadStatuses DownloadChunkCollection::StatusOfAllDownloads() const {
    DownloadStatuses statuses;
    for ( auto const& [identifier, state] : m_downloads ) {
        statuses.push_back( DownloadStatus( identifier, state ) );
    }
    statuses.sort_unique();
    return statuses;
}

DownloadStatuses DownloadChunkCollection::StatusOfCompleteDownloads() const {
    DownloadStatuses statuses;
    for ( auto const& [identifier, state] : m_downloads ) {
        if ( state.Complete() ) {
            statuses.push_back( DownloadStatus( identifier, state ) );
        }
    }
    statuses.sort_unique();
    return statuses;
}

DownloadChunkRequestHistory DownloadChunkCollection::RequestHistoryOfChunk(
    DownloadChunkID const& id ) const {
    return m_scheduler.GetRequestHistoryOfChunk( id );
}

std::vector<DownloadChunkID> DownloadChunkCollection::GetChunksToAskForwardFor(
    std::uint64_t maxBatch,
    std::uint64_t maxOutstanding,
    TimeDifference outstandingPeriod,
    Interval<TimeDifference> timeoutBounds ) {
    return m_scheduler.GetChunksToAskForwardFor( maxBatch, maxOutstanding, m_clock.Now(),
                                                 outstandingPeriod, timeoutBounds );
}

std::vector<DownloadChunkID> DownloadChunkCollection::GetChunksToAskBackwardFor(
    std::uint64_t maxBatch,
    std::uint64_t maxOutstanding,
    TimeDifference outstandingPeriod,
    Interval<TimeDifference> timeoutBounds ) {
    return m_scheduler.GetChunksToAskBackwardFor( maxBatch, maxOutstanding, m_clock.Now(),
                                                  outstandingPeriod, timeoutBounds );
}

std::vector<DownloadChunkID> DownloadChunkCollection::GetWorstWantedChunks(
    std::uint64_t maxCount, std::uint64_t maxSteps, AbsoluteTime threshold ) {
    return m_scheduler.GetWorstWantedChunks( maxCount, maxSteps, threshold, m_clock.Now() );
}

AbsoluteTime DownloadChunkCollection::NextForwardAskingTime( std::uint64_t maxBatch,
                                                             std::uint64_t maxOutstanding ) const {
    return m_scheduler.NextForwardAskingTime( maxBatch, maxOutstanding );
}

AbsoluteTime DownloadChunkCollection::NextBackwardAskingTime( std::uint64_t maxBatch,
                                                              std::uint64_t maxOutstanding ) const {
    return m_scheduler.NextBackwardAskingTime( maxBatch, maxOutstanding );
}

void DownloadChunkCollection::CheckInvariant() const {
    std::map<fs::path, std::uint64_t> heldSizes;
    for ( auto const& [id, chunk] : m_chunkTable ) {
        if ( chunk.present ) {
            heldSizes[chunk.ContainingFile().path] += chunk.heldRange.size();
        }
    }
    for ( auto const& [identifier, state] : m_downloads ) {
        for ( DownloadFileState const& f : state.Files() ) {
            KORVEL_ASSERT( heldSizes[f.path] == f.heldSize );
        }
    }
}
