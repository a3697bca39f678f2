// StringReporterMigration.cpp - the one-time migration of reported-string files.

#include "Messages/StringReporterMigration.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"

namespace fs = std::filesystem;

namespace {

using Entries = std::map<StringReporterDatabase::Key, AbsoluteTime>;

class MalformedStringFile : public DetailedException {
public:
    explicit MalformedStringFile( std::string const& text ) : DetailedException( text ) {}
};

// First line N; then lines "A B" until an empty line or the end, each with B nonzero naming the
// pair (A, N).
void MigrateOldFile( std::string const& path, AbsoluteTime now, Entries& entries ) {
    std::ifstream file( path );
    if ( !file.is_open() ) {
        throw MalformedStringFile( "cannot open the file" );
    }
    std::string line;
    if ( !std::getline( file, line ) ) {
        throw MalformedStringFile( "the file is empty" );
    }
    std::istringstream first( line );
    unsigned long stringHash = 0;
    if ( line.empty() ) {
        return;
    }
    if ( !( first >> stringHash ) ) {
        throw MalformedStringFile( "no number on the first line" );
    }
    while ( std::getline( file, line ) && !line.empty() ) {
        std::istringstream fields( line );
        unsigned long whatHash = 0, flag = 0;
        if ( !( fields >> whatHash >> flag ) ) {
            throw MalformedStringFile( "a line without two numbers" );
        }
        if ( flag != 0 ) {
            entries[StringReporterDatabase::Key{ std::uint32_t( whatHash ),
                                                 std::uint32_t( stringHash ) }] = now;
        }
    }
    if ( file.bad() ) {
        throw MalformedStringFile( "reading failed" );
    }
}

}  // namespace

void RemoveFileWithRetry( std::string const& path ) {
    std::error_code error;
    fs::remove( path, error );
    if ( !error ) {
        return;
    }
    KORVEL_LOG( 0, "Failed to remove file: " << path << ": " << error.message() << std::endl );
    fs::permissions( path, fs::perms::owner_write,
                     fs::perm_options::add | fs::perm_options::nofollow, error );
    if ( error ) {
        KORVEL_LOG( 0, "Failed to change file attributes: " << path << ": " << error.message()
                                                            << std::endl );
    }
    fs::remove( path, error );
    if ( error ) {
        KORVEL_LOG( 0, "Failed to remove file: " << path << ": " << error.message() << std::endl );
    }
}

void MigrateStringStateFile( std::string const& path,
                             unsigned whatHash,
                             AbsoluteTime now,
                             Entries& entries ) {
    std::ifstream file;
    file.exceptions( std::ios::failbit | std::ios::badbit );
    file.open( path, std::ios::binary );
    std::string line;
    std::getline( file, line );
    if ( line.empty() ) {
        return;
    }
    unsigned long long remaining = std::strtoull( line.c_str(), nullptr, 10 );
    constexpr std::size_t kRecordsPerBlock = 10000;
    constexpr std::size_t kRecordSize = 5;
    std::array<char, kRecordsPerBlock * kRecordSize> buffer;
    while ( remaining > 0 ) {
        std::size_t const records =
            remaining < kRecordsPerBlock ? std::size_t( remaining ) : kRecordsPerBlock;
        file.read( buffer.data(), std::streamsize( records * kRecordSize ) );
        for ( std::size_t i = 0; i < records; ++i ) {
            auto const* record =
                reinterpret_cast<unsigned char const*>( buffer.data() + i * kRecordSize );
            if ( record[4] != 0 ) {
                std::uint32_t const stringHash =
                    std::uint32_t( record[0] ) | ( std::uint32_t( record[1] ) << 8 ) |
                    ( std::uint32_t( record[2] ) << 16 ) | ( std::uint32_t( record[3] ) << 24 );
                entries[StringReporterDatabase::Key{ whatHash, stringHash }] = now;
            }
        }
        remaining -= records;
    }
}

void MigrateToStringReporterDatabase( std::string const& stringsDirectory,
                                      std::string const& oldFile,
                                      AbsoluteTime now,
                                      StringReporterDatabase& database ) {
    Entries entries;
    bool oldFileExists = false;
    std::error_code error;
    fs::file_status const oldStatus = fs::symlink_status( oldFile, error );
    if ( error && error != std::errc::no_such_file_or_directory ) {
        KORVEL_LOG( 0, "Failed to check if file exists: " << oldFile << ": " << error.message()
                                                          << std::endl );
    } else if ( fs::exists( oldStatus ) ) {
        oldFileExists = true;
        try {
            MigrateOldFile( oldFile, now, entries );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to migrate strings from old file: "
                               << oldFile << ": " << WhatOfCaughtException() << std::endl );
        }
    }

    std::vector<std::string> migrated;
    for ( fs::directory_entry const& entry : fs::directory_iterator( stringsDirectory ) ) {
        std::string const name = entry.path().filename().string();
        if ( !entry.is_regular_file() || entry.is_symlink() || !IsNumericASCII( name ) ) {
            continue;
        }
        migrated.push_back( name );
        unsigned whatHash = 0;
        if ( !GetObjectFromString<unsigned>( name, whatHash ) ) {
            whatHash = 0;
        }
        try {
            MigrateStringStateFile( entry.path().string(), whatHash, now, entries );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to migrate strings from file: "
                               << name << ": " << WhatOfCaughtException() << std::endl );
        }
    }

    if ( !entries.empty() ) {
        KORVEL_LOG( 0, "Migrating " << entries.size() << " hashes to string reporter database"
                                    << std::endl );
        database.Update( entries );
    }

    if ( oldFileExists ) {
        RemoveFileWithRetry( oldFile );
        RemoveFileWithRetry( oldFile + ".bak" );
    }
    // Exactly the migrated files and their backups: "123.tmp" is not "123"'s to remove.
    for ( std::string const& name : migrated ) {
        std::string const path = ( fs::path( stringsDirectory ) / name ).string();
        RemoveFileWithRetry( path );
        RemoveFileWithRetry( path + ".bak" );
    }
}
