// ZipArchive.cpp - packing files and folder trees into zip archives and unpacking them.

#include "Foundation/ZipArchive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "Foundation/Owned.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t BLOCK_SIZE = 8192;
constexpr unsigned long MINIMUM_FREE_SPACE = 1048576;

std::atomic<DiskSpaceQuery> g_diskSpaceQuery{ nullptr };

struct FileCloser {
    void operator()( FILE* file ) const {
        if ( file != nullptr ) {
            fclose( file );
        }
    }
};

// Opens a new archive as every file the process writes is created: 0640 before the umask, never
// through a link, closed on exec. The other file functions stay minizip's own stdio ones.
voidpf ZCALLBACK CreateArchiveFile( voidpf, void const* path, int ) {
    int const fd = open( static_cast<char const*>( path ),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640 );
    if ( fd == -1 ) {
        return nullptr;
    }
    FILE* const file = fdopen( fd, "wb" );
    if ( file == nullptr ) {
        close( fd );
    }
    return file;
}

// Calls back with the path and entry name of every file that packing the source takes.
void ForEachZippableFile(
    std::string const& source,
    std::function<void( std::string const&, std::string const& )> const& callback ) {
    fs::path const path( source );
    if ( !fs::is_directory( fs::status( path ) ) ) {
        callback( source, path.filename().string() );
        return;
    }
    if ( path.relative_path().empty() ) {
        throw FailedToOpenZipFile();
    }
    std::size_t const prefixLength = GetRelativePathPrefixForZipFile( path );
    // Symbolic links to folders are not descended into, nor packed.
    for ( fs::recursive_directory_iterator it( path ), end; it != end; ++it ) {
        if ( !fs::is_directory( it->status() ) ) {
            callback( it->path().string(), GetRelativePathForZipFile( it->path(), prefixLength ) );
        }
    }
}

void AddFileToZip( zipFile archive,
                   std::string const& path,
                   std::string const& name,
                   ZipProgress const& progress ) {
    zip_fileinfo info{};
    filetime( path.c_str(), &info.tmz_date, &info.dosDate );
    int const zip64 = isLargeFile( path.c_str() );
    if ( zipOpenNewFileInZip3_64( archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8,
                                  Z_DEFAULT_STRATEGY, nullptr, 0, zip64 ) != ZIP_OK ) {
        throw FailedToWriteZipFile();
    }
    Owned<FILE*, FileCloser> file( fopen( path.c_str(), "rb" ) );
    if ( file.Get() == nullptr ) {
        throw FailedToOpenZipFile();
    }
    char buffer[BLOCK_SIZE];
    for ( ;; ) {
        std::size_t const n = fread( buffer, 1, sizeof buffer, file.Get() );
        if ( n < sizeof buffer && !feof( file.Get() ) ) {
            throw FailedToReadZipFile();
        }
        if ( n == 0 ) {
            break;
        }
        if ( zipWriteInFileInZip( archive, buffer, static_cast<unsigned>( n ) ) < 0 ) {
            throw FailedToWriteZipFile();
        }
        if ( progress ) {
            progress( path, name, n );
        }
    }
    file.Reset();
    if ( zipCloseFileInZip( archive ) != ZIP_OK ) {
        throw FailedToCloseZipFile();
    }
}

struct UnzipCloser {
    void operator()( unzFile archive ) const {
        if ( archive != nullptr ) {
            unzClose( archive );
        }
    }
};

// Whether the file is an archive without entries: an end-of-directory record alone (with its
// comment), which is what packing an empty folder writes. minizip searches for that record only
// after the first byte of the file, so it cannot open such an archive.
bool IsEmptyArchive( std::string const& zipPath ) {
    Owned<FILE*, FileCloser> file( fopen( zipPath.c_str(), "rb" ) );
    unsigned char record[22];
    if ( file.Get() == nullptr || fread( record, 1, sizeof record, file.Get() ) != sizeof record ||
         fseeko( file.Get(), 0, SEEK_END ) != 0 ) {
        return false;
    }
    auto const u16 = [&]( std::size_t i ) { return record[i] | record[i + 1] << 8; };
    off_t const commentLength = u16( 20 );
    return memcmp( record, "PK\x05\x06", 4 ) == 0 && u16( 8 ) == 0 && u16( 10 ) == 0 &&
           ftello( file.Get() ) == static_cast<off_t>( sizeof record ) + commentLength;
}

