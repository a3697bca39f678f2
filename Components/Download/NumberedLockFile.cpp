// NumberedLockFile.cpp - claiming, refreshing and releasing numbered lock files.

#include "Download/NumberedLockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Runtime/AbsoluteTime.h"

namespace {

bool SameFile( struct stat const& a, struct stat const& b ) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ErrnoText( char const* what ) {
    return std::string( what ) + ": " + std::strerror( errno );
}

}  // namespace

NumberedLockFile::NumberedLockFile( boost::filesystem::path const& folder,
                                    std::string const& baseName,
                                    unsigned count,
                                    std::chrono::milliseconds refreshInterval )
    : m_folder( folder ),
      m_baseName( baseName ),
      m_count( count ),
      m_refreshInterval( refreshInterval ) {}

NumberedLockFile::~NumberedLockFile() {
    StopRefreshing();
    Release();
}

boost::filesystem::path NumberedLockFile::SlotPath( unsigned slot ) const {
    return m_folder / ( m_baseName + std::to_string( slot ) + ".lock" );
}

bool NumberedLockFile::Acquire() {
    if ( m_fd >= 0 ) {
        return true;
    }
    for ( unsigned i = 0; i < m_count; ++i ) {
        boost::filesystem::path const lockFile = SlotPath( i );
        try {
            if ( ClaimFile( lockFile ) ) {
                return true;
            }

            struct stat seen {};

            if ( ::lstat( lockFile.c_str(), &seen ) != 0 ) {
                // Released between our attempt and now: try the slot once more.
                if ( errno == ENOENT && ClaimFile( lockFile ) ) {
                    return true;
                }
                continue;
            }
            long const now = static_cast<long>( std::time( nullptr ) );
            long const age = AbsoluteTime_to_time_t( Time_t_to_AbsoluteTime( now ) ) -
                             AbsoluteTime_to_time_t( Time_t_to_AbsoluteTime( seen.st_mtime ) );
            if ( age < kStaleSeconds ) {
                continue;
            }
            KORVEL_LOG(
                50, "Deleting old lock file, time difference for modified: " << age << " seconds" );

            // Delete only the stale file that was examined: a newer claim of the slot stays.
            struct stat again {};

            if ( ::lstat( lockFile.c_str(), &again ) == 0 && SameFile( seen, again ) &&
                 again.st_mtime == seen.st_mtime ) {
                if ( ::unlink( lockFile.c_str() ) != 0 && errno != ENOENT ) {
                    throw DetailedException( ErrnoText( "unlink" ) );
                }
            }
            if ( ClaimFile( lockFile ) ) {
                return true;
            }
        } catch ( ... ) {
            KORVEL_LOG( 90, "Error checking for lock file " << lockFile << ": "
                                                            << WhatOfCaughtException() );
        }
    }
    return false;
}

bool NumberedLockFile::ClaimFile( boost::filesystem::path const& lockFile ) {
    if ( m_fd >= 0 ) {
        return false;
    }
    int const fd =
        ::open( lockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644 );
    if ( fd < 0 ) {
        if ( errno != EEXIST ) {
            throw DetailedException( ErrnoText( "open" ) );
        }
        return false;
    }
    m_fd = fd;
    m_claimedPath = lockFile;
    KORVEL_LOG( 90, "Claimed Lock File " << lockFile );
    StartRefreshing();
    return true;
}

void NumberedLockFile::StartRefreshing() {
    m_stopping = false;
    m_refresher = std::thread( [this] {
        std::unique_lock<std::mutex> lock( m_mutex );
        while ( !m_stopSignal.wait_for( lock, m_refreshInterval, [this] { return m_stopping; } ) ) {
            // Touches the file this object created, wherever it is now.
            if ( ::futimens( m_fd, nullptr ) != 0 ) {
                KORVEL_LOG( 10, "Failed to refresh lock file " << m_claimedPath << ": "
                                                               << std::strerror( errno ) );
            }
        }
    } );
}

void NumberedLockFile::StopRefreshing() {
    if ( !m_refresher.joinable() ) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_stopping = true;
    }
    m_stopSignal.notify_all();
    m_refresher.join();
}

void NumberedLockFile::Release() {
    if ( m_fd < 0 ) {
        return;
    }
    try {
        struct stat mine {};

        struct stat atPath {};

        if ( ::fstat( m_fd, &mine ) != 0 ) {
            throw DetailedException( ErrnoText( "fstat" ) );
        }
        if ( ::lstat( m_claimedPath.c_str(), &atPath ) == 0 && SameFile( mine, atPath ) ) {
            if ( ::unlink( m_claimedPath.c_str() ) != 0 && errno != ENOENT ) {
                throw DetailedException( ErrnoText( "unlink" ) );
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 10, "Failed to delete lock file: " << m_claimedPath << ": "
                                                       << WhatOfCaughtException() );
    }
    ::close( m_fd );
    m_fd = -1;
}
