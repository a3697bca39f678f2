// DownloadHashTree.cpp - building the hash tree of a file and its chunk maps.

#include "Download/DownloadHashTree.h"

#include <algorithm>
#include <array>
#include <memory>

#include <boost/filesystem/operations.hpp>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Download/DownloadProtocol.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Assertions.h"
#include "Foundation/Hex.h"
#include "Runtime/Cryptosystem.h"

namespace {

std::size_t const kBufferSize = DownloadDepthInfo::kDataChunkSize;
// A map chunk lists each child as a length byte and a 64-byte ID, after a 2-byte count.
std::uint64_t const kMapEntrySize = 65;
std::uint64_t const kMapHeaderSize = 2;

// Adds the plane sizes of one section at depth into sizes (indexed by plane).
void AddSectionSizes( std::uint64_t size,
                      DownloadDepthInfo const& depth,
                      std::vector<unsigned __int128>& sizes ) {
    if ( depth.Depth() == 0 ) {
        sizes[0] += size;
        return;
    }
    Interval<std::uint64_t> const range{ 0, size };
    std::uint64_t const parts = BestNumberOfParts( range, depth );
    sizes[depth.Depth()] += kMapHeaderSize + kMapEntrySize * parts;
    DownloadDepthInfo below = depth;
    --below;
    // n - r parts of q bytes and r of q + 1: two kinds of child, each counted once and scaled.
    std::uint64_t const q = size / parts;
    std::uint64_t const r = size % parts;
    for ( auto [count, childSize] : { std::pair{ parts - r, q }, std::pair{ r, q + 1 } } ) {
        if ( count == 0 ) {
            continue;
        }
        std::vector<unsigned __int128> child( sizes.size(), 0 );
        AddSectionSizes( childSize, below, child );
        for ( std::size_t i = 0; i < sizes.size(); ++i ) {
            sizes[i] += child[i] * count;
        }
    }
}

}  // namespace

std::vector<std::uint64_t> ExpectedPlaneSizes( std::uint64_t dataSize ) {
    DownloadDepthInfo const depth = BestDownloadDepthForSize( dataSize );
    std::vector<unsigned __int128> sizes( depth.Depth() + 1, 0 );
    AddSectionSizes( dataSize, depth, sizes );
    return std::vector<std::uint64_t>( sizes.begin(), sizes.end() );
}

void DownloadHashTree::Plane::AddChunk( Interval<std::uint64_t> rangeInDataFile,
                                        DownloadChunkID id,
                                        std::uint64_t size ) {
    m_chunks.emplace_back( rangeInDataFile, Interval<std::uint64_t>{ m_size, m_size + size },
                           std::move( id ) );
    m_size += size;
}

DownloadHashTree::DownloadHashTree( FileBufferCache& cache,
                                    boost::filesystem::path const& file,
                                    ProgressFunction const& progress )
    : m_hashName( GetChunkCollectionHashName() ), m_cache( &cache ) {
    std::unique_ptr<AuthenticationCreator> const chunkCreator(
        KorvelCryptosystem()->NewHashCreator( GetHashAlgorithmFromName( m_hashName ) ) );
    std::unique_ptr<AuthenticationCreator> const fileCreator(
        KorvelCryptosystem()->NewHashCreator( GetFileContentHash() ) );
    std::uint64_t const size = boost::filesystem::file_size( file );
    DownloadDepthInfo const depth = BestDownloadDepthForSize( size );
    m_planes.resize( depth.Depth() + 1 );
    AddSection( file, { 0, size }, depth, *chunkCreator, *fileCreator, progress, size );
    std::vector<std::uint8_t> digest( fileCreator->MaximumTokenSize() );
    fileCreator->GetFinalToken( AllAsArray( digest ) );
    m_fileHash = HexEncode( AllAsArray( digest ) );
}

DownloadHashTree::ProgressFunction DownloadHashTree::NoProgressFunctor() {
    return []( std::uint64_t, std::uint64_t ) {};
}

void DownloadHashTree::AddSection( boost::filesystem::path const& file,
                                   Interval<std::uint64_t> range,
                                   DownloadDepthInfo const& depth,
                                   AuthenticationCreator& chunkCreator,
                                   AuthenticationCreator& fileCreator,
                                   ProgressFunction const& progress,
                                   std::uint64_t total ) {
    std::vector<Plane> const& planes = m_planes;
    Interval<std::uint64_t> const& rangeInDataFile = range;
    KORVEL_ASSERT( rangeInDataFile.size() <= depth.MaximumSize() );
    KORVEL_ASSERT( depth.Depth() < planes.size() );
    if ( depth.Depth() == 0 ) {
        AddDataChunk( file, range, chunkCreator, fileCreator );
        progress( planes[0].Size(), total );
        return;
    }
    std::uint64_t const parts = BestNumberOfParts( range, depth );
    DownloadDepthInfo below = depth;
    --below;
    DownloadPartIterator const end = DownloadPartIterator::End( range, parts );
    for ( DownloadPartIterator part = DownloadPartIterator::Begin( range, parts ); !( part == end );
          ++part ) {
        AddSection( file, part.Part(), below, chunkCreator, fileCreator, progress, total );
    }
    AddMapChunk( range, depth, chunkCreator );
}

