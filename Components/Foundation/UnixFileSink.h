// UnixFileSink.h - an octet sink that writes a file.

#pragma once

#include <string>

#include "Foundation/OctetSink.h"
#include "Runtime/Posix/FileDescriptor.h"

// Writes a file opened for appending (close-on-exec, created with permissions 0640 before the
// umask). End makes the content durable and closes the file; the destructor closes a file that
// was not ended, without syncing it.
class UnixFileSink : public OctetSink {
public:
    enum OpenType {
        Create = 0,  // starts the file empty
        Append = 1,  // keeps the existing content
    };

    // Throws ErrnoException "Failed to open file \"<path>\"".
    UnixFileSink( std::string const& path, OpenType type );

    // Writes the whole range, past partial writes and EINTR; throws ErrnoException
    // "Failed to write file \"<path>\"", having written a prefix, and stays open.
    void Write( Range<std::uint8_t const*> octets ) override;

    // Syncs the file to disk, so that a state file survives a power loss once its writer has
    // ended it, then closes it. Does nothing once closed.
    void End() override;

    std::string const& Path() const { return m_path; }

    bool IsOpen() const { return m_fd.Get().IsValid(); }

    // Replaces fsync, so tests can see the sync and make it fail; null restores fsync.
    static void SetSyncForTesting( int ( *sync )( int fd ) );

private:
    std::string m_path;
    Posix::OwnedFileDescriptor m_fd;
};

// Syncs fd through sync (fsync when null), retrying when interrupted. A descriptor that cannot be
// synced (a pipe, a device, some file systems' folders) has nothing to sync and passes; any other
// failure throws ErrnoException "Failed to sync <kind> \"<path>\"".
void SyncFileDescriptor( int fd,
                         int ( *sync )( int fd ),
                         char const* kind,
                         std::string const& path );
