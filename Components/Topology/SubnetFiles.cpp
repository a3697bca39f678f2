// SubnetFiles.cpp - the isolated and separated subnet lists, reloaded when their files change.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Config/GetterFunc.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Network/SocketAddress.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Topology/NetworkConfig.h"

std::int64_t GetFileWriteStamp( std::string const& path ) {
    try {
        struct stat status {};

        if ( ::stat( path.c_str(), &status ) != 0 ) {
            if ( errno == ENOENT || errno == ENOTDIR ) {
                return 0;
            }
            throw std::runtime_error( std::strerror( errno ) );
        }
        std::int64_t const seconds = status.st_mtim.tv_sec;
        return seconds < 0 ? 0 : seconds;
    } catch ( std::exception const& e ) {
        KORVEL_LOG( 0, "Failed to check last write time of " << path << ": " << e.what() );
        return 0;
    }
}

namespace {

// The ranges parsed so far go to out; false when the file could not be read.
bool ParseSubnetFile( std::string const& path, std::vector<IP6AddressRange>& out ) {
    try {
        std::ifstream file( path, std::ios::binary );
        if ( !file ) {
            throw std::runtime_error( "cannot open file" );
        }
        std::ostringstream content;
        content << file.rdbuf();
        if ( file.bad() ) {
            throw std::runtime_error( "cannot read file" );
        }
        unsigned lineNumber = 0;
        for ( std::string line : MySplit( content.str(), "\r\n" ) ) {
            ++lineNumber;
            StripComment( line );
            line = TrimWhiteSpace( line );
            if ( line.empty() ) {
                continue;
            }
            Potential<IP6AddressRange> const range = IP6AddressRange::FromCIDRString( line );
            if ( range.Exists() ) {
                out.push_back( range.Get() );
            } else {
                KORVEL_LOG( 20, "Failed to load part of subnet list "
                                    << path << ". Bad address on line " << lineNumber );
            }
        }
    } catch ( std::exception const& e ) {
        KORVEL_LOG( 0, "Failed to load subnets file " << path << ": " << e.what() );
        return false;
    }
    return true;
}

IP6Address IP6Form( ClientAddress const& address ) {
    return GetIP6PortAddress( address.Address() ).Address();
}

}  // namespace

Potential<std::vector<IP6AddressRange>> ReadSubnetList( std::string const& path ) {
    std::vector<IP6AddressRange> ranges;
    bool const read = ParseSubnetFile( path, ranges );
    KORVEL_LOG( 80, "Loaded subnets: " << ranges.size() );
    if ( !read ) {
        return Potential<std::vector<IP6AddressRange>>();
    }
    return ranges;
}

std::vector<IP6AddressRange> LoadSubnetList( std::string const& path ) {
    std::vector<IP6AddressRange> ranges;
    ParseSubnetFile( path, ranges );
    KORVEL_LOG( 80, "Loaded subnets: " << ranges.size() );
    return ranges;
}

// A file that vanished or cannot be read keeps the last good list, and its stamp stays, so the
// failure is logged again on every period until the file is back.
void NetworkConfig::LoadIsolatedSubnets( std::string const& path, StopInterface& stop ) {
    KORVEL_LOG( 80, "Load Isolated Subnets from " << path );
    if ( stop.IsStopped() ) {
        return;
    }
    std::int64_t const stamp = GetFileWriteStamp( path );
    if ( stamp == m_isolatedFileStamp.load() ) {
        return;
    }
    Potential<std::vector<IP6AddressRange>> const ranges = ReadSubnetList( path );
    if ( !ranges.Exists() ) {
        KORVEL_LOG( 0, "Keeping the previous isolated subnets" );
        return;
    }
    IP6AddressSet subnets( ranges.Get() );
    m_isolatedFileStamp.exchange( stamp );
    {
        WriteLock lock = LockForWriting( *m_isolatedSubnetLock );
        std::swap( m_isolatedSubnets, subnets );
    }
}

void NetworkConfig::LoadSeparatedSubnets( std::string const& path, StopInterface& stop ) {
    KORVEL_LOG( 80, "Load Separated Subnets from " << path );
    if ( stop.IsStopped() ) {
        return;
    }
    std::int64_t const stamp = GetFileWriteStamp( path );
    if ( stamp == m_separatedFileStamp.load() ) {
        return;
    }
    Potential<std::vector<IP6AddressRange>> const ranges = ReadSubnetList( path );
    if ( !ranges.Exists() ) {
        KORVEL_LOG( 0, "Keeping the previous separated subnets" );
        return;
    }
    std::vector<IP6AddressMap<unsigned>::Entry> numbered;
    numbered.reserve( ranges.Get().size() );
    unsigned number = 0;
    for ( IP6AddressRange const& range : ranges.Get() ) {
        numbered.emplace_back( range, ++number );
    }
    IP6AddressMap<unsigned> subnets( numbered );
    m_separatedFileStamp.exchange( stamp );
    {
        WriteLock lock = LockForWriting( *m_separatedSubnetLock );
        std::swap( m_separatedSubnets, subnets );
    }
}

void NetworkConfig::LoadIsolatedSubnetsCallback( GetterFunc<std::string> const& path,
                                                 StopInterface& stop ) {
    LoadIsolatedSubnets( path(), stop );
}

void NetworkConfig::LoadSeparatedSubnetsCallback( GetterFunc<std::string> const& path,
                                                  StopInterface& stop ) {
    LoadSeparatedSubnets( path(), stop );
}

bool NetworkConfig::IsIsolatedAddress( ClientAddress const& address ) const {
    IP6Address const ip6 = IP6Form( address );
    if ( ip6 == IP6Address( IP4Address( 127, 0, 0, 1 ) ) ||
         ip6 == IP6Address::FromHalves( 0, 1 ) ) {
        return true;
    }
    ReadLock lock = LockForReading( *m_isolatedSubnetLock );
    return m_isolatedSubnets.Contains( ip6 );
}

unsigned NetworkConfig::GetSeparatedSubnetId( ClientAddress const& address ) const {
    IP6Address const ip6 = IP6Form( address );
    ReadLock lock = LockForReading( *m_separatedSubnetLock );
    return m_separatedSubnets.Lookup( ip6 );
}

bool NetworkConfig::HasSeparatedSubnets() const {
    return m_separatedFileStamp.load() != 0;
}