// Calls back with the archive positioned at each of its entries in turn.
void ForEachZipEntry( std::string const& zipPath, std::function<void( unzFile )> const& callback ) {
    Owned<unzFile, UnzipCloser> archive( unzOpen64( zipPath.c_str() ) );
    if ( archive.Get() == nullptr ) {
        if ( IsEmptyArchive( zipPath ) ) {
            return;
        }
        throw FailedToOpenZipFile();
    }
    unz_global_info64 global;
    if ( unzGetGlobalInfo64( archive.Get(), &global ) != UNZ_OK ) {
        throw FailedToParseZipFile();
    }
    for ( ZPOS64_T i = 0; i < global.number_entry; ++i ) {
        callback( archive.Get() );
        if ( i + 1 < global.number_entry && unzGoToNextFile( archive.Get() ) != UNZ_OK ) {
            throw FailedToParseZipFile();
        }
    }
}

// A new file beside the target that replaces it only once complete; a file never completed is
// removed, so a failed extraction leaves neither a partial target nor a stray temporary file.
class PartialFile {
public:
    explicit PartialFile( fs::path const& target ) : m_target( target ) {
        static std::atomic<unsigned long> counter{ 0 };
        fs::path const folder = target.parent_path();
        for ( ;; ) {
            m_path = folder / ( ".korvel-unzip-" + std::to_string( getpid() ) + "-" +
                                std::to_string( counter.fetch_add( 1 ) ) );
            m_fd = open( m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 );
            if ( m_fd >= 0 ) {
                return;
            }
            if ( errno != EEXIST ) {
                throw ErrnoException( "Failed to create file \"" + m_path.string() + "\"", errno );
            }
        }
    }

    PartialFile( PartialFile const& ) = delete;
    PartialFile& operator=( PartialFile const& ) = delete;

    ~PartialFile() {
        if ( m_fd >= 0 ) {
            close( m_fd );
        }
        if ( !m_committed ) {
            unlink( m_path.c_str() );
        }
    }

    void Write( char const* data, std::size_t size ) {
        while ( size > 0 ) {
            ssize_t const n = write( m_fd, data, size );
            if ( n < 0 ) {
                if ( errno == EINTR ) {
                    continue;
                }
                throw ErrnoException( "Failed to write file \"" + m_path.string() + "\"", errno );
            }
            data += n;
            size -= static_cast<std::size_t>( n );
        }
    }

    void Close() {
        int const fd = m_fd;
        m_fd = -1;
        if ( close( fd ) != 0 && errno != EINTR ) {
            throw ErrnoException( "Failed to close file \"" + m_path.string() + "\"", errno );
        }
    }

    void Commit( std::time_t modified ) {
        fs::last_write_time( m_path, modified );
        fs::rename( m_path, m_target );
        m_committed = true;
    }

private:
    fs::path m_target;
    fs::path m_path;
    int m_fd = -1;
    bool m_committed = false;
};

// Zip entries record local time, as filetime writes them.
std::time_t EntryModificationTime( tm_unz const& recorded ) {
    tm local{};
    unsigned const year = recorded.tm_year >= 1900 ? recorded.tm_year : recorded.tm_year + 1900;
    local.tm_year = static_cast<int>( year ) - 1900;
    local.tm_mon = static_cast<int>( std::min( recorded.tm_mon, 11u ) );
    local.tm_mday = static_cast<int>( std::max( recorded.tm_mday, 1u ) );
    local.tm_hour = static_cast<int>( recorded.tm_hour );
    local.tm_min = static_cast<int>( recorded.tm_min );
    local.tm_sec = static_cast<int>( recorded.tm_sec );
    local.tm_isdst = -1;
    return mktime( &local );
}

// Data beyond what the archive recorded would pass the disk-space check unseen.
class RecordedSizeExceeded : public DetailedException {
public:
    using DetailedException::DetailedException;
};

