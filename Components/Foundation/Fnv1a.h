// Fnv1a.h - the 32-bit text hash used to name files and index texts: low half of 64-bit FNV-1a.

#pragma once

#include <cstdint>
#include <string_view>

// The low 32 bits of 64-bit FNV-1a over the bytes, as the question processor's hashed strings
// compute it; files named with it are shared between the two.
constexpr std::uint32_t Fnv1aLow32( std::string_view text ) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for ( char c : text ) {
        h = ( h ^ static_cast<unsigned char>( c ) ) * 0x100000001B3ull;
    }
    return static_cast<std::uint32_t>( h );
}
