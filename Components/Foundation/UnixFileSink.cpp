// UnixFileSink.cpp - an octet sink that writes a file.

#include "Foundation/UnixFileSink.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>

#include "Foundation/Exceptions.h"

namespace {

std::atomic<int ( * )( int )> g_sync{ nullptr };

int OpenFlags( UnixFileSink::OpenType type ) {
    // The agent writes as root: a link planted at the path is refused, never written through.
    int const flags = O_CREAT | O_WRONLY | O_APPEND | O_NOFOLLOW;
    return type == UnixFileSink::Create ? flags | O_TRUNC : flags;
}

}  // namespace

UnixFileSink::UnixFileSink( std::string const& path, OpenType type )
    : m_path( path ), m_fd( Posix::OpenFile( path.c_str(), OpenFlags( type ) ) ) {}

void UnixFileSink::Write( Range<std::uint8_t const*> octets ) {
    SplitRange<std::uint8_t const*> rest( octets );
    while ( !rest.Aft().empty() ) {
        ssize_t const written = write( m_fd.Get().Value(), rest.Split(), rest.Aft().size() );
        if ( written == -1 ) {
            if ( errno == EINTR ) {
                continue;
            }
            throw ErrnoException( "Failed to write file \"" + m_path + "\"", errno );
        }
        if ( written == 0 ) {
            // No progress and no error: retrying would spin for ever.
            throw ErrnoException( "Failed to write file \"" + m_path + "\"", EIO );
        }
        rest.Advance( static_cast<std::size_t>( written ) );
    }
}

void UnixFileSink::End() {
    if ( !IsOpen() ) {
        return;
    }
    SyncFileDescriptor( m_fd.Get().Value(), g_sync.load( std::memory_order_relaxed ), "file",
                        m_path );
    // Linux releases the descriptor even when close fails, so it is marked closed first.
    int const fd = m_fd.Release().Value();
    if ( close( fd ) == -1 && errno != EINTR ) {
        throw ErrnoException( "Failed to close file \"" + m_path + "\"", errno );
    }
}

void UnixFileSink::SetSyncForTesting( int ( *sync )( int fd ) ) {
    g_sync.store( sync, std::memory_order_relaxed );
}

void SyncFileDescriptor( int fd,
                         int ( *sync )( int fd ),
                         char const* kind,
                         std::string const& path ) {
    while ( ( sync != nullptr ? sync( fd ) : fsync( fd ) ) == -1 ) {
        int const error = errno;
        if ( error == EINVAL || error == EROFS ) {
            return;
        }
        if ( error != EINTR ) {
            throw ErrnoException( std::string( "Failed to sync " ) + kind + " \"" + path + "\"",
                                  error );
        }
    }
}
