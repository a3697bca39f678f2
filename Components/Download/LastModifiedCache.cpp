// LastModifiedCache.cpp - reading, judging and writing the ".modified" file.

#include "Download/LastModifiedCache.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Foundation/Exceptions.h"
#include "Foundation/Fnv1a.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"

namespace {

bool HasTargetHash( std::string const& targetHash ) {
    return !targetHash.empty() && targetHash != "0";
}

long ParseUnixTime( std::string const& text ) {
    std::size_t digits = ( !text.empty() && ( text[0] == '-' || text[0] == '+' ) ) ? 1 : 0;
    if ( digits == text.size() ||
         text.find_first_not_of( "0123456789", digits ) != std::string::npos ) {
        throw DetailedException( "not a decimal number: " + text );
    }
    errno = 0;
    long long const value = std::strtoll( text.c_str(), nullptr, 10 );
    if ( errno == ERANGE ) {
        throw DetailedException( "out of range: " + text );
    }
    return static_cast<long>( value );
}

std::string TimeText( AbsoluteTime time ) {
    return time.strftime( "%Y-%m-%d %H:%M:%S +0000" );
}

}  // namespace

LastModifiedCache::LastModifiedCache( std::string const& url,
                                      std::string const& progressFilePath,
                                      boost::filesystem::path const& downloadFolder,
                                      std::string const& targetHash )
    : m_cacheFilePath( HasTargetHash( targetHash )
                           ? boost::filesystem::path( progressFilePath + ".modified" )
                           : downloadFolder /
                                 ( std::to_string( Fnv1aLow32( url ) ) + ".modified" ) ),
      m_time( 0 ) {
    Load();
}

bool LastModifiedCache::CacheFileExists() const {
    boost::system::error_code error;
    return boost::filesystem::exists( m_cacheFilePath, error ) && !error;
}

void LastModifiedCache::Load() {
    if ( !CacheFileExists() ) {
        return;
    }
    std::vector<std::string> lines;
    try {
        lines = MySplit( FileToString( m_cacheFilePath ), "\r\n" );
    } catch ( ... ) {
        return;
    }
    if ( !lines.empty() ) {
        try {
            m_time = Time_t_to_AbsoluteTime( ParseUnixTime( lines[0] ) );
        } catch ( ... ) {
            KORVEL_LOG( 40, "Error parsing last modified time in '" << m_cacheFilePath << ": "
                                                                    << WhatOfCaughtException() );
        }
    }
    if ( lines.size() >= 2 ) {
        m_hash = lines[1];
    }
}

bool LastModifiedCache::IsCacheUpToDate( AbsoluteTime sourceLastModified ) const {
    if ( sourceLastModified == AbsoluteTime( 0 ) ) {
        KORVEL_LOG( 90, "Unable to determine the last modified time of source." );
        return false;
    }
    if ( !CacheFileExists() ) {
        KORVEL_LOG( 90,
                    "Local .modified file is missing; cannot verify that the fetched version is "
                    "up to date." );
        return false;
    }
    if ( m_time == AbsoluteTime( 0 ) ) {
        KORVEL_LOG( 90,
                    "Local .modified file contained an invalid timestamp, cannot verify that it "
                    "is up to date." );
        return false;
    }
    std::string recorded;
    std::string source;
    try {
        recorded = TimeText( m_time );
        source = TimeText( sourceLastModified );
    } catch ( InvalidTimeT const& ) {
        KORVEL_LOG( 90, "Invalid last modified timestamp, cannot verify that it is up to date." );
        return false;
    }
    KORVEL_LOG( 80, "Local version was fetched on " << recorded
                                                    << "; source last modified time: " << source );
    if ( sourceLastModified > m_time ) {
        KORVEL_LOG( 90, "Downloaded file is not up to date according to last file cache." );
        return false;
    }
    KORVEL_LOG( 90, "Source URI has not been modified since last fetch." );
    return true;
}

void LastModifiedCache::Save( AbsoluteTime lastModified, std::string const& hash ) {
    m_time = lastModified;
    m_hash = hash;
    long const unixTime = AbsoluteTime_to_time_t( lastModified );
    StringToFile( std::to_string( unixTime ) + "\n" + hash + "\n", m_cacheFilePath );
}
