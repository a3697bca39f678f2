// UnixFileSource.cpp - an octet source that reads a file.

#include "Foundation/UnixFileSource.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Exceptions.h"
#include "Foundation/NumericConversion.h"

UnixFileSource::UnixFileSource( std::string const& path )
    : m_path( path ), m_fd( Posix::OpenFile( path.c_str(), O_RDONLY ) ) {}

std::size_t UnixFileSource::ReadSome( Range<std::uint8_t*> buffer ) {
    // A read of nothing returns 0 without meaning the end of the file.
    if ( buffer.empty() ) {
        return 0;
    }
    ssize_t count;
    do {
        count = read( m_fd.Get().Value(), buffer.begin(), buffer.size() );
    } while ( count == -1 && errno == EINTR );
    if ( count == -1 ) {
        throw ErrnoException( "Failed to read file \"" + m_path + "\"", errno );
    }
    exhausted = count == 0;
    return static_cast<std::size_t>( count );
}

std::int64_t UnixFileSource::Seek( std::int64_t offset ) {
    off_t const position = lseek( m_fd.Get().Value(), offset, SEEK_SET );
    if ( position == -1 ) {
        throw ErrnoException( "Failed to set file pointer", errno );
    }
    return position;
}

std::uint64_t UnixFileSource::GetFileSize() const {
    struct stat status;
    if ( fstat( m_fd.Get().Value(), &status ) == -1 ) {
        throw ErrnoException( "Failed to stat \"" + m_path + "\"", errno );
    }
    return Narrow<std::uint64_t>( status.st_size );
}
