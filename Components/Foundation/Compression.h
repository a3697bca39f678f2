// Compression.h - gzip streams compressed and decompressed piece by piece, and whole-string
// compression, over zlib at level 1.

#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

struct z_stream_s;

// Leaves octets that a buffer grows by uninitialised: zlib writes them before anything reads
// them, and zeroing the free room on every call would cost as much as a copy of the output.
template <typename T>
struct UninitialisedOctetAllocator : std::allocator<T> {
    UninitialisedOctetAllocator() = default;

    template <typename U>
    UninitialisedOctetAllocator( UninitialisedOctetAllocator<U> const& ) noexcept {}

    template <typename U>
    void construct( U* p ) noexcept {
        ::new ( static_cast<void*>( p ) ) U;
    }

    template <typename U, typename... Args>
    void construct( U* p, Args&&... args ) {
        ::new ( static_cast<void*>( p ) ) U( std::forward<Args>( args )... );
    }
};

using CompressionBuffer = std::vector<std::uint8_t, UninitialisedOctetAllocator<std::uint8_t>>;

class FailedToInitGZip : public BasicException {};

class FailedToCompressStream : public BasicException {};

class FailedToDecompressStream : public BasicException {};

// Produces one gzip member from input handed in pieces: write every non-empty range that
// CompressData and FinishCompression give, in order. Level 1 throughout, since the system
// compresses while answering requests and exporting. A returned range points into the
// compressor's own buffer and stays valid until the next call or its destruction.
class DataCompressor {
public:
    // zlib's data-type hint; Unknown leaves zlib's own guess alone.
    enum CompressionDataType { Binary = 0, Text = 1, Unknown = 2 };

    explicit DataCompressor( CompressionDataType type );
    ~DataCompressor();

    DataCompressor( DataCompressor const& ) = delete;
    DataCompressor& operator=( DataCompressor const& ) = delete;

    // Starts a gzip member on the first call after construction or Reset. Gives an empty range
    // when zlib keeps the input back for now. Throws FailedToInitGZip, FailedToCompressStream.
    ConstOctetRange CompressData( Range<std::uint8_t const*> input );

    // The held-back octets and the gzip trailer, then Reset. Nothing at all when no member was
    // started.
    ConstOctetRange FinishCompression();

    // Abandons the current member; the next CompressData starts a new one.
    void Reset();

private:
    CompressionDataType m_type;
    std::unique_ptr<z_stream_s> m_stream;
    CompressionBuffer m_output;
    bool m_initialised;
};

// Decompresses one gzip member handed in pieces. A returned range points into the
// decompressor's own buffer and stays valid until the next call or its destruction.
class DataDecompressor {
public:
    DataDecompressor();
    ~DataDecompressor();

    DataDecompressor( DataDecompressor const& ) = delete;
    DataDecompressor& operator=( DataDecompressor const& ) = delete;

    // The octets decompressed from this piece; empty when nothing came out or input is left
    // over after the end of the member. Throws FailedToInitGZip, FailedToDecompressStream.
    ConstOctetRange DecompressData( Range<std::uint8_t const*> input );

    void Reset();

private:
    std::unique_ptr<z_stream_s> m_stream;
    CompressionBuffer m_output;
    bool m_initialised;
};

// The zlib format of the input at level 1. False on failure, when output holds nothing of
// meaning.
bool CompressStringZLib( std::string const& input, std::vector<std::uint8_t>& output );

// One gzip member of the input at level 1. An empty input gives false and leaves output alone.
bool CompressStringGZip( std::string const& input, std::vector<std::uint8_t>& output );
