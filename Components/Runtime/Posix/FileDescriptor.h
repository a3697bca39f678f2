// FileDescriptor.h - owned POSIX descriptors and the small fcntl, ioctl and open wrappers.

#pragma once

#include <fcntl.h>

#include "Foundation/Owned.h"

namespace Posix {

// A descriptor number; -1 means none.
class FileDescriptor {
public:
    constexpr FileDescriptor() = default;

    constexpr FileDescriptor( int fd ) : m_fd( fd ) {}

    constexpr int Value() const { return m_fd; }

    constexpr bool IsValid() const { return m_fd != -1; }

    friend constexpr bool operator==( FileDescriptor, FileDescriptor ) = default;

    // Closes the descriptor unless it is -1; the result of close is ignored.
    struct Closer {
        void operator()( FileDescriptor fd ) const noexcept;
    };

private:
    int m_fd = -1;
};

using OwnedFileDescriptor = Owned<FileDescriptor, FileDescriptor::Closer>;

// fcntl; -1 throws ErrnoException "Failed on fcntl".
int BasicFileControl( FileDescriptor fd, int command );
int BasicFileControl( FileDescriptor fd, int command, int argument );
int BasicFileControl( FileDescriptor fd, int command, flock& lock );

void SetCloseExec( int fd );
void SetNonBlocking( int fd );

// open( path, flags | O_CLOEXEC, 0640 ).
OwnedFileDescriptor OpenFile( char const* path, int flags );

// Umask 027: files the process creates are never group-writable and closed to others.
void SetKorvelUmask();

}  // namespace Posix

template <>
struct DisposerTraits<Posix::FileDescriptor> {
    using DefaultDisposer = Posix::FileDescriptor::Closer;

    static Posix::FileDescriptor Null() { return Posix::FileDescriptor(); }
};
