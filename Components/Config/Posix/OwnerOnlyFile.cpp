// OwnerOnlyFile.cpp - files made readable and writable by their owner alone, whatever the umask.

#include "Config/Posix/OwnerOnlyFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Exceptions.h"
#include "Runtime/Posix/FileDescriptor.h"

namespace Posix {

namespace {

constexpr mode_t OWNER_ONLY = S_IRUSR | S_IWUSR;

// O_EXCL refuses anything already there, a dangling link included; the umask may only have taken
// bits away, so the mode is set again on the new file.
OwnedFileDescriptor CreateNew( std::string const& path, int& error ) {
    OwnedFileDescriptor fd(
        ::open( path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OWNER_ONLY ) );
    if ( !fd.Get().IsValid() ) {
        error = errno;
        return fd;
    }
    if ( ::fchmod( fd.Get().Value(), OWNER_ONLY ) != 0 ) {
        error = errno;
        fd.Reset();
        ::unlink( path.c_str() );
        throw ErrnoException( "Failed to set the mode of " + path, error );
    }
    return fd;
}

void WriteAll( int fd, char const* data, ssize_t size ) {
    while ( size > 0 ) {
        ssize_t written = ::write( fd, data, static_cast<size_t>( size ) );
        if ( written < 0 ) {
            if ( errno == EINTR ) {
                continue;
            }
            throw ErrnoException( "Failed to write a copy", errno );
        }
        data += written;
        size -= written;
    }
}

}  // namespace

bool CreateOwnerOnlyFile( std::string const& path ) {
    int error = 0;
    OwnedFileDescriptor fd = CreateNew( path, error );
    if ( fd.Get().IsValid() ) {
        return true;
    }
    if ( error == EEXIST ) {
        return false;
    }
    throw ErrnoException( "Failed to create " + path, error );
}

void WriteToOwnerOnlyFile( std::string const& path, std::string const& bytes ) {
    int error = 0;
    OwnedFileDescriptor target = CreateNew( path, error );
    if ( !target.Get().IsValid() ) {
        throw ErrnoException( "Failed to create " + path, error );
    }
    try {
        WriteAll( target.Get().Value(), bytes.data(), static_cast<ssize_t>( bytes.size() ) );
        if ( ::close( target.Release().Value() ) != 0 ) {
            throw ErrnoException( "Failed to write " + path, errno );
        }
    } catch ( ... ) {
        target.Reset();
        ::unlink( path.c_str() );
        throw;
    }
}

void CopyToOwnerOnlyFile( std::string const& from, std::string const& to ) {
    OwnedFileDescriptor source( ::open( from.c_str(), O_RDONLY | O_CLOEXEC ) );
    if ( !source.Get().IsValid() ) {
        throw ErrnoException( "Failed to open " + from, errno );
    }
    int error = 0;
    OwnedFileDescriptor target = CreateNew( to, error );
    if ( !target.Get().IsValid() ) {
        throw ErrnoException( "Failed to create " + to, error );
    }
    try {
        char buffer[64 * 1024];
        for ( ;; ) {
            ssize_t got = ::read( source.Get().Value(), buffer, sizeof buffer );
            if ( got < 0 ) {
                if ( errno == EINTR ) {
                    continue;
                }
                throw ErrnoException( "Failed to read " + from, errno );
            }
            if ( got == 0 ) {
                break;
            }
            WriteAll( target.Get().Value(), buffer, got );
        }
        if ( ::close( target.Release().Value() ) != 0 ) {
            throw ErrnoException( "Failed to close " + to, errno );
        }
    } catch ( ... ) {
        target.Reset();
        ::unlink( to.c_str() );
        throw;
    }
}

}  // namespace Posix
