// DownloadHashTree.h - the hash tree that cuts a file into verified chunks and names it.

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Download/DownloadDepthInfo.h"
#include "Download/DownloadIdentifier.h"
#include "Runtime/Interval.h"

class AuthenticationCreator;
class FileBufferCache;

// The plane sizes that the hash tree of a file of dataSize bytes has, data plane first, with
// 64-byte chunk IDs; computed from the sizes alone, without a file.
std::vector<std::uint64_t> ExpectedPlaneSizes( std::uint64_t dataSize );

// The chunks of one file, plane by plane: plane 0 cuts the file into data chunks of at most
// 65,024 bytes, each plane above lists the SHA-512 IDs of at most 1,000 chunks of the plane below
// per map chunk, and the top plane holds the one root chunk. Built whole by the constructor in one
// pass over the file (which also yields its SHA-256), then only read. Reads go through the file
// buffer cache, which the tree does not own.
class DownloadHashTree {
public:
    using ProgressFunction = std::function<void( std::uint64_t, std::uint64_t )>;

    class Chunk {
    public:
        Chunk( Interval<std::uint64_t> rangeInDataFile,
               Interval<std::uint64_t> rangeInPlane,
               DownloadChunkID id )
            : m_rangeInDataFile( rangeInDataFile ),
              m_rangeInPlane( rangeInPlane ),
              m_id( std::move( id ) ) {}

        // The bytes of the file the chunk covers.
        Interval<std::uint64_t> const& RangeInDataFile() const { return m_rangeInDataFile; }

        // Where the chunk's own bytes lie in its plane's file.
        Interval<std::uint64_t> const& RangeInPlane() const { return m_rangeInPlane; }

        DownloadChunkID const& ChunkID() const { return m_id; }

    private:
        Interval<std::uint64_t> m_rangeInDataFile;
        Interval<std::uint64_t> m_rangeInPlane;
        DownloadChunkID m_id;
    };

    class Plane {
    public:
        // In ascending order of their ranges in the data file.
        std::vector<Chunk> const& Chunks() const { return m_chunks; }

        // The total of the chunks' own lengths; for plane 0 the file size.
        std::uint64_t Size() const { return m_size; }

        void AddChunk( Interval<std::uint64_t> rangeInDataFile,
                       DownloadChunkID id,
                       std::uint64_t size );

    private:
        std::vector<Chunk> m_chunks;
        std::uint64_t m_size = 0;
    };

    // Builds the tree of the file; progress( bytes hashed, file size ) after every data chunk.
    // A missing file throws the file system's error, a failed read the cache's.
    DownloadHashTree( FileBufferCache& cache,
                      boost::filesystem::path const& file,
                      ProgressFunction const& progress );

    static ProgressFunction NoProgressFunctor();

    std::vector<Plane> const& Planes() const { return m_planes; }

    std::string const& HashName() const { return m_hashName; }

    DownloadIdentifier CreateDownloadIdentifier() const;

    // The IDs of the chunks of plane depth - 1 that exactly cover range.
    std::vector<DownloadChunkID> CreateChunkMap( unsigned depth,
                                                 Interval<std::uint64_t> range ) const;

    // Drops every plane (a package that handed its files over).
    void ClearPlanes() { m_planes.clear(); }

    // Exchanges planes, hash names and file hashes; each tree keeps its cache.
    void swap( DownloadHashTree& other ) noexcept;

private:
    void AddSection( boost::filesystem::path const& file,
                     Interval<std::uint64_t> range,
                     DownloadDepthInfo const& depth,
                     AuthenticationCreator& chunkCreator,
                     AuthenticationCreator& fileCreator,
                     ProgressFunction const& progress,
                     std::uint64_t total );
    void AddDataChunk( boost::filesystem::path const& file,
                       Interval<std::uint64_t> rangeInDataFile,
                       AuthenticationCreator& chunkCreator,
                       AuthenticationCreator& fileCreator );
    void AddMapChunk( Interval<std::uint64_t> range,
                      DownloadDepthInfo const& depth,
                      AuthenticationCreator& chunkCreator );

    std::vector<Plane> m_planes;
    std::string m_hashName;
    std::string m_fileHash;
    FileBufferCache* m_cache;
};
