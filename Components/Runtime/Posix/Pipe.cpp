// Pipe.cpp - a pipe's two owned ends.

#include "Runtime/Posix/Pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "Foundation/Exceptions.h"

namespace Posix {

Pipe::Pipe( OwnedFileDescriptor read, OwnedFileDescriptor write )
    : m_read( std::move( read ) ), m_write( std::move( write ) ) {}

Owned<Pipe*, DisposeByDeleting> CreatePipe() {
    int ends[2];
    if ( pipe2( ends, O_CLOEXEC ) == -1 ) {
        throw ErrnoException( "Failed to create pipe", errno );
    }
    OwnedFileDescriptor read( ends[0] );
    OwnedFileDescriptor write( ends[1] );
    return Owned<Pipe*, DisposeByDeleting>( new Pipe( std::move( read ), std::move( write ) ) );
}

}  // namespace Posix
