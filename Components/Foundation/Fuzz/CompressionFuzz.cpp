// CompressionFuzz.cpp - gzip decompression of any bytes handed over in pieces, against zlib in
// one call; and any bytes compressed in pieces and decompressed back.

#include <zlib.h>

#include <vector>

#include "Foundation/Compression.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

// zlib's own answer for the whole input at once: the output when it is exactly one gzip member.
bool ReferenceInflate( Bytes const& input, Bytes& output ) {
    z_stream stream = z_stream();
    if ( inflateInit2( &stream, 31 ) != Z_OK ) {
        return false;
    }
    stream.next_in = const_cast<Bytef*>( input.data() );
    stream.avail_in = static_cast<uInt>( input.size() );
    int result = Z_OK;
    uint8_t buffer[65536];
    while ( result == Z_OK ) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        result = inflate( &stream, Z_NO_FLUSH );
        output.insert( output.end(), buffer, buffer + ( sizeof buffer - stream.avail_out ) );
        if ( result == Z_BUF_ERROR && stream.avail_out != 0 ) {
            break;  // the input ended inside the member
        }
        if ( result == Z_BUF_ERROR ) {
            result = Z_OK;
        }
    }
    bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd( &stream );
    return whole;
}

// Hands the input over in pieces of the given size; false when the decompressor refuses it.
bool DecompressInPieces( Bytes const& input, size_t piece, Bytes& output ) {
    DataDecompressor decompressor;
    for ( size_t at = 0; at < input.size(); at += piece ) {
        size_t length = std::min( piece, input.size() - at );
        ConstOctetRange out;
        if ( !Accepts( [&] {
                 out = decompressor.DecompressData(
                     ConstOctetRange( input.data() + at, input.data() + at + length ) );
             } ) ) {
            return false;
        }
        output.insert( output.end(), out.begin(), out.end() );
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput input( data, size );
    size_t piece = 1 + input.Byte();
    Bytes bytes( input.Data(), input.Data() + input.Size() );

    Bytes expected;
    bool whole = ReferenceInflate( bytes, expected );
    Bytes pieces;
    bool accepted = DecompressInPieces( bytes, piece, pieces );
    if ( whole ) {
        FUZZ_CHECK( accepted );
        FUZZ_CHECK( pieces == expected );
    }

    // Any bytes compressed in pieces come back whole.
    DataCompressor compressor( DataCompressor::Binary );
    Bytes compressed;
    for ( size_t at = 0; at < bytes.size(); at += piece ) {
        size_t length = std::min( piece, bytes.size() - at );
        ConstOctetRange out = compressor.CompressData(
            ConstOctetRange( bytes.data() + at, bytes.data() + at + length ) );
        compressed.insert( compressed.end(), out.begin(), out.end() );
    }
    ConstOctetRange last = compressor.FinishCompression();
    compressed.insert( compressed.end(), last.begin(), last.end() );
    Bytes restored;
    if ( !bytes.empty() ) {
        FUZZ_CHECK( DecompressInPieces( compressed, compressed.size(), restored ) );
        FUZZ_CHECK( restored == bytes );
    }
    std::vector<uint8_t> gzip;
    if ( CompressStringGZip( std::string( bytes.begin(), bytes.end() ), gzip ) ) {
        Bytes again;
        FUZZ_CHECK( ReferenceInflate( Bytes( gzip.begin(), gzip.end() ), again ) &&
                    again == bytes );
    }
    return 0;
}