// allowance: the bytes the disk-space check approved and not yet written; an entry that would
// write more throws RecordedSizeExceeded, whatever its header says.
void ExtractEntry( unzFile archive, std::string const& destination, unsigned long& allowance ) {
    unz_file_info64 info;
    char nameBuffer[BLOCK_SIZE];
    if ( unzGetCurrentFileInfo64( archive, &info, nameBuffer, sizeof nameBuffer, nullptr, 0,
                                  nullptr, 0 ) != UNZ_OK ) {
        throw FailedToParseZipFile();
    }
    std::string const name( nameBuffer, strnlen( nameBuffer, sizeof nameBuffer ) );
    if ( name.empty() ) {
        throw FailedToParseZipFile();
    }
    if ( IsZipFilePathBanned( name ) ) {
        throw ContainsBannedFilePaths();
    }
    std::string const target = destination + "/" + name;
    if ( name.back() == '/' || name.back() == '\\' ) {
        fs::create_directories( target );
        return;
    }
    std::string const folder = target.substr( 0, target.find_last_of( "/\\" ) );
    if ( !folder.empty() ) {
        fs::create_directories( folder );
    }
    if ( unzOpenCurrentFile( archive ) != UNZ_OK ) {
        throw FailedReadingZipFile();
    }
    std::optional<PartialFile> file;
    try {
        file.emplace( target );
        char buffer[BLOCK_SIZE];
        for ( ;; ) {
            int const n = unzReadCurrentFile( archive, buffer, sizeof buffer );
            if ( n < 0 ) {
                throw FailedReadingZipFile();
            }
            if ( n == 0 ) {
                break;
            }
            if ( static_cast<unsigned long>( n ) > allowance ) {
                throw RecordedSizeExceeded( "more data than its recorded sizes" );
            }
            allowance -= static_cast<unsigned long>( n );
            file->Write( buffer, static_cast<std::size_t>( n ) );
        }
        file->Close();
    } catch ( ... ) {
        unzCloseCurrentFile( archive );
        throw;
    }
    if ( unzCloseCurrentFile( archive ) != UNZ_OK ) {
        throw FailedParsingZipFile();
    }
    file->Commit( EntryModificationTime( info.tmu_date ) );
}

unsigned long AvailableDiskSpace( fs::path const& path ) {
    if ( DiskSpaceQuery const query = g_diskSpaceQuery.load() ) {
        return query( path );
    }
    return fs::space( path ).available;
}

}  // namespace

void ZipFile( std::string const& zipPath, std::string const& source, ZipProgress progress ) {
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc( &functions );
    functions.zopen64_file = CreateArchiveFile;
    zipFile const archive =
        zipOpen2_64( zipPath.c_str(), APPEND_STATUS_CREATE, nullptr, &functions );
    if ( archive == nullptr ) {
        throw FailedToCreateZipFile();
    }
    try {
        ForEachZippableFile( source, [&]( std::string const& path, std::string const& name ) {
            AddFileToZip( archive, path, name, progress );
        } );
    } catch ( ... ) {
        zipClose( archive, nullptr );
        throw;
    }
    if ( zipClose( archive, nullptr ) != ZIP_OK ) {
        throw FailedToCloseZipFile();
    }
}

unsigned long CountZippableFileSize( std::string const& source ) {
    unsigned long total = 0;
    ForEachZippableFile( source, [&]( std::string const& path, std::string const& ) {
        total += fs::file_size( path );
    } );
    return total;
}

void UnzipFile( std::string const& zipPath, std::string const& destination ) {
    unsigned long const size = GetUnzippedSize( zipPath );

    fs::path existing( destination );
    while ( !fs::exists( fs::status( existing ) ) ) {
        existing = existing.parent_path();
        if ( existing.empty() ) {
            throw DetailedException( "Refusing to unzip file " + zipPath +
                                     " due to destination not existing: " + destination );
        }
    }
    unsigned long const available = AvailableDiskSpace( existing );
    if ( !( available > size && available - size >= MINIMUM_FREE_SPACE ) ) {
        throw DetailedException(
            "Refusing to unzip file " + zipPath + " due to limited disk space. Unzip size: " +
            std::to_string( size ) + ", Available disk space: " + std::to_string( available ) );
    }

    unsigned long allowance = size;
    try {
        ForEachZipEntry( zipPath,
                         [&]( unzFile archive ) { ExtractEntry( archive, destination, allowance ); } );
    } catch ( RecordedSizeExceeded const& ) {
        throw DetailedException( "Refusing to unzip file " + zipPath +
                                 " due to more data than its recorded unzip size: " +
                                 std::to_string( size ) );
    }
}

