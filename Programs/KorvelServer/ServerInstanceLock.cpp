// ServerInstanceLock.cpp - the folder's lock file, opened without following links.

#include "ServerInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

ServerAlreadyRunning::ServerAlreadyRunning( std::string const& folder )
    : DetailedException( "ServerAlreadyRunning: Another KorvelServer is already running in " +
                         folder + "; only one may run per folder." ) {}

namespace {

std::string LockPath( std::string const& folder ) {
    return folder + "/KorvelServer.lock";
}

}  // namespace

ServerInstanceLock::ServerInstanceLock( std::string const& folder ) {
    std::string const path = LockPath( folder );
    m_fd = open( path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600 );
    if ( m_fd == -1 ) {
        int const error = errno;
        throw DetailedException( "Cannot open the lock file " + path + ": " +
                                 ErrnoToString( error ) +
                                 ( error == ELOOP ? " (it is a symbolic link)" : "" ) );
    }

    struct stat status {};

    if ( fstat( m_fd, &status ) != 0 || !S_ISREG( status.st_mode ) || status.st_uid != geteuid() ) {
        close( m_fd );
        throw DetailedException( "The lock file " + path +
                                 " is not a regular file of this user; remove it." );
    }
    // A file left open to others by an earlier hand is closed to them before it is trusted.
    if ( ( status.st_mode & 077 ) != 0 && fchmod( m_fd, 0600 ) != 0 ) {
        int const error = errno;
        close( m_fd );
        throw DetailedException( "Cannot restrict the lock file " + path + ": " +
                                 ErrnoToString( error ) );
    }
    if ( flock( m_fd, LOCK_EX | LOCK_NB ) != 0 ) {
        int const error = errno;
        close( m_fd );
        if ( error == EWOULDBLOCK ) {
            throw ServerAlreadyRunning( folder );
        }
        throw DetailedException( "Cannot lock " + path + ": " + ErrnoToString( error ) );
    }
    std::string const pid = std::to_string( getpid() ) + "\n";
    if ( ftruncate( m_fd, 0 ) == 0 ) {
        ssize_t const written = pwrite( m_fd, pid.data(), pid.size(), 0 );
        (void)written;
    }
}

ServerInstanceLock::~ServerInstanceLock() {
    close( m_fd );
}
