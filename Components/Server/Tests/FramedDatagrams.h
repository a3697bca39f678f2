// FramedDatagrams.h - the datagrams of a byte stream framed with 2-byte big-endian lengths.

#pragma once

#include <cstdint>
#include <vector>

// The payloads of the complete frames; a cut-off last frame is left out.
inline std::vector<std::vector<std::uint8_t>> FramedDatagrams( std::vector<std::uint8_t> const& bytes ) {
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t at = 0;
    while ( at + 2 <= bytes.size() ) {
        std::size_t const n = ( std::size_t( bytes[at] ) << 8 ) | bytes[at + 1];
        if ( at + 2 + n > bytes.size() ) {
            break;
        }
        out.emplace_back( bytes.begin() + long( at + 2 ), bytes.begin() + long( at + 2 + n ) );
        at += 2 + n;
    }
    return out;
}
