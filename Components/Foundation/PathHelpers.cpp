// PathHelpers.cpp - buffers written to files, file ages, expired-file cleaning and the roles'
// settings-file paths.

#include "Foundation/PathHelpers.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Foundation/ProductNames.h"
#include "Foundation/UnixFileSink.h"
#include "Runtime/StopInterface.h"

namespace fs = boost::filesystem;

void DataToFile( Range<unsigned char const*> data, std::string const& path ) {
    if ( data.empty() ) {
        return;
    }
    UnixFileSink sink( path, UnixFileSink::Create );
    sink.Write( data );
    sink.End();
}

void DataToFile( std::vector<unsigned char> const& data, std::string const& path ) {
    DataToFile( Range<unsigned char const*>( data.data(), data.data() + data.size() ), path );
}

AbsoluteTime GetMostRecentFileTime( fs::path const& file ) {
    return Time_t_to_AbsoluteTime( fs::last_write_time( file ) );
}

unsigned CleanFilesOlderThan( StopInterface& stop, fs::path const& folder, AbsoluteTime cutoff ) {
    return CleanFilesOlderThan( stop, folder, cutoff, std::string() );
}

unsigned CleanFilesOlderThan( StopInterface& stop,
                              fs::path const& folder,
                              AbsoluteTime cutoff,
                              std::string const& namePrefix ) {
    if ( !fs::exists( fs::status( folder ) ) ) {
        return 0;
    }
    // Removed only after the walk, so that the walk never sees the folder change under it.
    std::vector<fs::path> expired;
    for ( fs::directory_iterator it( folder ), end; it != end && !stop.IsStopped(); ++it ) {
        fs::path const& path = it->path();
        if ( path.filename().string().rfind( namePrefix, 0 ) != 0 ) {
            continue;
        }
        try {
            if ( !fs::is_directory( it->status() ) && cutoff > GetMostRecentFileTime( path ) ) {
                expired.push_back( path );
            }
        } catch ( ... ) {
            KORVEL_LOG( 40, "Failed to stat export file: "
                                << path << " - " << WhatOfCaughtException() << std::endl );
        }
    }
    unsigned removed = 0;
    for ( fs::path const& path : expired ) {
        try {
            fs::remove( path );
            ++removed;
        } catch ( ... ) {
            KORVEL_LOG( 40, "Failed to remove file: " << path << " - " << WhatOfCaughtException()
                                                      << std::endl );
        }
    }
    if ( removed != 0 ) {
        KORVEL_LOG( 40,
                    "Cleaned " << removed << " expired files from " << folder << "." << std::endl );
    } else {
        KORVEL_LOG( 80, "No expired files in " << folder << "." << std::endl );
    }
    return removed;
}

// The role paths are the product getters' strings, which are computed once and never change.
std::string const& GetServerKeyPath() {
    return GetServerIniPath();
}

std::string const& GetZoneServerKeyPath() {
    return GetZoneServerIniPath();
}

std::string const& GetZoneServerHubKeyPath() {
    return GetZoneServerHubIniPath();
}

std::string const& GetClientKeyPath() {
    return GetClientIniPath();
}

std::string const& GetDownloaderKeyPath() {
    static std::string const path = ExecutableInfo::GetExecutableFolderPath() + "/Downloader.ini";
    return path;
}

std::string GetServerSubkeyPath( std::string const& name ) {
    return ExecutableInfo::GetExecutableFolderPath() + "/KorvelServer_" + name + ".ini";
}

std::string GetKorvelProductKeyPath( std::string const& name ) {
    return ExecutableInfo::GetExecutableFolderPath() + "/" + name + ".ini";
}
