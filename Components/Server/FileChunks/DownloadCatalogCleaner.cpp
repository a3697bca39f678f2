// DownloadCatalogCleaner.cpp - expiring and deleting the downloads no package needs, and the
// chunk handler's side of it.

#include "Server/FileChunks/DownloadCatalogCleaner.h"

#include <limits>
#include <set>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/StopInterface.h"
#include "Server/FileChunks/RequestFileChunksHandler.h"
#include "Server/FileChunks/ServerDownloadsManager.h"
#include "Server/FileChunks/ServerPackageManager.h"

namespace fs = boost::filesystem;

#define CLEANER_LOG( level, ... ) \
    KORVEL_LOG_TO( 0, ::LogName::DownloadCatalogCleaner, level, __VA_ARGS__ )

namespace {

bool IsNever( AbsoluteTime time ) {
    return time.Seconds() > std::numeric_limits<double>::max();
}

Interval<AbsoluteTime> Never() {
    AbsoluteTime const never( std::numeric_limits<double>::infinity() );
    return Interval<AbsoluteTime>{ never, never };
}

// The path as the file system names it, so that two spellings of one file compare equal.
fs::path Normalised( fs::path const& path ) {
    boost::system::error_code error;
    fs::path const canonical = fs::weakly_canonical( path, error );
    return ( error ? path : canonical ).lexically_normal();
}

}  // namespace

DownloadCatalogCleaner::DownloadCatalogCleaner( ServerPackageManager& packages,
                                                ServerDownloadsManager& downloads,
                                                Clock& clock,
                                                GetterFunc<TimeDifference> const& gracePeriod )
    : m_packages( packages ), m_downloads( downloads ), m_clock( clock ), m_gracePeriod( gracePeriod ) {}

void DownloadCatalogCleaner::Run( StopInterface& stop ) {
    CLEANER_LOG( 20, "Running DownloadCatalogCleaner" );
    CLEANER_LOG( 20, "Looking for active packages" );
    std::set<DownloadIdentifier> active;
    for ( ServerPackageView const& package : m_packages.GetAll() ) {
        for ( ServerPackageFileView const& file : package.files ) {
            if ( file.deleted ) {
                continue;
            }
            for ( auto const& server : file.serverStatuses ) {
                if ( !server.second.IsCached() ) {
                    continue;
                }
                DownloadIdentifier identifier;
                std::istringstream in( server.second.downloadId );
                if ( ( in >> identifier ) && !identifier.HashName().empty() ) {
                    active.insert( identifier );
                }
            }
        }
    }
    CLEANER_LOG( 20, "Found " << active.size() << " active package download IDs." );
    if ( active.empty() ) {
        CLEANER_LOG( 0, "Active package download ID list was empty. May have encountered error "
                        "fetching package list. Aborting cleanup." );
        return;
    }
    if ( stop.IsStopped() ) {
        CLEANER_LOG( 0, "Stopped CleanDownloadCatalog. Returning..." );
        return;
    }
    AbsoluteTime const now = m_clock.Now();
    AbsoluteTime const expireAt = now + m_gracePeriod();
    CLEANER_LOG( 20, "Looking for package files in catalog that should be marked expired" );
    std::set<DownloadIdentifier> doomed;
    unsigned marked = 0;
    for ( DownloadStatus const& s : m_downloads.StatusOfCompleteDownloads() ) {
        AbsoluteTime const e = s.expiration.start;
        if ( active.count( s.identifier ) != 0 ) {
            // Needed again: a mark of an earlier run is taken off.
            if ( !IsNever( e ) ) {
                CLEANER_LOG( 0, "Unmarking file needed again: '"
                                    << m_downloads.GetDownloadIdentifierFile( s.identifier )
                                    << "'; download ID: '" << s.identifier.Name() << "'" );
                m_downloads.SetDownloadExpiration( s.identifier, Never() );
            }
        } else if ( IsNever( e ) ) {
            CLEANER_LOG( 0, "Marking file for expiration: '"
                                << m_downloads.GetDownloadIdentifierFile( s.identifier )
                                << "'; download ID: '" << s.identifier.Name()
                                << "'; size: " << s.identifier.TotalSize() );
            m_downloads.SetDownloadExpiration( s.identifier,
                                               Interval<AbsoluteTime>{ expireAt, expireAt } );
            ++marked;
        } else if ( e < now ) {
            doomed.insert( s.identifier );
        }
    }
    CLEANER_LOG( 20, "Marked " << marked << " package files to expire at " << expireAt );
    CLEANER_LOG( 20, "Found " << doomed.size() << " package files already expired to delete now. " );
    if ( stop.IsStopped() ) {
        CLEANER_LOG( 0, "Stopped CleanDownloadCatalog. Returning..." );
        return;
    }
    CLEANER_LOG( 20, "Begin cleaning download catalog" );
    for ( DownloadIdentifier const& identifier : doomed ) {
        try {
            CLEANER_LOG( 0, "Deleting download file: '"
                                << m_downloads.GetDownloadIdentifierFile( identifier )
                                << "'; download ID: '" << identifier.Name()
                                << "'; size: " << identifier.TotalSize() );
            m_downloads.RemoveDownloadDeletingDataFile( identifier );
        } catch ( ... ) {
            CLEANER_LOG( 0, "Error deleting file: " << WhatOfCaughtException() );
        }
    }
    CLEANER_LOG( 20, "Finished cleaning download catalog" );
    if ( stop.IsStopped() ) {
        CLEANER_LOG( 0, "Stopped CleanDownloadCatalog. Returning..." );
        return;
    }
    CLEANER_LOG( 20, "Begin removing unknown files from download directory" );
    m_downloads.RemoveUnfamiliarFilesFromDownloadDirectory();
    CLEANER_LOG( 20, "Finished removing unknown files from download directory" );
    CLEANER_LOG( 20, "Finished DownloadCatalogCleaner" );
}

