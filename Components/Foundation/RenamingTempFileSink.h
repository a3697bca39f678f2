// RenamingTempFileSink.h - an octet sink that replaces its target file only with complete content.

#pragma once

#include <string>

#include "Foundation/OctetSink.h"
#include "Foundation/Owned.h"
#include "Foundation/TempFiles.h"
#include "Foundation/UnixFileSink.h"

// Writes a temporary file beside the target and, on End, syncs it, renames it over the target
// and syncs the folder, so that readers and a power loss both see either the old or the whole
// new content. Destroyed without a successful End it leaves the target untouched and removes
// the temporary file.
class RenamingTempFileSink : public OctetSink {
public:
    // The target's path must name a parent folder, which is created when missing.
    explicit RenamingTempFileSink( std::string const& target );

    // Writes through a temporary file the caller made, which must not be null.
    RenamingTempFileSink( std::string const& target,
                          Owned<ScopedTempFile*, DisposeByDeleting> tempFile );

    // Fails with the file sink's "Failed to write file" once ended.
    void Write( Range<std::uint8_t const*> octets ) override;

    // Throws the file sink's errors, boost::filesystem::filesystem_error when the rename fails
    // (as a second End does) and ErrnoException "Failed to sync folder \"<folder>\"".
    void End() override;

    std::string GetTempPath() const { return m_tempFile->path; }

    // Replaces the fsync of the target's folder, so tests can see it and make it fail; null
    // restores fsync.
    static void SetFolderSyncForTesting( int ( *sync )( int fd ) );

private:
    std::string m_target;
    Owned<ScopedTempFile*, DisposeByDeleting> m_tempFile;
    UnixFileSink m_sink;
};
