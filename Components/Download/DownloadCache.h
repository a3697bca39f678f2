// DownloadCache.h - chunk cache files of fixed-size blocks, and the ordered list of them that a
// chunk collection offers every verified chunk to.

#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Download/DownloadCacheDescriptor.h"
#include "Download/DownloadChunkID.h"
#include "Foundation/Range.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Interval.h"

class AuthenticationCreator;
class FileBufferCache;
class Pseudorandomizer;

// Copies of verified chunks in one file of 65,536-byte blocks, each block a 16-bit data length
// (0: free), the data, the chunk ID in its binary form and zero padding, so that the cache survives
// a restart. It keeps a random sample of what it is offered, with an expected share of its block
// capacity over the chunks of the data set; when full it evicts chunks offered again and drawn as
// not kept first, otherwise a uniformly random one. Tracked blocks (index entries and free blocks)
// are always blocks 0 to t - 1; block t is the next to grow into. No lock: users serialise calls.
class DownloadCache {
public:
    static constexpr std::uint64_t kBlockSize = 65536;

    DownloadCache() = default;
    DownloadCache( FileBufferCache& files,
                   DownloadCacheDescriptor const& descriptor,
                   AbsoluteTime now,
                   AuthenticationCreator& creator );

    DownloadCache( DownloadCache const& ) = delete;
    DownloadCache& operator=( DownloadCache const& ) = delete;

    // Cuts the file to the limit (or empties it) and scans it; file problems are only logged.
    void Open( FileBufferCache& files,
               DownloadCacheDescriptor const& descriptor,
               AbsoluteTime now,
               AuthenticationCreator& creator );
    void ScanFileForExistingChunks( FileBufferCache& files, AuthenticationCreator& creator );
    // Offers a verified chunk; a write failure is logged and leaves the cache consistent. Empty
    // chunks are not kept (their block would read as free).
    void AcceptChunk( FileBufferCache& files,
                      Range<std::uint8_t const*> data,
                      DownloadChunkID const& id,
                      AbsoluteTime now,
                      Pseudorandomizer& random );
    // Copies a held chunk into out's aft part and returns out with it moved into the fore part;
    // out unchanged when not held, unreadable or damaged (a damaged block is freed). An aft part
    // shorter than the chunk throws InputRangeTooSmall.
    SplitRange<std::uint8_t*> ProvideChunk( FileBufferCache& files,
                                            SplitRange<std::uint8_t*> out,
                                            DownloadChunkID const& id,
                                            AbsoluteTime now,
                                            AuthenticationCreator& creator );
    // Zeroes the chunk's block and frees it; a failed write throws and keeps the chunk.
    void PurgeChunk( FileBufferCache& files, DownloadChunkID const& id );

    bool HasChunk( DownloadChunkID const& id ) const { return m_index.count( id ) != 0; }

    // Whether a new chunk would take a free block rather than push out a held one.
    bool HasRoom() const { return !m_free.empty() || m_index.size() < m_sizeLimit / kBlockSize; }

    // Bytes of the held chunks' blocks.
    std::uint64_t Size() const { return m_index.size() * kBlockSize; }

    // A limit below the tracked blocks drops the blocks past it and truncates the file (a failed
    // truncation throws). The file is closed in the file buffer cache first, so that no buffered
    // write lands past the new end.
    void SetSizeLimit( FileBufferCache& files, std::uint64_t bytes );

    void SetChunksInFullDataSet( std::uint64_t chunks ) { m_chunksInFullDataSet = chunks; }

    void Close( FileBufferCache& files );
    // Closes and deletes the file; a failed deletion is logged.
    void Clear( FileBufferCache& files );

    boost::filesystem::path const& Path() const { return m_path; }

    std::uint64_t SizeLimit() const { return m_sizeLimit; }

    std::uint64_t ChunksInFullDataSet() const { return m_chunksInFullDataSet; }

    std::vector<std::uint64_t> const& FreeBlocksForTesting() const { return m_free; }

    std::size_t SpareCountForTesting() const { return m_spare.size(); }

    Interval<std::uint64_t> PlaceForTesting( DownloadChunkID const& id ) const {
        return m_index.at( id );
    }

private:
    using Index = std::map<DownloadChunkID, Interval<std::uint64_t>>;

    Interval<std::uint64_t> WriteChunk( FileBufferCache& files,
                                        std::uint64_t blockOffset,
                                        Range<std::uint8_t const*> data,
                                        DownloadChunkID const& id );
    bool ShouldKeepBlock( Pseudorandomizer& random ) const;
    void MakeFreeBlock( Pseudorandomizer& random );
    Index::iterator ChooseBlockToFree( Pseudorandomizer& random );
    void PutOnSpareList( Index::iterator position );
    void RemoveFromSpareList( Index::iterator position );
    // Takes the entry out of the index and the spare list and frees its block.
    void FreeEntry( Index::iterator position );

    std::uint64_t m_chunksInFullDataSet = 0;
    std::uint64_t m_sizeLimit = 0;
    boost::filesystem::path m_path;
    Index m_index;
    std::vector<Index::iterator> m_spare;
    std::vector<std::uint64_t> m_free;
};

// The chunk caches of one chunk collection, in order (on the agent the full cache, then the hot
// one). Every verified chunk is offered to each; a chunk is provided by the first that holds it.
class DownloadCacheCollection {
public:
    using Caches = std::list<std::shared_ptr<DownloadCache>>;
    using iterator = Caches::iterator;
    using const_iterator = Caches::const_iterator;

    DownloadCacheCollection( AuthenticationCreator& creator, FileBufferCache& files )
        : m_creator( creator ), m_files( files ) {}

    // Opens a cache and links it before position; always linked (Open only logs problems).
    iterator insert( AbsoluteTime now,
                     iterator position,
                     DownloadCacheDescriptor const& descriptor );
    iterator find( boost::filesystem::path const& path );
    const_iterator find( boost::filesystem::path const& path ) const;
    // Closes the cache and releases this share of it.
    iterator erase( iterator position );
    void erase( iterator first, iterator last );
    void erase( boost::filesystem::path const& path );

    bool HasChunk( DownloadChunkID const& id ) const;
    SplitRange<std::uint8_t*> ProvideChunk( SplitRange<std::uint8_t*> out,
                                            DownloadChunkID const& id,
                                            AbsoluteTime now );
    void AcceptChunk( Range<std::uint8_t const*> data,
                      DownloadChunkID const& id,
                      AbsoluteTime now,
                      Pseudorandomizer& random );
    void PurgeChunk( DownloadChunkID const& id );

    iterator begin() { return m_caches.begin(); }

    iterator end() { return m_caches.end(); }

    const_iterator begin() const { return m_caches.begin(); }

    const_iterator end() const { return m_caches.end(); }

    std::size_t size() const { return m_caches.size(); }

private:
    AuthenticationCreator& m_creator;
    FileBufferCache& m_files;
    Caches m_caches;
};
