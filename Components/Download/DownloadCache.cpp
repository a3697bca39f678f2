// DownloadCache.cpp - chunk cache files: scanning, sampling, eviction, purging and limits.

#include "Download/DownloadCache.h"

#include <algorithm>
#include <array>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Download/DownloadProtocol.h"
#include "Download/FileBufferCache.h"
#include "Foundation/BigEndian.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Runtime/Pseudorandomizer.h"

namespace fs = boost::filesystem;

namespace {

using Block = std::array<std::uint8_t, DownloadCache::kBlockSize>;

BigEndian const kBits16( 16 );
// Length, identifier length and padding length around the data and the identifier.
std::uint64_t const kLayoutOverhead = 5;
double const kTwoTo32 = 4294967296.0;

void Log( unsigned level, std::string const& text ) {
    LogStream log( level, LogName::General, GetDynamicLogThreshold() );
    log << text;
}

std::string Place( Interval<std::uint64_t> const& place ) {
    return std::to_string( place.start ) + "-" + std::to_string( place.end );
}

Range<std::uint8_t*> All( Block& block ) {
    return Range<std::uint8_t*>( block.data(), block.data() + block.size() );
}

}  // namespace

DownloadCache::DownloadCache( FileBufferCache& files,
                              DownloadCacheDescriptor const& descriptor,
                              AbsoluteTime now,
                              AuthenticationCreator& creator ) {
    Open( files, descriptor, now, creator );
}

void DownloadCache::Open( FileBufferCache& files,
                          DownloadCacheDescriptor const& descriptor,
                          AbsoluteTime,
                          AuthenticationCreator& creator ) {
    // What a previous opening tracked belongs to the file as it was then.
    m_spare.clear();
    m_index.clear();
    m_free.clear();
    m_path = descriptor.path;
    m_chunksInFullDataSet = descriptor.chunksInFullDataSet;
    m_sizeLimit = descriptor.sizeLimit;
    boost::system::error_code error;
    std::uintmax_t const size = fs::file_size( m_path, error );
    if ( !error ) {
        std::uint64_t const target =
            descriptor.discardExistingData ? 0 : m_sizeLimit / kBlockSize * kBlockSize;
        if ( target < size ) {
            try {
                files.Close( m_path );
                fs::resize_file( m_path, target );
            } catch ( ... ) {
                Log( 0, "Failed to resize the cache file while opening with exception " +
                            WhatOfCaughtException() );
            }
        }
    }
    ScanFileForExistingChunks( files, creator );
}

void DownloadCache::ScanFileForExistingChunks( FileBufferCache& files,
                                               AuthenticationCreator& creator ) {
    boost::system::error_code error;
    std::uintmax_t size = fs::file_size( m_path, error );
    if ( error ) {
        size = 0;
    }
    Log( 10, "Reading cache file" );
    if ( size < kBlockSize ) {
        return;
    }
    try {
        Block block;
        for ( std::uint64_t b = 0; b + kBlockSize <= size; b += kBlockSize ) {
            // Read-only: bulk reads through a read-write stream buffer measured 1.4 times slower;
            // the first write after the scan reopens the file read-write once.
            files.ReadFileSegment( All( block ), m_path, b, false );
            std::uint64_t const length = ( std::uint64_t( block[0] ) << 8 ) | block[1];
            if ( length > kBlockSize - 2 ) {
                Log( 10, "Found bad data length in cache" );
                return;
            }
            if ( length == 0 ) {
                m_free.push_back( b );
                Log( 10, "Found free block in cache" );
                continue;
            }
            SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>(
                block.data() + 2 + length, block.data() + block.size() ) );
            DownloadChunkID stored;
            in = FieldOperator<DownloadProtocol, DownloadChunkID>::Read( in, DownloadProtocol(),
                                                                         stored );
            std::uint16_t padding = 0;
            std::size_t const left = in.Aft().size();
            FieldOperator<BigEndian, std::uint16_t>::Read( in, kBits16, padding );
            if ( left != std::size_t( padding ) + 2 ) {
                Log( 10, "Found padding mismatch in cache file" );
                return;
            }
            Range<std::uint8_t const*> const data( block.data() + 2, block.data() + 2 + length );
            if ( !( DownloadChunkID( data, creator ) == stored ) ) {
                Log( 10, "Found hash mismatch in cache file" );
                return;
            }
            Interval<std::uint64_t> const place{ b + 2, b + 2 + length };
            auto const [entry, inserted] = m_index.try_emplace( stored, place );
            if ( !inserted ) {
                // A stale copy: the later block is indexed and the earlier one reused, so that the
                // tracked blocks stay 0 to t - 1 and growth never lands on a held block.
                RemoveFromSpareList( entry );
                m_free.push_back( entry->second.start - 2 );
                entry->second = place;
            }
            Log( 10, "Found data " + stored.Name() + " in cache at " + Place( place ) );
        }
    } catch ( ... ) {
        Log( 0, "Stopped reading the cache file with exception: " + WhatOfCaughtException() );
    }
}

