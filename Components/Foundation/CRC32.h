// CRC32.h - the standard CRC-32 of octets and of whole files.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Range.h"

// The CRC-32 of IEEE 802.3 and zlib (reflected 0x04C11DB7, initial and final XOR 0xFFFFFFFF).
// The system checksums key files with it to notice when one appears or changes.
class CRC32 {
public:
    // Empty data is a failed check: a checksum of nothing is never wanted.
    static std::uint32_t Calculate( Range<std::uint8_t const*> data );

    // The CRC of the whole file; an empty file is the same failed check, a read error
    // propagates.
    static std::uint32_t CalculateFromFile( std::string const& path );

    // As CalculateFromFile, but any failure is logged at level 20 and gives 0, which callers
    // take as "no checksum".
    static std::uint32_t CalculateFromFileSafely( std::string const& path );
};
