// FileUtilities.cpp - file and folder operations of the components that keep state on disk.

#include "Foundation/FileUtilities.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"

namespace fs = boost::filesystem;

void FileUtils::TouchFile( fs::path const& file ) {
    // Appending creates a missing file and leaves an existing one as it was.
    std::ofstream( file.string(), std::ios::out | std::ios::app );
    boost::system::error_code error;
    if ( !fs::exists( fs::status( file, error ) ) ) {
        throw DetailedException( "File " + file.string() + " does not exist" );
    }
}

bool FileUtils::IsFileNameBelowDir( std::string const& fileName, std::string const& dir ) {
    std::string const file = fs::canonical( fileName ).string();
    std::string const folder = fs::canonical( dir ).string();
    if ( file == folder ) {
        return true;
    }
    if ( file.compare( 0, folder.size(), folder ) != 0 ) {
        return false;
    }
    return ( !folder.empty() && folder.back() == '/' ) ||
           ( file.size() > folder.size() && file[folder.size()] == '/' );
}

std::string FileUtils::EnsureDirectoryExists( std::string const& dir ) {
    try {
        fs::create_directories( dir );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error creating directory '" << dir << "': " << WhatOfCaughtException()
                                                    << std::endl );
    }
    return dir;
}

void FileUtils::MoveFiles( fs::path const& from, fs::path const& to, std::string const& pattern ) {
    if ( !fs::is_directory( from ) ) {
        return;
    }
    EnsureDirectoryExists( to.string() );
    for ( fs::directory_entry const& entry : fs::directory_iterator( from ) ) {
        if ( !fs::is_regular_file( entry.status() ) ) {
            continue;
        }
        fs::path const name = entry.path().filename();
        if ( !MatchesRegex( name.string(), pattern, true ) ) {
            continue;
        }
        fs::path const target = to / name;
        if ( !fs::exists( target ) ) {
            fs::rename( entry.path(), target );
        }
    }
}

bool FileUtils::RemoveLink( std::string const& path ) {
    if ( !fs::is_symlink( fs::symlink_status( path ) ) ) {
        return false;
    }
    fs::remove( path );
    return true;
}

void FileUtils::RenameFileAsBackup( std::string const& file ) {
    if ( !fs::exists( file ) ) {
        return;
    }
    for ( unsigned n = 1;; ++n ) {
        std::string const backup = file + ".bak" + std::to_string( n );
        if ( !fs::exists( backup ) ) {
            fs::rename( file, backup );
            return;
        }
    }
}

void FileUtils::RenameFileAsBackup( fs::path const& file ) {
    RenameFileAsBackup( file.string() );
}

std::string FileUtils::ReadToEnd( int fd, std::string const& path ) {
    std::string content;
    char buffer[65536];
    for ( ;; ) {
        ssize_t const n = ::read( fd, buffer, sizeof buffer );
        if ( n < 0 ) {
            if ( errno == EINTR ) {
                continue;
            }
            throw ErrnoException( "Failed to read file \"" + path + "\"", errno );
        }
        if ( n == 0 ) {
            return content;
        }
        content.append( buffer, static_cast<std::size_t>( n ) );
    }
}
