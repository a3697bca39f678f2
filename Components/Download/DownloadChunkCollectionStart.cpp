// DownloadChunkCollectionStart.cpp - starting downloads, finding their bytes on disk and in other
// files, purge counts, making local files available, and the acceptance of arriving chunks.

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "Download/DownloadChunkCollection.h"
#include "Download/DownloadChunkCollectionHelpers.h"
#include "Download/DownloadDepthInfo.h"
#include "Download/DownloadHashTree.h"
#include "Download/DownloadPackage.h"
#include "Download/DownloadProtocol.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Assertions.h"
#include "Runtime/Clock.h"

namespace fs = boost::filesystem;

namespace {

// The largest data chunk; a map record (1,000 IDs of 64 bytes) always fits too.
using ChunkBuffer = std::array<std::uint8_t, DownloadDepthInfo::kDataChunkSize>;

Range<std::uint8_t*> All( ChunkBuffer& buffer ) {
    return Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() );
}

std::string Sizes( DownloadIdentifier const& id ) {
    return " (" + std::to_string( id.DataSize() ) + " data + " + std::to_string( id.MapSize() ) +
           " map bytes)";
}

}  // namespace

void DownloadChunkCollection::StartDownload( DownloadIdentifier const& identifier,
                                             unsigned purgeCount,
                                             Interval<AbsoluteTime> expiration ) {
    AbsoluteTime const now = m_clock.Now();
    DownloadCatalogEntry entry;
    entry.identifier = identifier;
    entry.purgeCount = purgeCount;
    entry.expiration = expiration;
    entry.complete = false;
    entry.creationTime = now;
    entry.lastReadTime = now;
    entry.lastWriteTime = now;
    StartDownloadWithoutSavingCatalog( entry );
    SaveCatalog();
}

void DownloadChunkCollection::StartDownloadWithoutSavingCatalog(
    DownloadCatalogEntry const& entry ) {
    DownloadIdentifier const& identifier = entry.identifier;
    if ( identifier.HashName() != m_hashName ) {
        return;
    }
    Downloads::iterator const held = m_downloads.find( identifier );
    if ( held != m_downloads.end() ) {
        held->second.expiration = entry.expiration;
        ChangePurgeCount( *held, entry.purgeCount );
        return;
    }
    DownloadState newDownload( identifier, m_folder, entry.purgeCount, entry.expiration,
                               entry.creationTime, entry.lastReadTime, entry.lastWriteTime );
    KORVEL_ASSERT( !newDownload.Files().empty() );
    newDownload.Files()[0].RemoveIfLargerThanExpected( m_files );
    DownloadEntry& download = *m_downloads.emplace( identifier, std::move( newDownload ) ).first;
    m_downloadNames[identifier.Name()] = identifier;
    LogAt( 30, [&]( LogStream& log ) {
        log << "Starting download " << identifier.Name() << Sizes( identifier )
            << " at purge count " << entry.purgeCount;
    } );
    ChunkList created;
    CreateChunk( download, Interval<std::uint64_t>{ 0, identifier.DataSize() },
                 identifier.RootChunkID(), unsigned( identifier.PlaneSizes().size() - 1 ),
                 created );
    LookForExistingMaps( download, created );
    if ( entry.purgeCount == 0 ) {
        if ( entry.complete ) {
            MarkDataPresent( created );
        } else {
            LookForExistingData( created );
        }
    }
    LookForChunksInOtherFiles( created, m_clock.Now() );
    AddWantedChunksToWantedList( created );
    if ( entry.purgeCount != 0 ) {
        PurgePurgeableChunksFromCache( created );
    }
    CheckDownloadCompleteness( download );
}

void DownloadChunkCollection::LoadDownloadsFromCatalog() {
    std::vector<DownloadCatalogEntry> const entries = ReadDownloadCatalog( m_catalogPaths );
    for ( DownloadCatalogEntry const& entry : entries ) {
        StartDownloadWithoutSavingCatalog( entry );
    }
    std::vector<DownloadCatalogEntry> const rebuilt = MakeDownloadCatalog( m_downloads );
    if ( rebuilt == entries ) {
        return;
    }
    LogAt( 30, []( LogStream& log ) { log << "Correcting the catalog file"; } );
    SaveCatalog( rebuilt );
}

