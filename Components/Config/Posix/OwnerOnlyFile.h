// OwnerOnlyFile.h - files made readable and writable by their owner alone, whatever the umask.

#pragma once

#include <string>

namespace Posix {

// Creates path as an empty file with mode 0600. An existing file, or a link, at path is left as it
// is (and false returned), so nothing is truncated and no link is followed. Other failures throw
// ErrnoException.
bool CreateOwnerOnlyFile( std::string const& path );

// Copies the file at from to a new file at to with mode 0600; fails, changing nothing, when
// anything (a link included) is at to already. A partial copy is removed. Throws ErrnoException.
void CopyToOwnerOnlyFile( std::string const& from, std::string const& to );

// Writes bytes to a new file at path with mode 0600, under the same rules as the copy.
void WriteToOwnerOnlyFile( std::string const& path, std::string const& bytes );

}  // namespace Posix
