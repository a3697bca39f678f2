// UnixFileSource.h - an octet source that reads a file.

#pragma once

#include <string>

#include "Foundation/OctetSource.h"
#include "Runtime/Posix/FileDescriptor.h"

// Reads a file opened read-only (close-on-exec) from its current position, straight into the
// reader's buffer. Exhausted once a read returns end of file.
class UnixFileSource : public OctetSource {
public:
    // Throws ErrnoException "Failed to open file \"<path>\"".
    explicit UnixFileSource( std::string const& path );

    // One read, repeated after EINTR; throws ErrnoException "Failed to read file \"<path>\"".
    std::size_t ReadSome( Range<std::uint8_t*> buffer ) override;

    // Moves to the absolute offset and returns it; exhausted is left as it was.
    std::int64_t Seek( std::int64_t offset );

    std::uint64_t GetFileSize() const;

    std::string const& Path() const { return m_path; }

private:
    std::string m_path;
    Posix::OwnedFileDescriptor m_fd;
};