void DownloadChunkCollection::LookForExistingMaps( DownloadEntry& download, ChunkList& created ) {
    std::vector<DownloadFileState>& files = download.second.Files();
    KORVEL_ASSERT( download.second.Files().size() > 0 );
    KORVEL_ASSERT( download.second.PurgeCount() <= download.second.Files().size() );
    unsigned const lowest = std::max( download.second.PurgeCount(), 1u );
    ChunkBuffer buffer;
    for ( unsigned k = unsigned( files.size() ); k-- > lowest; ) {
        fs::path const& path = files[k].path;
        boost::system::error_code error;
        std::uint64_t const size = fs::file_size( path, error );
        if ( error || size == 0 ) {
            continue;
        }
        try {
            std::uint64_t offset = 0;  // of the record about to be read
            std::uint64_t fileRead = 0;
            std::size_t held = 0;
            auto refill = [&] {
                std::size_t const room = buffer.size() - held;
                std::size_t const count =
                    std::size_t( std::min<std::uint64_t>( room, size - fileRead ) );
                if ( count != 0 ) {
                    m_files.ReadFileSegment(
                        Range<std::uint8_t*>( buffer.data() + held, buffer.data() + held + count ),
                        path, fileRead, false );
                    fileRead += count;
                    held += count;
                }
            };
            refill();
            while ( held != 0 ) {
                std::vector<DownloadChunkID> ids;
                SplitRange<std::uint8_t const*> const read =
                    FieldOperator<DownloadProtocol, std::vector<DownloadChunkID>>::Read(
                        SplitRange<std::uint8_t const*>(
                            Range<std::uint8_t const*>( buffer.data(), buffer.data() + held ) ),
                        DownloadProtocol(), ids );
                Range<std::uint8_t const*> const record = read.Fore();
                DownloadChunkID const id( record, *m_authenticationCreator );
                bool anyHere = false;
                // The children made below may sort right behind this ID.
                for ( Position c = m_chunkTable.lower_bound( id );
                      c != m_chunkTable.end() && c->first == id; ++c ) {
                    if ( c->second.download != &download || c->second.depth != k ) {
                        continue;
                    }
                    anyHere = true;
                    if ( c->second.present ) {
                        continue;
                    }
                    LogAt( 99, [&]( LogStream& log ) {
                        log << "Found " << id.Name() << " in the map file";
                    } );
                    c->second.MarkPresent(
                        Interval<std::uint64_t>{ offset, offset + record.size() } );
                    CreateMappedChunks( record, c, created );
                }
                if ( !anyHere ) {
                    break;
                }
                offset += record.size();
                std::memmove( buffer.data(), buffer.data() + record.size(), held - record.size() );
                held -= record.size();
                refill();
            }
        } catch ( ... ) {
            // What was found before the failing point stays found; the rest is wanted again.
        }
    }
}

void DownloadChunkCollection::LookForExistingData( ChunkList const& chunks ) {
    for ( Position const c : chunks ) {
        if ( c->second.depth != 0 || c->second.present ||
             c->second.download->second.PurgeCount() != 0 ) {
            continue;
        }
        if ( c->second.CheckForExistingDataChunk( m_files, *m_authenticationCreator, c->first ) ) {
            KORVEL_ASSERT( c->second.present );
            LogAt( 99, [&]( LogStream& log ) {
                log << "Found " << c->first.Name() << " already at " << c->second;
            } );
        }
    }
}

void DownloadChunkCollection::MarkDataPresent( ChunkList const& chunks ) {
    for ( Position const c : chunks ) {
        if ( c->second.depth != 0 || c->second.present ||
             c->second.download->second.PurgeCount() != 0 ) {
            continue;
        }
        c->second.MarkPresent( c->second.dataRange );
        LogAt( 99, [&]( LogStream& log ) {
            log << "Assumed that " << c->first.Name() << " is already at " << c->second;
        } );
    }
}

