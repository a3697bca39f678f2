// FileDescriptor.cpp - owned POSIX descriptors and the small fcntl, ioctl and open wrappers.

#include "Runtime/Posix/FileDescriptor.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Foundation/Exceptions.h"

namespace Posix {

void FileDescriptor::Closer::operator()( FileDescriptor fd ) const noexcept {
    if ( fd.IsValid() ) {
        // Linux releases the descriptor even when close fails, so a retry could close another's.
        close( fd.Value() );
    }
}

namespace {

int CheckedFileControl( int result ) {
    if ( result == -1 ) {
        throw ErrnoException( "Failed on fcntl", errno );
    }
    return result;
}

}  // namespace

int BasicFileControl( FileDescriptor fd, int command ) {
    return CheckedFileControl( fcntl( fd.Value(), command ) );
}

int BasicFileControl( FileDescriptor fd, int command, int argument ) {
    return CheckedFileControl( fcntl( fd.Value(), command, argument ) );
}

int BasicFileControl( FileDescriptor fd, int command, flock& lock ) {
    return CheckedFileControl( fcntl( fd.Value(), command, &lock ) );
}

void SetCloseExec( int fd ) {
    while ( ioctl( fd, FIOCLEX ) == -1 ) {
        if ( errno != EINTR ) {
            throw ErrnoException( "Failed to make file descriptor close-exec", errno );
        }
    }
}

void SetNonBlocking( int fd ) {
    int on = 1;
    while ( ioctl( fd, FIONBIO, &on ) == -1 ) {
        if ( errno != EINTR ) {
            throw ErrnoException( "Failed to make file descriptor non-blocking", errno );
        }
    }
}

OwnedFileDescriptor OpenFile( char const* path, int flags ) {
    int const fd = open( path, flags | O_CLOEXEC, 0640 );
    if ( fd == -1 ) {
        throw ErrnoException( std::string( "Failed to open file \"" ) + path + "\"", errno );
    }
    return OwnedFileDescriptor( fd );
}

void SetKorvelUmask() {
    umask( 027 );
}

}  // namespace Posix
