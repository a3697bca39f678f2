// TempFiles.h - temporary folders and files that are removed with their owners, and the sweep of
// left-over files by name prefix.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Foundation/Exceptions.h"

class ScopedTempFileExpectedDirectory : public BasicException {};

class FailedToCreateTempDir : public BasicException {};

// A new folder named "ScopedTempDir-" and 24 random hex digits, removed with everything in it
// when the object is destroyed. Uniqueness rests on the 96 random bits; a name that exists
// already is a failed check, never a shared folder.
class ScopedTempDir {
public:
    // In the system's temporary folder.
    ScopedTempDir();

    // In the given folder, created with its missing parents.
    explicit ScopedTempDir( std::string const& parent );

    ScopedTempDir( ScopedTempDir const& ) = delete;
    ScopedTempDir& operator=( ScopedTempDir const& ) = delete;

    // Removes the folder's tree; failures are logged, never thrown.
    virtual ~ScopedTempDir();

    boost::filesystem::path const& GetPath() const { return m_path; }

    // A new name inside the folder (24 random hex digits, no extension); creates nothing.
    std::string GenerateUniqueFilename() const;

private:
    boost::filesystem::path m_path;
};

// A path removed, if anything is there, when the object is destroyed.
class ScopedTempFile {
public:
    // Takes a path the caller chose; touches nothing.
    struct UseExisting {};

    // Picks a new name, "korvel-temp-" and 24 random hex digits, inside the given folder, which
    // is created when missing; creates no file.
    struct CreateNew {};

    ScopedTempFile( boost::filesystem::path const& file, UseExisting );

    // Throws ScopedTempFileExpectedDirectory when folder is not a folder, FailedToCreateTempDir
    // when it cannot be made, and boost::filesystem errors; the first two are logged.
    ScopedTempFile( boost::filesystem::path const& folder, CreateNew );

    ScopedTempFile( ScopedTempFile const& ) = delete;
    ScopedTempFile& operator=( ScopedTempFile const& ) = delete;

    // Removes a file, link or empty folder at the path; failures are logged, never thrown.
    ~ScopedTempFile();

    std::string const path;
};

// Files written from strings and removed together, in order of writing, with the set.
class ScopedTempFiles {
public:
    ScopedTempFiles() = default;

    ScopedTempFiles( ScopedTempFiles const& ) = delete;
    ScopedTempFiles& operator=( ScopedTempFiles const& ) = delete;

    ~ScopedTempFiles();

    // Writes content as the whole file, creating a missing parent folder, and keeps the file for
    // removal. A failed write removes what was written and leaves the set unchanged.
    void StringToFile( std::string const& content, std::string const& file );

private:
    std::vector<std::shared_ptr<ScopedTempFile>> m_files;
};

// Removes every entry of folder whose name begins with prefix (case-sensitive). A folder that is
// missing or not a folder is left alone; failures are logged, never thrown.
void DeleteFilesWithPrefix( std::string const& folder, std::string const& prefix );
