// ProgressFile.cpp - one download's progress record in memory together with the file that carries
// it.

#include "Download/ProgressFile.h"

#include <ctime>

#include <boost/filesystem/operations.hpp>

#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"

namespace {

std::string LowerCase( std::string text ) {
    for ( char& c : text ) {
        if ( c >= 'A' && c <= 'Z' ) {
            c = static_cast<char>( c - 'A' + 'a' );
        }
    }
    return text;
}

void LogRecord( char const* what, DownloadProgressData const& data ) {
    KORVEL_LOG( 90, what << " BytesRead=" << data.bytesRead << " BytesTotal=" << data.bytesTotal
                         << "  Started=" << data.started << " Stored=" << data.stored
                         << " Status=" << data.status << " Hash=" << data.hash );
}

}  // namespace

AbsoluteTime ProgressFileNow() {
    return Time_t_to_AbsoluteTime( static_cast<long>( std::time( nullptr ) ) );
}

ProgressFile::ProgressFile( std::string const& path, std::string const& hash ) : m_path( path ) {
    m_data.hash = LowerCase( hash );
    std::vector<std::string> pieces = MySplit( path, "_" );
    if ( pieces.size() == 2 ) {
        try {
            m_fileIdLabel = "(pfid=" + pieces[1] + ")";
            unsigned int id = 0;
            m_fileId = GetObjectFromString<unsigned int>( pieces[1], id ) ? id : 0;
            m_hasFileId = true;
        } catch ( ... ) {
            KORVEL_LOG( 10, "Unable to parse package file ID: " << pieces[1] );
        }
    } else {
        KORVEL_LOG( 40, "Unexpected number of tokens when splitting "
                            << path << " with \"_\" char.  Number of tokens="
                            << static_cast<unsigned long>( pieces.size() ) );
    }
    m_data.status = ProgressNotStarted;
    load();
}

void ProgressFile::store() {
    Store( ProgressWrite::Synced );
}

void ProgressFile::storeProgress() {
    Store( ProgressWrite::Advisory );
}

void ProgressFile::Store( ProgressWrite write ) {
    m_data.stored = ProgressFileNow();
    try {
        // The record is written beside the file and renamed over it.
        SaveDownloadProgress( m_path, m_data, write );
    } catch ( ... ) {
        KORVEL_LOG( 40, "Failed to write progress.  Path=" << m_path << " Diagnostic:"
                                                           << WhatOfCaughtException() );
    }
    LogRecord( "Progress file store: ", m_data );
}

void ProgressFile::load() {
    KORVEL_LOG( 90, "Loading progress file from " << m_path );
    try {
        m_data = GetDownloadProgress( m_path );
    } catch ( ... ) {
        // An unreadable record without a fall-back copy starts the download afresh.
        KORVEL_LOG( 10,
                    "Failed to load progress from " << m_path << " - " << WhatOfCaughtException() );
        m_data = DownloadProgressData();
    }
    LogRecord( "Progress file load: ", m_data );
}

void ProgressFile::Begin( AbsoluteTime start, std::uint64_t total ) {
    m_data.bytesRead = 0;
    m_data.bytesTotal = total;
    m_data.started = start;
    m_data.status = ProgressStarted;
    store();
}

void ProgressFile::UpdateStatus( ProgressFileStatus status ) {
    m_data.status = status;
    store();
}

void ProgressFile::SetHash( std::string const& hash ) {
    m_data.hash = LowerCase( hash );
}

void ProgressFile::UpdateHash( std::string const& hash ) {
    SetHash( hash );
    store();
}

bool ProgressFile::IsRecentlyModified( TimeDifference window ) const {
    try {
        boost::system::error_code error;
        auto status = boost::filesystem::status( m_path, error );
        if ( error || !boost::filesystem::exists( status ) ) {
            return false;
        }
        std::time_t written = boost::filesystem::last_write_time( m_path );
        TimeDifference age =
            ProgressFileNow() - Time_t_to_AbsoluteTime( static_cast<long>( written ) );
        return age.Seconds() < window.Seconds();
    } catch ( ... ) {
        KORVEL_LOG( 40,
                    "Failed to check if file is recently modified: " << WhatOfCaughtException() );
        return false;
    }
}
