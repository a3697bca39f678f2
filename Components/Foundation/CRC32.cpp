// CRC32.cpp - the standard CRC-32 over boost's table-driven CRC.

#include "Foundation/CRC32.h"

#include <boost/crc.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringUtilities.h"

std::uint32_t CRC32::Calculate( Range<std::uint8_t const*> data ) {
    KORVEL_ASSERT( !data.empty() );
    boost::crc_32_type crc;
    crc.process_bytes( data.begin(), data.size() );
    return crc.checksum();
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