unsigned long GetUnzippedSize( std::string const& zipPath ) {
    unsigned long total = 0;
    ForEachZipEntry( zipPath, [&]( unzFile archive ) {
        unz_file_info64 info;
        if ( unzGetCurrentFileInfo64( archive, &info, nullptr, 0, nullptr, 0, nullptr, 0 ) !=
             UNZ_OK ) {
            throw FailedToGetZipFileInfo();
        }
        // Recorded sizes come from outside: a sum that wrapped would pass the disk-space check.
        if ( __builtin_add_overflow( total, info.uncompressed_size, &total ) ) {
            total = std::numeric_limits<unsigned long>::max();
        }
    } );
    return total;
}

bool IsZipFilePathBanned( std::string const& name ) {
    return name.find( ".." ) != std::string::npos ||
           name.find_first_of( "><\t\n\r" ) != std::string::npos;
}

std::size_t GetRelativePathPrefixForZipFile( fs::path const& folder ) {
    if ( !folder.has_parent_path() || !folder.parent_path().has_parent_path() ) {
        throw DetailedException( "Expected two parent folders" );
    }
    return folder.parent_path().parent_path().string().size();
}

std::string GetRelativePathForZipFile( fs::path const& file, std::size_t prefixLength ) {
    std::string const& text = file.string();
    std::string name = text.substr( std::min( prefixLength, text.size() ) );
    if ( !name.empty() && name.front() == '/' ) {
        name.erase( 0, 1 );
    }
    return name;
}

int filetime( char const* path, tm_zip* time, unsigned long* ) {
    int result = 0;
    std::time_t modified = 0;
    if ( strcmp( path, "-" ) != 0 ) {
        std::string name( path, strnlen( path, 4096 ) );
        if ( !name.empty() && name.back() == '/' ) {
            name.pop_back();
        }
        struct stat status;
        if ( stat( name.c_str(), &status ) == 0 ) {
            modified = status.st_mtime;
            result = 1;
        }
    }
    tm local{};
    localtime_r( &modified, &local );
    time->tm_sec = static_cast<uInt>( local.tm_sec );
    time->tm_min = static_cast<uInt>( local.tm_min );
    time->tm_hour = static_cast<uInt>( local.tm_hour );
    time->tm_mday = static_cast<uInt>( local.tm_mday );
    time->tm_mon = static_cast<uInt>( local.tm_mon );
    time->tm_year = static_cast<uInt>( local.tm_year );
    // The format holds the years 1980 to 2107; outside them the stored year would wrap.
    if ( local.tm_year < 80 ) {
        *time = tm_zip{
            .tm_sec = 0, .tm_min = 0, .tm_hour = 0, .tm_mday = 1, .tm_mon = 0, .tm_year = 80 };
    } else if ( local.tm_year > 207 ) {
        *time = tm_zip{ .tm_sec = 58,
                        .tm_min = 59,
                        .tm_hour = 23,
                        .tm_mday = 31,
                        .tm_mon = 11,
                        .tm_year = 207 };
    }
    return result;
}

int isLargeFile( char const* path ) {
    Owned<FILE*, FileCloser> file( fopen( path, "rb" ) );
    if ( file.Get() == nullptr ) {
        return 0;
    }
    if ( fseeko( file.Get(), 0, SEEK_END ) != 0 ) {
        return 0;
    }
    off_t const position = ftello( file.Get() );
    return position >= 0 && static_cast<std::uint64_t>( position ) > 4294967294u ? 1 : 0;
}

void SetDiskSpaceQueryForTesting( DiskSpaceQuery query ) {
    g_diskSpaceQuery.store( query );
}
