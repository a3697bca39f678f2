// LastModifiedCache.h - when a download's source was last modified at its last fetch, and the hash.

#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "Runtime/AbsoluteTime.h"

// A two-line ".modified" file: the source's last-modified time as Unix seconds, then the content
// hash of the fetch. With a target hash the file belongs to the progress file; without one it is
// named after the URL's hash in the download folder, shared by all fetches of that URL.
class LastModifiedCache {
public:
    LastModifiedCache( std::string const& url,
                       std::string const& progressFilePath,
                       boost::filesystem::path const& downloadFolder,
                       std::string const& targetHash );

    bool CacheFileExists() const;
    void Load();
    bool IsCacheUpToDate( AbsoluteTime sourceLastModified ) const;
    // Throws when the time cannot be converted or the file cannot be written.
    void Save( AbsoluteTime lastModified, std::string const& hash );

    boost::filesystem::path const& CacheFilePath() const { return m_cacheFilePath; }

    std::string const& RecordedHash() const { return m_hash; }

    AbsoluteTime RecordedTime() const { return m_time; }

private:
    boost::filesystem::path m_cacheFilePath;
    AbsoluteTime m_time;
    std::string m_hash;
};
