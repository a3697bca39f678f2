// Base64Fuzz.cpp - Base64 decoding of any text, one-call and streamed in pieces, against encoding.

#include <optional>
#include <vector>

#include "Foundation/Base64.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs the streaming decoder with the input and the output handed over in small pieces.
std::optional<Bytes> DecodeStreamed( std::string const& text, size_t inPiece, size_t outPiece ) {
    Base64Decoder decoder;
    Bytes result;
    unsigned char buffer[8];
    auto const* next = reinterpret_cast<unsigned char const*>( text.data() );
    auto const* end = next + text.size();
    try {
        while ( next != end ) {
            auto const* pieceEnd = next + std::min<size_t>( inPiece, end - next );
            auto [read, written] =
                decoder.Filter( Range<unsigned char const*>( next, pieceEnd ),
                                Range<unsigned char*>( buffer, buffer + outPiece ) );
            FUZZ_CHECK( read + written > 0 );
            next += read;
            result.insert( result.end(), buffer, buffer + written );
        }
        while ( size_t written =
                    decoder.Flush( Range<unsigned char*>( buffer, buffer + outPiece ) ) ) {
            result.insert( result.end(), buffer, buffer + written );
        }
    } catch ( InvalidBase64 const& ) {
        return std::nullopt;
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput input( data, size );
    size_t inPiece = 1 + input.Choice( 7 );
    size_t outPiece = 1 + input.Choice( 8 );
    std::string text = input.Rest();

    std::optional<Bytes> decoded;
    try {
        decoded = Base64Decode( text );
    } catch ( InvalidBase64 const& ) {
    }
    FUZZ_CHECK( DecodeStreamed( text, inPiece, outPiece ) == decoded );
    if ( decoded ) {
        FUZZ_CHECK( Base64Decode( Base64Encode( *decoded ) ) == *decoded );
    }

    // Any bytes survive encoding and decoding.
    Bytes raw( text.begin(), text.end() );
    std::string encoded = Base64Encode( raw );
    FUZZ_CHECK( encoded.size() == ( raw.size() + 2 ) / 3 * 4 );
    FUZZ_CHECK( Base64Decode( encoded ) == raw );
    return 0;
}
