// FileUtilities.h - file and folder operations of the components that keep state on disk.

#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Static file operations. Failures of the file-system library pass out as
// boost::filesystem::filesystem_error unless an operation says otherwise.
class FileUtils {
public:
    // Creates the file empty when it is missing; an existing file keeps its content. Throws
    // DetailedException "File <path> does not exist" when the file is not there afterwards.
    static void TouchFile( boost::filesystem::path const& file );

    // Whether the file, made canonical, is the folder or lies below it. Both must exist.
    static bool IsFileNameBelowDir( std::string const& fileName, std::string const& dir );

    // Creates the folder and missing parents. Never throws: a failure is logged at level 0.
    // Returns dir.
    static std::string EnsureDirectoryExists( std::string const& dir );

    // Moves the regular files directly inside from whose whole name matches the regular
    // expression (ignoring case) into to, keeping their names; a name already present in to
    // stays where it is. Nothing happens when from is not a folder.
    static void MoveFiles( boost::filesystem::path const& from,
                           boost::filesystem::path const& to,
                           std::string const& pattern );

    // The rest of the open file's content, read to its end. Throws ErrnoException
    // "Failed to read file "<path>"" on a read error; path only names the file.
    static std::string ReadToEnd( int fd, std::string const& path );

    // Removes a symbolic link (dangling or not) found at path, never what it points to. Returns
    // whether there was one; anything else at path is left alone. Failures throw.
    static bool RemoveLink( std::string const& path );

    // Renames an existing file to the first free name of <file>.bak1, <file>.bak2, ...
    static void RenameFileAsBackup( std::string const& file );
    static void RenameFileAsBackup( boost::filesystem::path const& file );
};
