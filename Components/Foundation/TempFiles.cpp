// TempFiles.cpp - temporary folders and files that are removed with their owners, and the sweep of
// left-over files by name prefix.

#include "Foundation/TempFiles.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/RandomString.h"

namespace {

std::string const TEMP_DIR_PREFIX = "ScopedTempDir-";
std::string const TEMP_FILE_PREFIX = "korvel-temp-";

}  // namespace

ScopedTempDir::ScopedTempDir()
    : m_path( boost::filesystem::temp_directory_path() /
              ( TEMP_DIR_PREFIX + RandomString( 12 ) ) ) {
    KORVEL_ASSERT( boost::filesystem::create_directories( m_path ) );
}

ScopedTempDir::ScopedTempDir( std::string const& parent )
    : m_path( boost::filesystem::path( parent ) / ( TEMP_DIR_PREFIX + RandomString( 12 ) ) ) {
    KORVEL_ASSERT( boost::filesystem::create_directories( m_path ) );
}

ScopedTempDir::~ScopedTempDir() {
    try {
        boost::filesystem::remove_all( m_path );
    } catch ( ... ) {
        KORVEL_LOG( 0, m_path.string() << ": " << WhatOfCaughtException() << std::endl );
    }
}

std::string ScopedTempDir::GenerateUniqueFilename() const {
    return ( m_path / RandomString( 12 ) ).string();
}

ScopedTempFile::ScopedTempFile( boost::filesystem::path const& file, UseExisting )
    : path( file.string() ) {}

ScopedTempFile::ScopedTempFile( boost::filesystem::path const& folder, CreateNew )
    : path( ( folder / ( TEMP_FILE_PREFIX + RandomString( 12 ) ) ).string() ) {
    boost::filesystem::file_status const status = boost::filesystem::status( folder );
    if ( boost::filesystem::exists( status ) ) {
        if ( !boost::filesystem::is_directory( status ) ) {
            KORVEL_LOG( 0, "Path exists but is not a directory: " << folder.string() << std::endl );
            throw ScopedTempFileExpectedDirectory();
        }
        return;
    }
    if ( !boost::filesystem::create_directories( folder ) ) {
        KORVEL_LOG( 0, "Unable to create directory: " << folder.string() << std::endl );
        throw FailedToCreateTempDir();
    }
}

ScopedTempFile::~ScopedTempFile() {
    try {
        // The link itself, not its target: a dangling link is an entry to remove too.
        if ( boost::filesystem::exists( boost::filesystem::symlink_status( path ) ) ) {
            boost::filesystem::remove( path );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error removing temp file: " << path << ": " << WhatOfCaughtException()
                                                    << std::endl );
    }
}

ScopedTempFiles::~ScopedTempFiles() {
    // In order of writing; the vector alone would release them last first.
    for ( std::shared_ptr<ScopedTempFile>& file : m_files ) {
        file.reset();
    }
}

void ScopedTempFiles::StringToFile( std::string const& content, std::string const& file ) {
    auto temp = std::make_shared<ScopedTempFile>( file, ScopedTempFile::UseExisting() );
    ::StringToFile( content, boost::filesystem::path( file ) );
    m_files.push_back( std::move( temp ) );
}

void DeleteFilesWithPrefix( std::string const& folder, std::string const& prefix ) {
    try {
        if ( !boost::filesystem::is_directory( boost::filesystem::status( folder ) ) ) {
            return;
        }
        for ( boost::filesystem::directory_iterator entry( folder ), end; entry != end; ++entry ) {
            boost::filesystem::path const& entryPath = entry->path();
            if ( entryPath.filename().string().compare( 0, prefix.size(), prefix ) != 0 ) {
                continue;
            }
            try {
                boost::filesystem::remove( entryPath );
            } catch ( ... ) {
                KORVEL_LOG( 0, "Failed to delete " << entryPath.string() << ": "
                                                   << WhatOfCaughtException() << std::endl );
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to delete files in " << folder << ": " << WhatOfCaughtException()
                                                    << std::endl );
    }
}