void DownloadChunkCollection::LookForChunksInOtherFiles( ChunkList& chunks, AbsoluteTime now ) {
    ChunkList stack;
    stack.swap( chunks );
    ChunkList remaining;
    ChunkBuffer buffer;
    DownloadChunkRequestHistory const onlyWanted{ false, true, false };
    while ( !stack.empty() ) {
        Position const c = stack.back();
        stack.pop_back();
        if ( IsBeingPurged( c->second ) ) {
            remaining.push_back( c );
            continue;
        }
        if ( c->second.present ) {
            continue;
        }
        SplitRange<std::uint8_t*> const r = ProvideChunk( All( buffer ), c->first, onlyWanted );
        if ( r.Fore().empty() && !c->second.dataRange.empty() ) {
            remaining.push_back( c );
            continue;
        }
        LogAt( 99, [&]( LogStream& log ) {
            log << "Copying " << c->first.Name() << " to " << c->second;
        } );
        Range<std::uint8_t const*> const bytes( r.Fore().begin(), r.Fore().end() );
        c->second.Write( bytes, m_files, now );
        if ( c->second.depth > 0 ) {
            CreateMappedChunks( bytes, c, stack );
        }
        KORVEL_ASSERT( c->second.present );
    }
    chunks.swap( remaining );
}

void DownloadChunkCollection::ChangePurgeCount( DownloadEntry& download, unsigned newPurgeCount ) {
    unsigned const oldPurgeCount = download.second.PurgeCount();
    if ( newPurgeCount == oldPurgeCount ) {
        return;
    }
    LogAt( 30, [&]( LogStream& log ) {
        log << "Changing purge count of download " << download.first.Name()
            << Sizes( download.first ) << " from " << oldPurgeCount << " to " << newPurgeCount;
    } );
    ChunkList below;
    ChunkList boundary;
    ChunkList kept;
    for ( Position c = m_chunkTable.begin(); c != m_chunkTable.end(); ++c ) {
        if ( c->second.download != &download ) {
            continue;
        }
        unsigned const planes = c->second.depth + 1;
        ( planes < newPurgeCount    ? below
          : planes == newPurgeCount ? boundary
                                    : kept )
            .push_back( c );
    }
    for ( Position const c : below ) {
        if ( AllMatchingChunksAreBeingPurged( c ) ) {
            m_caches.PurgeChunk( c->first );
        }
    }
    RemoveChunks( below );
    for ( Position const c : boundary ) {
        if ( AllMatchingChunksAreBeingPurged( c ) ) {
            m_caches.PurgeChunk( c->first );
        }
        if ( c->second.IsWanted() && !SomeMatchingChunkIsWanted( c ) ) {
            m_scheduler.RemoveWantedChunk( c->first );
        }
        c->second.MarkAbsent();
    }
    download.second.SetPurgeCount( newPurgeCount, m_files );
    LookForChunksInOtherFiles( kept, m_clock.Now() );
    AddWantedChunksToWantedList( kept );
    CheckDownloadCompleteness( download );
}

DownloadEntry& DownloadChunkCollection::CreateDownloadEntry( DownloadIdentifier const& identifier,
                                                             Interval<AbsoluteTime> expiration ) {
    AbsoluteTime const now = m_clock.Now();
    auto make = [&] { return DownloadState( identifier, m_folder, 0, expiration, now, now, now ); };
    auto inserted = m_downloads.emplace( identifier, make() );
    if ( !inserted.second ) {
        LogAt( 95, [&]( LogStream& log ) {
            log << "CreateDownloadEntry given duplicate download \"" << identifier.Name()
                << "\".  Replacing the old version with it.";
        } );
        RemoveDownloadDeletingDataFile( inserted.first );
        auto const insertionResult = m_downloads.emplace( identifier, make() );
        KORVEL_ASSERT( insertionResult.second );
        inserted = insertionResult;
    }
    m_downloadNames[identifier.Name()] = identifier;
    return *inserted.first;
}