bool DownloadCache::ShouldKeepBlock( Pseudorandomizer& random ) const {
    if ( m_sizeLimit < kBlockSize ) {
        return false;
    }
    std::uint64_t const blocks = m_sizeLimit / kBlockSize;
    if ( blocks >= m_chunksInFullDataSet ) {
        return true;
    }
    double const probability = double( blocks ) / double( m_chunksInFullDataSet );
    return probability > double( random.GetWord() ) / kTwoTo32;
}

void DownloadCache::AcceptChunk( FileBufferCache& files,
                                 Range<std::uint8_t const*> data,
                                 DownloadChunkID const& id,
                                 AbsoluteTime,
                                 Pseudorandomizer& random ) {
    // An empty chunk cannot be kept: a data length of 0 marks a free block, so it would read back
    // as free after a restart while indexed now.
    if ( m_path.empty() || data.empty() ) {
        return;
    }
    bool const keep = ShouldKeepBlock( random );
    Index::iterator const held = m_index.find( id );
    if ( !keep ) {
        if ( held != m_index.end() ) {
            PutOnSpareList( held );
        }
        return;
    }
    if ( held != m_index.end() ) {
        RemoveFromSpareList( held );
        return;
    }
    try {
        MakeFreeBlock( random );
        Interval<std::uint64_t> const place = WriteChunk( files, m_free.back(), data, id );
        m_index.emplace( id, place );
        Log( 10, "Wrote data " + id.Name() + " into cache at " + Place( place ) );
        m_free.pop_back();
    } catch ( ... ) {
        Log( 0, "Failed to write data " + id.Name() + " into the cache with exception " +
                    WhatOfCaughtException() );
    }
}

void DownloadCache::MakeFreeBlock( Pseudorandomizer& random ) {
    if ( !m_free.empty() ) {
        return;
    }
    if ( m_index.size() < m_sizeLimit / kBlockSize ) {
        m_free.push_back( m_index.size() * kBlockSize );
        return;
    }
    FreeEntry( ChooseBlockToFree( random ) );
}

DownloadCache::Index::iterator DownloadCache::ChooseBlockToFree( Pseudorandomizer& random ) {
    if ( !m_spare.empty() ) {
        Index::iterator const victim = m_spare.back();
        m_spare.pop_back();
        return victim;
    }
    double const x = double( random.GetWord() ) / kTwoTo32 * double( m_index.size() );
    if ( std::isnan( x ) ) {
        throw ConversionLostNaN<std::uint64_t, double>( x );
    }
    return std::next( m_index.begin(), std::ptrdiff_t( x ) );
}

void DownloadCache::PutOnSpareList( Index::iterator position ) {
    if ( std::find( m_spare.begin(), m_spare.end(), position ) == m_spare.end() ) {
        m_spare.push_back( position );
    }
}

void DownloadCache::RemoveFromSpareList( Index::iterator position ) {
    m_spare.erase( std::remove( m_spare.begin(), m_spare.end(), position ), m_spare.end() );
}

void DownloadCache::FreeEntry( Index::iterator position ) {
    RemoveFromSpareList( position );
    m_free.push_back( position->second.start - 2 );
    m_index.erase( position );
}

Interval<std::uint64_t> DownloadCache::WriteChunk( FileBufferCache& files,
                                                   std::uint64_t blockOffset,
                                                   Range<std::uint8_t const*> data,
                                                   DownloadChunkID const& id ) {
    Block block{};
    SplitRange<std::uint8_t*> out( All( block ) );
    out = FieldOperator<BigEndian, std::uint64_t>::Write( out, kBits16, data.size() );
    out = out << data;
    out = FieldOperator<DownloadProtocol, DownloadChunkID>::Write( out, DownloadProtocol(), id );
    if ( data.size() + id.size() + kLayoutOverhead > kBlockSize ) {
        throw OutputRangeTooSmall();
    }
    std::uint64_t const padding = kBlockSize - kLayoutOverhead - data.size() - id.size();
    FieldOperator<BigEndian, std::uint64_t>::Write( out, kBits16, padding );
    files.WriteFileSegment( All( block ), m_path, blockOffset, m_index.empty() && m_spare.empty() );
    return { blockOffset + 2, blockOffset + 2 + data.size() };
}

SplitRange<std::uint8_t*> DownloadCache::ProvideChunk( FileBufferCache& files,
                                                       SplitRange<std::uint8_t*> out,
                                                       DownloadChunkID const& id,
                                                       AbsoluteTime,
                                                       AuthenticationCreator& creator ) {
    if ( m_path.empty() ) {
        return out;
    }
    Index::iterator const held = m_index.find( id );
    if ( held == m_index.end() ) {
        return out;
    }
    Interval<std::uint64_t> const place = held->second;
    Log( 10, "Located data " + id.Name() + " in cache at " + Place( place ) );
    if ( out.Aft().size() < place.size() ) {
        throw InputRangeTooSmall();
    }
    Range<std::uint8_t*> const target( out.Split(), out.Split() + place.size() );
    try {
        files.ReadFileSegment( target, m_path, place.start, true );
    } catch ( ... ) {
        Log( 0, "Failed to read from the cache at " + Place( place ) + " with exception " +
                    WhatOfCaughtException() );
        return out;
    }
    if ( DownloadChunkID( target, creator ) == id ) {
        return out.Advanced( place.size() );
    }
    Log( 10, "Marking out a bad download cache chunk" );
    FreeEntry( held );
    return out;
}

