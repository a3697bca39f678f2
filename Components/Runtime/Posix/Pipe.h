// Pipe.h - a pipe's two owned ends.

#pragma once

#include <utility>

#include "Foundation/Owned.h"
#include "Runtime/Posix/FileDescriptor.h"

namespace Posix {

// The read end and the write end of a pipe, each owned until closed or taken (then -1).
// Destruction closes the write end, then the read end.
class Pipe {
public:
    Pipe( OwnedFileDescriptor read, OwnedFileDescriptor write );

    int ReadFd() const { return m_read.Get().Value(); }

    int WriteFd() const { return m_write.Get().Value(); }

    void CloseRead() { m_read.Reset(); }

    void CloseWrite() { m_write.Reset(); }

    OwnedFileDescriptor TakeRead() { return std::move( m_read ); }

    OwnedFileDescriptor TakeWrite() { return std::move( m_write ); }

private:
    OwnedFileDescriptor m_read;
    OwnedFileDescriptor m_write;
};

// A new pipe, both ends close-on-exec.
Owned<Pipe*, DisposeByDeleting> CreatePipe();

}  // namespace Posix
