// RenamingTempFileSink.cpp - an octet sink that replaces its target file only with complete
// content.

#include "Foundation/RenamingTempFileSink.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>

#include <boost/filesystem/operations.hpp>

#include "Foundation/Assertions.h"
#include "Runtime/Posix/FileDescriptor.h"

namespace {

std::atomic<int ( * )( int )> g_folderSync{ nullptr };

int SyncFolder( int fd ) {
    int ( *const sync )( int ) = g_folderSync.load( std::memory_order_relaxed );
    return sync != nullptr ? sync( fd ) : fsync( fd );
}

boost::filesystem::path ParentFolder( std::string const& target ) {
    boost::filesystem::path const path( target );
    KORVEL_ASSERT( path.has_parent_path() );
    return path.parent_path();
}

Owned<ScopedTempFile*, DisposeByDeleting> Checked(
    Owned<ScopedTempFile*, DisposeByDeleting> tempFile ) {
    KORVEL_ASSERT( tempFile.Get() != nullptr );
    return tempFile;
}

}  // namespace

RenamingTempFileSink::RenamingTempFileSink( std::string const& target )
    : m_target( target ),
      m_tempFile( new ScopedTempFile( ParentFolder( target ), ScopedTempFile::CreateNew() ) ),
      m_sink( m_tempFile->path, UnixFileSink::Create ) {}

RenamingTempFileSink::RenamingTempFileSink( std::string const& target,
                                            Owned<ScopedTempFile*, DisposeByDeleting> tempFile )
    : m_target( target ),
      m_tempFile( Checked( std::move( tempFile ) ) ),
      m_sink( m_tempFile->path, UnixFileSink::Create ) {}

void RenamingTempFileSink::Write( Range<std::uint8_t const*> octets ) {
    m_sink.Write( octets );
}

void RenamingTempFileSink::End() {
    // The file sink syncs the content before closing: without that, a power loss after the
    // rename could leave the target renamed but empty.
    m_sink.End();
    boost::filesystem::rename( m_tempFile->path, m_target );
    // And the rename itself lives in the folder, which must reach the disk too.
    std::string const folder = boost::filesystem::path( m_target ).parent_path().string();
    Posix::OwnedFileDescriptor const fd = Posix::OpenFile( folder.c_str(), O_RDONLY | O_DIRECTORY );
    while ( SyncFolder( fd.Get().Value() ) == -1 ) {
        int const error = errno;
        // Some file systems cannot sync a folder; they keep nothing to sync either.
        if ( error == EINVAL || error == EROFS ) {
            break;
        }
        if ( error != EINTR ) {
            throw ErrnoException( "Failed to sync folder \"" + folder + "\"", error );
        }
    }
}

void RenamingTempFileSink::SetFolderSyncForTesting( int ( *sync )( int fd ) ) {
    g_folderSync.store( sync, std::memory_order_relaxed );
}