DownloadIdentifier DownloadChunkCollection::MakeFileAvailable( boost::filesystem::path const& file,
                                                               Interval<AbsoluteTime> expiration ) {
    AbsoluteTime const now = m_clock.Now();
    DownloadHashTree const hashTree( m_files, file, DownloadHashTree::NoProgressFunctor() );
    KORVEL_ASSERT( hashTree.Planes().size() > 0 );
    DownloadIdentifier const identifier = hashTree.CreateDownloadIdentifier();
    DownloadEntry& download = CreateDownloadEntry( identifier, expiration );
    download.second.lastWriteTime = now;
    if ( fs::exists( file ) ) {
        // Fails when the target exists, so no file of another download is overwritten.
        fs::copy_file( file, download.second.Files()[0].path );
    }
    ChunkBuffer buffer;
    std::vector<DownloadHashTree::Plane> const& planes = hashTree.Planes();
    for ( std::size_t k = planes.size() - 1; k >= 1; --k ) {
        for ( DownloadHashTree::Chunk const& chunk : planes[k].Chunks() ) {
            SplitRange<std::uint8_t*> const encoded =
                FieldOperator<DownloadProtocol, std::vector<DownloadChunkID>>::Write(
                    All( buffer ), DownloadProtocol(),
                    hashTree.CreateChunkMap( unsigned( k ), chunk.RangeInDataFile() ) );
            Position const made = m_chunkTable.emplace_hint(
                m_chunkTable.upper_bound( chunk.ChunkID() ), chunk.ChunkID(),
                DownloadChunkState( download, unsigned( k ), chunk.RangeInDataFile() ) );
            made->second.Write(
                Range<std::uint8_t const*>( encoded.Fore().begin(), encoded.Fore().end() ), m_files,
                now );
            LogAt( 99, [&]( LogStream& log ) {
                log << "Created and wrote " << made->second << " with data "
                    << chunk.ChunkID().Name();
            } );
        }
    }
    for ( DownloadHashTree::Chunk const& chunk : planes[0].Chunks() ) {
        Position const made =
            m_chunkTable.emplace_hint( m_chunkTable.upper_bound( chunk.ChunkID() ), chunk.ChunkID(),
                                       DownloadChunkState( download, 0, chunk.RangeInDataFile() ) );
        made->second.MarkPresent( chunk.RangeInDataFile() );
        LogAt( 99, [&]( LogStream& log ) {
            log << "Created " << made->second << " with data " << chunk.ChunkID().Name();
        } );
    }
    CheckDownloadCompleteness( download );
    SaveCatalog();
    LogAt( 30, [&]( LogStream& log ) {
        log << "Download " << identifier.Name() << " is now available. " << Sizes( identifier );
    } );
    return identifier;
}

DownloadIdentifier DownloadChunkCollection::MakeFileAvailable( DownloadPackage& package,
                                                               Interval<AbsoluteTime> expiration ) {
    AbsoluteTime const now = m_clock.Now();
    DownloadIdentifier const identifier = package.Identifier();
    DownloadEntry& download = CreateDownloadEntry( identifier, expiration );
    download.second.lastWriteTime = now;
    KORVEL_ASSERT( download.second.Files().size() == package.Files().size() );
    for ( std::size_t i = 0; i < package.Files().size(); ++i ) {
        try {
            fs::rename( package.Files()[i], download.second.Files()[i].path );
        } catch ( ... ) {
            LogAt( 0, [&]( LogStream& log ) {
                log << "MakeFileAvailable failed to move file for depth " << i << " of download \""
                    << identifier.Name() << "\".  Putting back the moved files.";
            } );
            for ( std::size_t j = 0; j < i; ++j ) {
                boost::system::error_code ignored;
                fs::rename( download.second.Files()[j].path, package.Files()[j], ignored );
            }
            throw;
        }
    }
    std::vector<DownloadHashTree::Plane> const& planes = package.HashTree().Planes();
    for ( std::size_t k = planes.size(); k-- > 0; ) {
        for ( DownloadHashTree::Chunk const& chunk : planes[k].Chunks() ) {
            Position const made = m_chunkTable.emplace_hint(
                m_chunkTable.upper_bound( chunk.ChunkID() ), chunk.ChunkID(),
                DownloadChunkState( download, unsigned( k ), chunk.RangeInDataFile() ) );
            made->second.MarkPresent( chunk.RangeInPlane() );
            LogAt( 99, [&]( LogStream& log ) {
                log << "Created " << made->second << " with data " << chunk.ChunkID().Name();
            } );
        }
    }
    CheckDownloadCompleteness( download );
    SaveCatalog();
    LogAt( 30, [&]( LogStream& log ) {
        log << "Download " << identifier.Name() << " is now available. " << Sizes( identifier );
    } );
    package.Clear();
    return identifier;
}