void DownloadHashTree::AddDataChunk( boost::filesystem::path const& file,
                                     Interval<std::uint64_t> rangeInDataFile,
                                     AuthenticationCreator& chunkCreator,
                                     AuthenticationCreator& fileCreator ) {
    std::vector<Plane>& planes = m_planes;
    std::array<std::uint8_t, kBufferSize> buffer;
    KORVEL_ASSERT( planes.size() > 0 );
    KORVEL_ASSERT( rangeInDataFile.start == planes[0].Size() );
    KORVEL_ASSERT( rangeInDataFile.size() <= buffer.size() );
    Range<std::uint8_t*> const bytes( buffer.data(), buffer.data() + rangeInDataFile.size() );
    m_cache->ReadFileSegment( bytes, file, rangeInDataFile.start, false );
    fileCreator.UpdateToken( bytes );
    DownloadChunkID id( bytes, chunkCreator );
    planes[0].AddChunk( rangeInDataFile, std::move( id ), rangeInDataFile.size() );
}

void DownloadHashTree::AddMapChunk( Interval<std::uint64_t> range,
                                    DownloadDepthInfo const& depth,
                                    AuthenticationCreator& chunkCreator ) {
    std::vector<Plane>& planes = m_planes;
    KORVEL_ASSERT( planes.size() > depth.Depth() );
    std::vector<DownloadChunkID> const children = CreateChunkMap( depth.Depth(), range );
    std::array<std::uint8_t, kBufferSize> buffer;
    SplitRange<std::uint8_t*> const written =
        FieldOperator<DownloadProtocol, std::vector<DownloadChunkID>>::Write(
            Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ),
            DownloadProtocol(), children );
    DownloadChunkID id( written.Fore(), chunkCreator );
    planes[depth.Depth()].AddChunk( range, std::move( id ), written.Fore().size() );
}

std::vector<DownloadChunkID> DownloadHashTree::CreateChunkMap(
    unsigned depth, Interval<std::uint64_t> range ) const {
    std::vector<Plane> const& planes = m_planes;
    KORVEL_ASSERT( !range.empty() );
    KORVEL_ASSERT( depth > 0 );
    KORVEL_ASSERT( depth < planes.size() );
    std::vector<Chunk> const& chunks = planes[depth - 1].Chunks();
    auto startsBefore = []( Chunk const& chunk, std::uint64_t offset ) {
        return chunk.RangeInDataFile().start < offset;
    };
    auto const b = std::lower_bound( chunks.begin(), chunks.end(), range.start, startsBefore );
    auto const e = std::lower_bound( b, chunks.end(), range.end, startsBefore );
    KORVEL_ASSERT( b < e );
    KORVEL_ASSERT( b->RangeInDataFile().start == range.start );
    KORVEL_ASSERT( ( e - 1 )->RangeInDataFile().end == range.end );
    std::vector<DownloadChunkID> ids;
    ids.reserve( std::size_t( e - b ) );
    for ( auto chunk = b; chunk != e; ++chunk ) {
        ids.push_back( chunk->ChunkID() );
    }
    return ids;
}

DownloadIdentifier DownloadHashTree::CreateDownloadIdentifier() const {
    std::vector<Plane> const& planes = m_planes;
    std::string const& fileHash = m_fileHash;
    KORVEL_ASSERT( !planes.empty() );
    KORVEL_ASSERT( planes.back().Chunks().size() == 1 );
    KORVEL_ASSERT( !fileHash.empty() );
    std::vector<std::uint64_t> sizes;
    sizes.reserve( planes.size() );
    for ( Plane const& plane : planes ) {
        sizes.push_back( plane.Size() );
    }
    return DownloadIdentifier( fileHash, m_hashName, planes.back().Chunks()[0].ChunkID(), sizes );
}

void DownloadHashTree::swap( DownloadHashTree& other ) noexcept {
    m_planes.swap( other.m_planes );
    m_hashName.swap( other.m_hashName );
    m_fileHash.swap( other.m_fileHash );
}
