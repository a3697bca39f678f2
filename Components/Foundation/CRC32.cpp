// CRC32.cpp - the standard CRC-32 over zlib's crc32.

#include "Foundation/CRC32.h"

#include <zlib.h>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringUtilities.h"

std::uint32_t CRC32::Calculate( Range<std::uint8_t const*> data ) {
    KORVEL_ASSERT( !data.empty() );
    // crc32_z takes a size_t length, so data past 4 GiB needs no splitting.
    return static_cast<std::uint32_t>(
        crc32_z( crc32_z( 0, Z_NULL, 0 ), data.begin(), data.size() ) );
}

std::uint32_t CRC32::CalculateFromFile( std::string const& path ) {
    std::string const content = FileToString( path );
    return Calculate( AsOctets( content ) );
}

std::uint32_t CRC32::CalculateFromFileSafely( std::string const& path ) {
    try {
        return CalculateFromFile( path );
    } catch ( ... ) {
        KORVEL_LOG( 20, "Loading CRC failed: " << path << " - " << WhatOfCaughtException() );
    }
    return 0;
}
