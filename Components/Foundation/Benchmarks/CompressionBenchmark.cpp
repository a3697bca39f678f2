// CompressionBenchmark.cpp - the gzip stream classes and CompressStringGZip against raw zlib calls
// with the same parameters (level 1, gzip wrapper, 32 KiB window, memory level 8).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "Foundation/Compression.h"

namespace {

constexpr std::size_t PIECE = 64 << 10;

// 8 MiB of log-like text, compressible about as much as API responses and exports are.
std::string const& Input() {
    static std::string const text = [] {
        std::mt19937 random( 5 );
        static char const* const words[] = { "sensor",  "question", "result",    "Windows", "Linux",
                                             "running", "stopped",  "\"name\":", "\"id\":", "," };
        std::string t;
        while ( t.size() < ( 8u << 20 ) ) {
            t += std::to_string( random() % 100000 );
            for ( int i = 0; i < 6; ++i ) {
                t += ' ';
                t += words[random() % 10];
            }
            t += '\n';
        }
        return t;
    }();
    return text;
}

ConstOctetRange PieceOf( std::string const& text, std::size_t at ) {
    auto const* data = reinterpret_cast<std::uint8_t const*>( text.data() );
    return ConstOctetRange( data + at, data + std::min( text.size(), at + PIECE ) );
}

std::vector<std::uint8_t> const& Compressed() {
    static std::vector<std::uint8_t> const compressed = [] {
        std::vector<std::uint8_t> out;
        CompressStringGZip( Input(), out );
        return out;
    }();
    return compressed;
}

void SetCounters( benchmark::State& state, std::size_t produced ) {
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * Input().size() ) );
    state.counters["ratio"] =
        static_cast<double>( produced ) / static_cast<double>( Input().size() );
}

// Input in 64 KiB pieces, each piece's output written out (here: into one reused buffer).
void BM_DataCompressor( benchmark::State& state ) {
    std::string const& input = Input();
    std::vector<std::uint8_t> sink;
    sink.reserve( input.size() );
    DataCompressor compressor( DataCompressor::Text );
    for ( auto _ : state ) {
        sink.clear();
        for ( std::size_t at = 0; at < input.size(); at += PIECE ) {
            ConstOctetRange out = compressor.CompressData( PieceOf( input, at ) );
            sink.insert( sink.end(), out.begin(), out.end() );
        }
        ConstOctetRange out = compressor.FinishCompression();
        sink.insert( sink.end(), out.begin(), out.end() );
        benchmark::DoNotOptimize( sink.data() );
    }
    SetCounters( state, sink.size() );
}

void BM_DataCompressor_ZlibBaseline( benchmark::State& state ) {
    std::string const& input = Input();
    std::vector<std::uint8_t> sink( compressBound( input.size() ) + 64 );
    std::size_t produced = 0;
    for ( auto _ : state ) {
        z_stream stream = z_stream();
        deflateInit2( &stream, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY );
        stream.next_out = sink.data();
        stream.avail_out = static_cast<uInt>( sink.size() );
        for ( std::size_t at = 0; at < input.size(); at += PIECE ) {
            ConstOctetRange piece = PieceOf( input, at );
            stream.next_in = const_cast<std::uint8_t*>( piece.begin() );
            stream.avail_in = static_cast<uInt>( piece.size() );
            deflate( &stream, Z_NO_FLUSH );
        }
        deflate( &stream, Z_FINISH );
        produced = stream.total_out;
        deflateEnd( &stream );
        benchmark::DoNotOptimize( sink.data() );
    }
    SetCounters( state, produced );
}

void BM_CompressStringGZip( benchmark::State& state ) {
    std::vector<std::uint8_t> out;
    for ( auto _ : state ) {
        CompressStringGZip( Input(), out );
        benchmark::DoNotOptimize( out.data() );
    }
    SetCounters( state, out.size() );
}

void BM_CompressStringGZip_ZlibBaseline( benchmark::State& state ) {
    std::string const& input = Input();
    std::vector<std::uint8_t> out;
    for ( auto _ : state ) {
        out.resize( compressBound( input.size() ) + 64 );
        z_stream stream = z_stream();
        deflateInit2( &stream, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY );
        stream.next_in = reinterpret_cast<Bytef*>( const_cast<char*>( input.data() ) );
        stream.avail_in = static_cast<uInt>( input.size() );
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>( out.size() );
        deflate( &stream, Z_FINISH );
        out.resize( stream.total_out );
        deflateEnd( &stream );
        benchmark::DoNotOptimize( out.data() );
    }
    SetCounters( state, out.size() );
}

// The compressed input in 64 KiB pieces.
void BM_DataDecompressor( benchmark::State& state ) {
    std::vector<std::uint8_t> const& compressed = Compressed();
    std::vector<std::uint8_t> sink;
    sink.reserve( Input().size() );
    for ( auto _ : state ) {
        DataDecompressor decompressor;
        sink.clear();
        for ( std::size_t at = 0; at < compressed.size(); at += PIECE ) {
            ConstOctetRange out = decompressor.DecompressData(
                ConstOctetRange( compressed.data() + at,
                                 compressed.data() + std::min( compressed.size(), at + PIECE ) ) );
            sink.insert( sink.end(), out.begin(), out.end() );
        }
        benchmark::DoNotOptimize( sink.data() );
    }
    if ( sink.size() != Input().size() ) {
        state.SkipWithError( "decompressed size differs" );
    }
    SetCounters( state, Compressed().size() );
}

void BM_DataDecompressor_ZlibBaseline( benchmark::State& state ) {
    std::vector<std::uint8_t> const& compressed = Compressed();
    std::vector<std::uint8_t> sink( Input().size() );
    for ( auto _ : state ) {
        z_stream stream = z_stream();
        inflateInit2( &stream, 31 );
        stream.next_out = sink.data();
        stream.avail_out = static_cast<uInt>( sink.size() );
        for ( std::size_t at = 0; at < compressed.size(); at += PIECE ) {
            stream.next_in = const_cast<std::uint8_t*>( compressed.data() + at );
            stream.avail_in = static_cast<uInt>( std::min( compressed.size() - at, PIECE ) );
            inflate( &stream, Z_NO_FLUSH );
        }
        inflateEnd( &stream );
        benchmark::DoNotOptimize( sink.data() );
    }
    SetCounters( state, Compressed().size() );
}

BENCHMARK( BM_DataCompressor )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_DataCompressor_ZlibBaseline )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_CompressStringGZip )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_CompressStringGZip_ZlibBaseline )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_DataDecompressor )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_DataDecompressor_ZlibBaseline )->Unit( benchmark::kMillisecond );

}  // namespace
