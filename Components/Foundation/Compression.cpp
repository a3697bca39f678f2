// Compression.cpp - the gzip stream classes and string helpers over zlib.

#include "Foundation/Compression.h"

// zlib then takes its input through pointers to const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace {

constexpr int LEVEL = 1;
// 15 bits of window (32 KiB) plus 16: the gzip wrapper.
constexpr int GZIP_WINDOW_BITS = 31;
constexpr int MEMORY_LEVEL = 8;
constexpr std::size_t MINIMUM_ROOM = 16384;

// zlib counts input in uInt; larger inputs are handed over in pieces of this size.
constexpr std::size_t LARGEST_PIECE = UINT_MAX;

ConstOctetRange Contents( CompressionBuffer const& buffer ) {
    return buffer.empty() ? ConstOctetRange()
                          : ConstOctetRange( buffer.data(), buffer.data() + buffer.size() );
}

// Runs step (deflate or inflate with its flush) straight into the free room of output, at least
// MINIMUM_ROOM octets at a time, for as long as a call fills the room completely. Large rooms
// matter: inflate copies everything one call produces into its window unless the call produces
// more than a window, which small rooms would turn into a second copy of all output.
template <typename Step>
void RunIntoOutput( z_stream& stream, CompressionBuffer& output, Step step ) {
    do {
        std::size_t const produced = output.size();
        std::size_t const room =
            std::min( std::max( MINIMUM_ROOM, output.capacity() - produced ), LARGEST_PIECE );
        output.resize( produced + room );
        stream.next_out = output.data() + produced;
        stream.avail_out = static_cast<uInt>( room );
        step( stream );
        output.resize( produced + room - stream.avail_out );
    } while ( stream.avail_out == 0 );
}

void Deflate( z_stream& stream, int flush ) {
    if ( deflate( &stream, flush ) == Z_STREAM_ERROR ) {
        throw FailedToCompressStream();
    }
}

void Inflate( z_stream& stream ) {
    int const result = inflate( &stream, Z_NO_FLUSH );
    if ( result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR ) {
        throw FailedToDecompressStream();
    }
}

}  // namespace

DataCompressor::DataCompressor( CompressionDataType type )
    : m_type( type ),
      m_stream( std::make_unique<z_stream>() ),
      m_output(),
      m_initialised( false ) {}

DataCompressor::~DataCompressor() {
    Reset();
}

ConstOctetRange DataCompressor::CompressData( Range<std::uint8_t const*> input ) {
    if ( !m_initialised ) {
        *m_stream = z_stream();
        m_stream->zalloc = Z_NULL;
        m_stream->zfree = Z_NULL;
        m_stream->opaque = Z_NULL;
        if ( m_type != Unknown ) {
            m_stream->data_type = m_type;
        }
        if ( deflateInit2( m_stream.get(), LEVEL, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
                           Z_DEFAULT_STRATEGY ) != Z_OK ) {
            throw FailedToInitGZip();
        }
        m_initialised = true;
    }
    if ( input.empty() ) {
        return ConstOctetRange();
    }
    m_output.clear();
    m_output.reserve( compressBound( input.size() ) );
    std::uint8_t const* next = input.begin();
    while ( next != input.end() ) {
        std::size_t const piece = std::min<std::size_t>( input.end() - next, LARGEST_PIECE );
        m_stream->next_in = next;
        m_stream->avail_in = static_cast<uInt>( piece );
        RunIntoOutput( *m_stream, m_output, []( z_stream& s ) { Deflate( s, Z_NO_FLUSH ); } );
        if ( m_stream->avail_in != 0 ) {
            return ConstOctetRange();
        }
        next += piece;
    }
    return Contents( m_output );
}

ConstOctetRange DataCompressor::FinishCompression() {
    if ( !m_initialised ) {
        return ConstOctetRange();
    }
    m_output.clear();
    m_stream->next_in = Z_NULL;
    m_stream->avail_in = 0;
    RunIntoOutput( *m_stream, m_output, []( z_stream& s ) { Deflate( s, Z_FINISH ); } );
    Reset();
    return Contents( m_output );
}

void DataCompressor::Reset() {
    if ( m_initialised ) {
        deflateEnd( m_stream.get() );
        m_initialised = false;
    }
}

DataDecompressor::DataDecompressor()
    : m_stream( std::make_unique<z_stream>() ), m_output(), m_initialised( false ) {}

// Unlike the buffer, zlib's inflate state is not freed by anything else.
DataDecompressor::~DataDecompressor() {
    Reset();
}

ConstOctetRange DataDecompressor::DecompressData( Range<std::uint8_t const*> input ) {
    if ( !m_initialised ) {
        *m_stream = z_stream();
        m_stream->zalloc = Z_NULL;
        m_stream->zfree = Z_NULL;
        m_stream->opaque = Z_NULL;
        if ( inflateInit2( m_stream.get(), GZIP_WINDOW_BITS ) != Z_OK ) {
            throw FailedToInitGZip();
        }
        m_initialised = true;
    }
    m_output.clear();
    std::uint8_t const* next = input.begin();
    do {
        std::size_t const piece = std::min<std::size_t>( input.end() - next, LARGEST_PIECE );
        m_stream->next_in = next;
        m_stream->avail_in = static_cast<uInt>( piece );
        RunIntoOutput( *m_stream, m_output, Inflate );
        if ( m_stream->avail_in != 0 ) {
            return ConstOctetRange();
        }
        next += piece;
    } while ( next != input.end() );
    return Contents( m_output );
}

void DataDecompressor::Reset() {
    if ( m_initialised ) {
        inflateEnd( m_stream.get() );
        m_initialised = false;
    }
}

bool CompressStringZLib( std::string const& input, std::vector<std::uint8_t>& output ) {
    output.resize( compressBound( input.size() ) );
    uLongf compressedSize = output.size();
    if ( compress2( output.data(), &compressedSize, reinterpret_cast<Bytef const*>( input.data() ),
                    input.size(), LEVEL ) != Z_OK ) {
        return false;
    }
    output.resize( compressedSize );
    return true;
}

bool CompressStringGZip( std::string const& input, std::vector<std::uint8_t>& output ) {
    if ( input.empty() ) {
        return false;
    }
    output.resize( compressBound( input.size() ) );
    z_stream stream = z_stream();
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    if ( deflateInit2( &stream, LEVEL, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
                       Z_DEFAULT_STRATEGY ) != Z_OK ) {
        return false;
    }
    auto const* next = reinterpret_cast<std::uint8_t const*>( input.data() );
    std::size_t remaining = input.size();
    std::size_t produced = 0;
    int result;
    for ( ;; ) {
        if ( stream.avail_in == 0 && remaining != 0 ) {
            std::size_t const piece = std::min( remaining, LARGEST_PIECE );
            stream.next_in = next;
            stream.avail_in = static_cast<uInt>( piece );
            next += piece;
            remaining -= piece;
        }
        std::size_t const room = std::min( output.size() - produced, LARGEST_PIECE );
        stream.next_out = output.data() + produced;
        stream.avail_out = static_cast<uInt>( room );
        result = deflate( &stream, remaining == 0 ? Z_FINISH : Z_NO_FLUSH );
        produced += room - stream.avail_out;
        if ( result == Z_BUF_ERROR ) {
            output.resize( output.size() * 2 );
        } else if ( result != Z_OK ) {
            break;
        }
    }
    deflateEnd( &stream );
    output.resize( produced );
    // Z_STREAM_END is the only sign of a complete member; anything else is a broken one.
    return result == Z_STREAM_END;
}