DownloadChunkRequestHistory DownloadChunkCollection::AcceptChunk(
    Range<std::uint8_t const*> data ) {
    std::vector<DownloadChunkID> discarded;
    return AcceptChunk( data, discarded );
}

DownloadChunkRequestHistory DownloadChunkCollection::AcceptChunk(
    Range<std::uint8_t const*> data, std::vector<DownloadChunkID>& newChunkIDs ) {
    AbsoluteTime const now = m_clock.Now();
    DownloadChunkID const id( data, *m_authenticationCreator );
    bool somePurged = false;
    bool someServed = false;
    bool known = false;
    // Accepting a map inserts its children, which may sort right behind this ID: the run ends at
    // the first other ID, not at an end found before.
    for ( Position chunk = m_chunkTable.lower_bound( id );
          chunk != m_chunkTable.end() && chunk->first == id; ++chunk ) {
        known = true;
        if ( IsBeingPurged( chunk->second ) ) {
            somePurged = true;
        } else if ( chunk->second.present ) {
            someServed = true;
        } else {
            AcceptChunkData( data, chunk, now, newChunkIDs );
            KORVEL_ASSERT( !chunk->second.IsWanted() );
            someServed = true;
        }
    }
    if ( somePurged && !someServed ) {
        LogAt( 99, [&]( LogStream& log ) {
            log << "Refusing to put chunk " << id.Name()
                << " in the cache because it is being purged.";
        } );
    } else if ( known ) {
        m_caches.AcceptChunk( data, id, now, m_random );
    } else {
        OfferPassingChunk( data, id, now );
    }
    DownloadChunkRequestHistory const history = m_scheduler.GetRequestHistoryOfChunk( id );
    m_scheduler.RemoveWantedChunk( id );
    return history;
}

void DownloadChunkCollection::OfferPassingChunk( Range<std::uint8_t const*> data,
                                                 DownloadChunkID const& id,
                                                 AbsoluteTime now ) {
    // A chunk no download here knows is kept only in a free block, so that traffic passing
    // through never pushes out chunks of this node's own downloads.
    for ( auto const& cache : m_caches ) {
        if ( cache->HasChunk( id ) || cache->HasRoom() ) {
            cache->AcceptChunk( m_files, data, id, now, m_random );
        }
    }
}

void DownloadChunkCollection::AcceptChunkData( Range<std::uint8_t const*> data,
                                               Position chunk,
                                               AbsoluteTime now,
                                               std::vector<DownloadChunkID>& newChunkIDs ) {
    DownloadEntry& download = *chunk->second.download;
    bool const wasComplete = download.second.Complete();
    KORVEL_ASSERT( data.empty() || !wasComplete );
    chunk->second.Write( data, m_files, now );
    LogAt( 80, [&]( LogStream& log ) {
        log << "Accepted " << chunk->first.Name() << " as " << chunk->second;
    } );
    if ( chunk->second.depth > 0 ) {
        ChunkList created;
        CreateMappedChunks( data, chunk, created );
        LookForChunksInOtherFiles( created, now );
        for ( Position const c : created ) {
            newChunkIDs.push_back( c->first );
        }
        AddWantedChunksToWantedList( created );
        if ( chunk->second.depth == download.second.PurgeCount() ) {
            PurgePurgeableChunksFromCache( created );
        }
    }
    CheckDownloadCompleteness( download );
    if ( !wasComplete && download.second.Complete() ) {
        SaveCatalog();
    }
}
