// PathHelpers.h - buffers written to files, file ages, expired-file cleaning and the roles'
// settings-file paths.

#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Foundation/Range.h"
#include "Runtime/AbsoluteTime.h"

class StopInterface;

// Replaces the file's content by the bytes. An empty range does nothing: an existing file keeps
// its content and a missing one is not created. Throws UnixFileSink's errors.
void DataToFile( Range<unsigned char const*> data, std::string const& path );
void DataToFile( std::vector<unsigned char> const& data, std::string const& path );

// The file's last modification time; throws boost::filesystem::filesystem_error.
AbsoluteTime GetMostRecentFileTime( boost::filesystem::path const& file );

// Removes the entries directly inside folder (not folders) modified strictly before cutoff and
// returns how many were removed. A missing folder gives 0. Files that cannot be examined or
// removed are logged and skipped; errors of the walk itself pass out. The walk ends early when
// stop is stopped; what it collected is still removed.
unsigned CleanFilesOlderThan( StopInterface& stop,
                              boost::filesystem::path const& folder,
                              AbsoluteTime cutoff );
// The same for only the entries whose names begin with namePrefix.
unsigned CleanFilesOlderThan( StopInterface& stop,
                              boost::filesystem::path const& folder,
                              AbsoluteTime cutoff,
                              std::string const& namePrefix );

// Settings files of the roles: full paths in the executable's folder, except the agent's, which
// is a bare file name. Computed once, then the same string for the life of the process.
std::string const& GetServerKeyPath();
std::string const& GetZoneServerKeyPath();
std::string const& GetZoneServerHubKeyPath();
std::string const& GetClientKeyPath();
std::string const& GetDownloaderKeyPath();

// "<executable folder>/KorvelServer_<name>.ini".
std::string GetServerSubkeyPath( std::string const& name );
// "<executable folder>/<name>.ini".
std::string GetKorvelProductKeyPath( std::string const& name );
