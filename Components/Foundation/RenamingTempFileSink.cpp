// RenamingTempFileSink.cpp - an octet sink that replaces its target file only with complete
// content.

#include "Foundation/RenamingTempFileSink.h"

#include <unistd.h>

#include <atomic>

#include <boost/filesystem/operations.hpp>

#include "Foundation/Assertions.h"
#include "Runtime/Posix/FileDescriptor.h"

namespace {

std::atomic<int ( * )( int )> g_folderSync{ nullptr };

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
    SyncFileDescriptor( fd.Get().Value(), g_folderSync.load( std::memory_order_relaxed ), "folder",
                        folder );
}

void RenamingTempFileSink::SetFolderSyncForTesting( int ( *sync )( int fd ) ) {
    g_folderSync.store( sync, std::memory_order_relaxed );
}
