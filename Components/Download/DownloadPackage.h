// DownloadPackage.h - one existing file prepared to be served as a download: its hash tree and
// its plane files under temporary names.

#pragma once

#include <vector>

#include <boost/filesystem/path.hpp>

#include "Download/DownloadHashTree.h"
#include "Download/DownloadIdentifier.h"

class FileBufferCache;
class Pseudorandomizer;

// Builds the file's hash tree and writes a copy of the data and one map file per map plane into a
// folder, named "package-" + eight random capitals + "-" + the plane letter + "-" + the file hash.
// The package owns those files until Clear() hands them over (to the chunk collection, which
// moved them); destroyed before that, it deletes them. Construction either makes every file or
// leaves none.
class DownloadPackage {
public:
    DownloadPackage( FileBufferCache& cache,
                     Pseudorandomizer& random,
                     boost::filesystem::path const& folder,
                     boost::filesystem::path const& dataFile,
                     DownloadHashTree::ProgressFunction const& progress );
    ~DownloadPackage();

    DownloadPackage( DownloadPackage const& ) = delete;
    DownloadPackage& operator=( DownloadPackage const& ) = delete;

    DownloadHashTree const& HashTree() const { return m_tree; }

    DownloadIdentifier const& Identifier() const { return m_identifier; }

    // One path per plane, index = depth: the data copy, then the map files.
    std::vector<boost::filesystem::path> const& Files() const { return m_files; }

    // Gives up the files without touching them; empties the tree and the identifier.
    void Clear();
    // Deletes the files from the last to the first, ignoring failures; the list ends empty.
    void RemoveFiles();
    void swap( DownloadPackage& other ) noexcept;

private:
    void CreateFileNames( boost::filesystem::path const& folder, Pseudorandomizer& random );
    // Whether it copied; a missing data file is skipped.
    bool CopyDataFile( boost::filesystem::path const& dataFile );
    void CreateMapFile( unsigned depth );

    DownloadHashTree m_tree;
    DownloadIdentifier m_identifier;
    std::vector<boost::filesystem::path> m_files;
};