void RunDownloadCatalogCleaner( ServerPackageManager& packages,
                                ServerDownloadsManager& downloads,
                                Clock& clock,
                                GetterFunc<TimeDifference> const& gracePeriod,
                                StopInterface& stop ) {
    try {
        DownloadCatalogCleaner( packages, downloads, clock, gracePeriod ).Run( stop );
    } catch ( ... ) {
        CLEANER_LOG( 0, "Error occurred cleaning download catalog: " << WhatOfCaughtException() );
    }
}

// ---- The chunk handler's downloads

void RequestFileChunksHandler::SetDownloadExpiration( DownloadIdentifier const& identifier,
                                                      Interval<AbsoluteTime> interval ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_chunkCollection.SetExpiration( identifier, interval );
}

std::vector<::DownloadStatus> RequestFileChunksHandler::StatusOfCompleteDownloads() const {
    MutexLock const lock = LockMutex( *m_mutex );
    DownloadStatuses const statuses = m_chunkCollection.StatusOfCompleteDownloads();
    return std::vector<::DownloadStatus>( statuses.begin(), statuses.end() );
}

std::string RequestFileChunksHandler::GetDownloadIdentifierFile(
    DownloadIdentifier const& identifier ) const {
    return ( fs::path( m_downloadDirectory ) / identifier.Name() ).string();
}

void RequestFileChunksHandler::RemoveDownloadDeletingDataFile( DownloadIdentifier const& identifier ) {
    MutexLock const lock = LockMutex( *m_mutex );
    std::string const path = GetDownloadIdentifierFile( identifier );
    try {
        boost::system::error_code error;
        // The name comes from the collection's own catalogue; only a plain name is removed.
        bool const plain = identifier.Name().find_first_of( "/\\" ) == std::string::npos &&
                           identifier.Name().find_first_not_of( '.' ) != std::string::npos;
        if ( plain && fs::exists( fs::symlink_status( path, error ) ) ) {
            KORVEL_LOG( 30, "Deleting expired package file '" << path << "'. " );
            fs::remove( path );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error deleting file '" << path << "'. " << WhatOfCaughtException() );
    }
    m_chunkCollection.RemoveDownloadDeletingDataFile( identifier );
}

void RequestFileChunksHandler::RemoveUnfamiliarFilesFromDownloadDirectory() const {
    AbsoluteTime const now = m_clock.Now();
    std::set<fs::path> familiar;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        for ( fs::path const& path : m_chunkCollection.GetSetOfFamiliarFiles() ) {
            familiar.insert( Normalised( path ) );
        }
    }
    std::set<fs::path> unfamiliar;
    for ( fs::directory_iterator entry( m_cacheDirectory ), end; entry != end; ++entry ) {
        fs::path const path = entry->path();
        if ( familiar.count( Normalised( path ) ) != 0 ) {
            continue;
        }
        if ( Time_t_to_AbsoluteTime( fs::last_write_time( path ) ) < now ) {
            unfamiliar.insert( path );
        }
    }
    for ( fs::path const& path : unfamiliar ) {
        KORVEL_LOG( 30, "Removing unfamiliar file \"" << path.string()
                                                       << "\" from the download directory." );
        try {
            fs::remove( path );
        } catch ( ... ) {
            KORVEL_LOG( 30, "Error removing unfamiliar file \"" << path.string()
                                                                << "\" from the download directory: "
                                                                << WhatOfCaughtException() );
        }
    }
}
