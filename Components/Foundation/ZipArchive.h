// ZipArchive.h - packing files and folder trees into zip archives and unpacking them.

#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Foundation/Exceptions.h"

struct tm_zip_s;

class FailedToCreateZipFile : public BasicException {};

class FailedToOpenZipFile : public BasicException {};

class FailedToReadZipFile : public BasicException {};

class FailedToWriteZipFile : public BasicException {};

class FailedToCloseZipFile : public BasicException {};

class FailedToParseZipFile : public BasicException {};

class FailedToGetZipFileInfo : public BasicException {};

class FailedReadingZipFile : public BasicException {};

class ContainsBannedFilePaths : public BasicException {};

class FailedParsingZipFile : public BasicException {};

// Called after each block of a file is written: the file's path, its name in the archive and
// the number of bytes in the block.
using ZipProgress = std::function<void(
    std::string const& filePath, std::string const& nameInZip, unsigned long bytes )>;

// Creates or replaces the archive zipPath holding the file, or the folder tree, source. A folder's
// entries are named from its parent's name on (packing /a/b/c stores /a/b/c/d/e.txt as
// b/c/d/e.txt); a file's entry is its file name. Entries carry the files' modification times in
// local time. On failure the partly written archive stays.
void ZipFile( std::string const& zipPath, std::string const& source, ZipProgress progress );

// The total size of the files ZipFile would pack for the source.
unsigned long CountZippableFileSize( std::string const& source );

// Extracts every entry below destination, refusing to start when the disk would keep less than
// one mebibyte free, and stopping at the first banned entry name (ContainsBannedFilePaths).
// Recorded sizes are not trusted: more data than they sum to stops the extraction with a
// DetailedException.
// Existing files are replaced; each file appears only once complete, with the entry's time.
void UnzipFile( std::string const& zipPath, std::string const& destination );

// The sum of the uncompressed sizes the archive records; saturates rather than wrapping.
unsigned long GetUnzippedSize( std::string const& zipPath );

// Names that could leave the destination folder or confuse its readers: any "..", ">", "<",
// tab, line feed or carriage return.
bool IsZipFilePathBanned( std::string const& name );

// The length of the text of the folder's grandparent, where entry names start. Throws
// DetailedException "Expected two parent folders".
std::size_t GetRelativePathPrefixForZipFile( boost::filesystem::path const& folder );

// The file's path text from prefixLength on, without one leading "/".
std::string GetRelativePathForZipFile( boost::filesystem::path const& file,
                                       std::size_t prefixLength );

// Fills the entry time from the file's modification time in local time (time 0 when the file
// cannot be examined; clamped to the years the zip format can hold); 1 when the file could be
// examined. dosDate is not written.
int filetime( char const* path, tm_zip_s* time, unsigned long* dosDate );

// 1 when the file holds 4,294,967,295 bytes or more, so its entry needs the zip64 form.
int isLargeFile( char const* path );

// Replaces the query of the space available below a folder, so tests can set the free space that
// UnzipFile sees; null restores the file system's answer.
using DiskSpaceQuery = unsigned long ( * )( boost::filesystem::path const& folder );
void SetDiskSpaceQueryForTesting( DiskSpaceQuery query );
