// StringFile.cpp - writing and reading the per-sensor string file.

#include "Server/Strings/StringFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <limits>
#include <ostream>

#include "Foundation/Exceptions.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/UnixFileSink.h"
#include "Server/Strings/StringData.h"

namespace {

constexpr UnsignedDecimal KEY{ 10 };
constexpr UnsignedDecimal COUNT{ 20 };
// The shortest entry, a dropped one: "0 ".
constexpr std::uint64_t SHORTEST_ENTRY = 2;

using FileBuffer = __gnu_cxx::stdio_filebuf<char>;

std::string FolderOf( std::string const& path ) {
    std::string::size_type const slash = path.rfind( '/' );
    if ( slash == std::string::npos ) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr( 0, slash );
}

}  // namespace

StreamVersion StringFileStreamVersion() {
    return MakeStreamVersion( 2017, 5, 25 );
}

std::string StringFilePath( std::string const& directory, std::uint32_t whatHash ) {
    return directory + "/" + std::to_string( whatHash ) + ".str";
}

void WriteStringFileEntry( OutStream& out, std::uint32_t key, StringData const* record ) {
    if ( key == 0 || record == nullptr ) {
        WriteFormattedUIntMax( out, KEY, 0 );
        return;
    }
    WriteFormattedUIntMax( out, KEY, key );
    out << *record;
}

// The open temporary file, as a seekable stream so that the initial version line can be
// rewritten in place.
struct StringFileWriter::Impl {
    Impl( int fd ) : buffer( fd, std::ios::out | std::ios::binary ), stream( &buffer ) {
        stream.exceptions( std::ios::badbit | std::ios::failbit );
    }

    FileBuffer buffer;
    std::ostream stream;
    std::unique_ptr<OutStreamToOStream> out;
};

StringFileWriter::StringFileWriter( std::string const& path, std::uint64_t count )
    : m_path( path ), m_tempPath( path + ".tmp" ) {
    // A left-over temporary file or a planted link goes; O_EXCL and O_NOFOLLOW then make sure
    // the file written is a new one of our own.
    if ( ::unlink( m_tempPath.c_str() ) != 0 && errno != ENOENT ) {
        throw ErrnoException( "Failed to remove file \"" + m_tempPath + "\"", errno );
    }
    int const fd = ::open( m_tempPath.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640 );
    if ( fd < 0 ) {
        throw ErrnoException( "Failed to open file \"" + m_tempPath + "\"", errno );
    }
    if ( ::fchmod( fd, 0640 ) != 0 ) {
        int const error = errno;
        ::close( fd );
        throw ErrnoException( "Failed to set the mode of file \"" + m_tempPath + "\"", error );
    }
    m_impl = std::make_unique<Impl>( fd );
    m_impl->out = std::make_unique<OutStreamToOStream>( m_impl->stream, StringFileStreamVersion() );
    WriteFormattedUIntMax( *m_impl->out, COUNT, count );
}

StringFileWriter::~StringFileWriter() {
    m_impl.reset();
    if ( !m_committed ) {
        ::unlink( m_tempPath.c_str() );
    }
}

void StringFileWriter::WriteEntry( std::uint32_t key, StringData const* record ) {
    WriteStringFileEntry( *m_impl->out, key, record );
}

void StringFileWriter::Finish() {
    m_impl->out->WriteTrailingVersionLine();
    m_impl->out->RewriteInitialVersionLine();
    m_impl->stream.flush();
    SyncFileDescriptor( m_impl->buffer.fd(), nullptr, "file", m_tempPath );
    if ( m_impl->buffer.close() == nullptr ) {
        throw ErrnoException( "Failed to close file \"" + m_tempPath + "\"", errno );
    }
}

void StringFileWriter::Commit() {
    if ( ::rename( m_tempPath.c_str(), m_path.c_str() ) != 0 ) {
        throw ErrnoException( "Failed to rename \"" + m_tempPath + "\" to \"" + m_path + "\"",
                              errno );
    }
    m_committed = true;
    std::string const folder = FolderOf( m_path );
    int const fd = ::open( folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC );
    if ( fd < 0 ) {
        throw ErrnoException( "Failed to open folder \"" + folder + "\"", errno );
    }
    try {
        SyncFileDescriptor( fd, nullptr, "folder", folder );
    } catch ( ... ) {
        ::close( fd );
        throw;
    }
    ::close( fd );
}

struct StringFileReader::File {
    explicit File( int fd ) : buffer( fd, std::ios::in | std::ios::binary ), stream( &buffer ) {}

    FileBuffer buffer;
    std::istream stream;
};

StringFileReader::StringFileReader( std::string const& path ) {
    int const fd = ::open( path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC );
    if ( fd < 0 ) {
        throw ErrnoException( "Failed to open file \"" + path + "\"", errno );
    }
    struct stat status {};
    if ( ::fstat( fd, &status ) != 0 ) {
        int const error = errno;
        ::close( fd );
        throw ErrnoException( "Failed to read the status of file \"" + path + "\"", error );
    }
    if ( !S_ISREG( status.st_mode ) ) {
        ::close( fd );
        throw StringFileDamaged( path + " is not a regular file" );
    }
    m_file = std::make_unique<File>( fd );
    m_size = static_cast<std::uint64_t>( status.st_size );
    m_in = std::make_unique<InStreamFromIStream>( m_file->stream );
}

StringFileReader::StringFileReader( std::istream& stream, std::uint64_t size )
    : m_size( size ), m_in( std::make_unique<InStreamFromIStream>( stream ) ) {}

StringFileReader::~StringFileReader() = default;

std::uint64_t StringFileReader::ReadCount() {
    std::uint64_t const count =
        ReadFormattedUIntMax( *m_in, COUNT, std::numeric_limits<std::uint64_t>::max() );
    if ( count > m_size / SHORTEST_ENTRY ) {
        throw StringFileDamaged( "a count of " + std::to_string( count ) +
                                 " entries is more than a file of " + std::to_string( m_size ) +
                                 " bytes can hold" );
    }
    return count;
}

std::uint32_t StringFileReader::ReadKey() {
    return static_cast<std::uint32_t>(
        ReadFormattedUIntMax( *m_in, KEY, std::numeric_limits<std::uint32_t>::max() ) );
}

std::unique_ptr<StringData> StringFileReader::ReadRecord() {
    auto record = std::make_unique<StringData>();
    record->Read( *m_in, m_size );
    return record;
}

void StringFileReader::ReadTrailer() {
    m_in->ReadTrailingVersionLine();
}