void DownloadCache::PurgeChunk( FileBufferCache& files, DownloadChunkID const& id ) {
    if ( m_path.empty() ) {
        return;
    }
    Log( 10, "Purging " + id.Name() + " from cache" );
    Index::iterator const held = m_index.find( id );
    if ( held == m_index.end() ) {
        return;
    }
    Log( 10, "Erasing " + id.Name() + " from cache at " + Place( held->second ) );
    Block block{};
    files.WriteFileSegment( All( block ), m_path, held->second.start - 2, false );
    FreeEntry( held );
}

void DownloadCache::SetSizeLimit( FileBufferCache& files, std::uint64_t bytes ) {
    m_sizeLimit = bytes;
    std::uint64_t const tracked = m_index.size() + m_free.size();
    if ( bytes / kBlockSize >= tracked ) {
        return;
    }
    std::uint64_t const limit = bytes / kBlockSize * kBlockSize;
    for ( Index::iterator entry = m_index.begin(); entry != m_index.end(); ) {
        Index::iterator const next = std::next( entry );
        if ( entry->second.start - 2 + kBlockSize > limit ) {
            RemoveFromSpareList( entry );
            m_index.erase( entry );
        }
        entry = next;
    }
    m_free.erase(
        std::remove_if( m_free.begin(), m_free.end(),
                        [limit]( std::uint64_t block ) { return block + kBlockSize > limit; } ),
        m_free.end() );
    files.Close( m_path );
    fs::resize_file( m_path, limit );
}

void DownloadCache::Close( FileBufferCache& files ) {
    m_spare.clear();
    m_index.clear();
    m_free.clear();
    files.Close( m_path );
    m_path.clear();
}

void DownloadCache::Clear( FileBufferCache& files ) {
    fs::path const path = m_path;
    if ( !path.empty() ) {
        Close( files );
    }
    try {
        if ( !path.empty() ) {
            fs::remove( path );
        }
    } catch ( ... ) {
        Log( 0, "Failed to remove the cache file when clearing: " + WhatOfCaughtException() );
    }
}

DownloadCacheCollection::iterator DownloadCacheCollection::insert(
    AbsoluteTime now, iterator position, DownloadCacheDescriptor const& descriptor ) {
    auto cache = std::make_shared<DownloadCache>();
    cache->Open( m_files, descriptor, now, m_creator );
    return m_caches.insert( position, std::move( cache ) );
}

DownloadCacheCollection::iterator DownloadCacheCollection::find( fs::path const& path ) {
    return std::find_if( m_caches.begin(), m_caches.end(),
                         [&]( auto const& cache ) { return cache->Path() == path; } );
}

DownloadCacheCollection::const_iterator DownloadCacheCollection::find(
    fs::path const& path ) const {
    return std::find_if( m_caches.begin(), m_caches.end(),
                         [&]( auto const& cache ) { return cache->Path() == path; } );
}

DownloadCacheCollection::iterator DownloadCacheCollection::erase( iterator position ) {
    ( *position )->Close( m_files );
    return m_caches.erase( position );
}

void DownloadCacheCollection::erase( iterator first, iterator last ) {
    while ( first != last ) {
        first = erase( first );
    }
}

void DownloadCacheCollection::erase( fs::path const& path ) {
    iterator const found = find( path );
    if ( found != m_caches.end() ) {
        erase( found );
    }
}

bool DownloadCacheCollection::HasChunk( DownloadChunkID const& id ) const {
    return std::any_of( m_caches.begin(), m_caches.end(),
                        [&]( auto const& cache ) { return cache->HasChunk( id ); } );
}

SplitRange<std::uint8_t*> DownloadCacheCollection::ProvideChunk( SplitRange<std::uint8_t*> out,
                                                                 DownloadChunkID const& id,
                                                                 AbsoluteTime now ) {
    for ( auto const& cache : m_caches ) {
        SplitRange<std::uint8_t*> const provided =
            cache->ProvideChunk( m_files, out, id, now, m_creator );
        if ( provided.Split() != out.Split() ) {
            return provided;
        }
    }
    return out;
}

void DownloadCacheCollection::AcceptChunk( Range<std::uint8_t const*> data,
                                           DownloadChunkID const& id,
                                           AbsoluteTime now,
                                           Pseudorandomizer& random ) {
    for ( auto const& cache : m_caches ) {
        cache->AcceptChunk( m_files, data, id, now, random );
    }
}

void DownloadCacheCollection::PurgeChunk( DownloadChunkID const& id ) {
    for ( auto const& cache : m_caches ) {
        cache->PurgeChunk( m_files, id );
    }
}
