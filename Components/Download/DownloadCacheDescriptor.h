// DownloadCacheDescriptor.h - where a chunk-cache file lives and how large it may grow.

#pragma once

#include <cstdint>
#include <string>

// What opens a chunk cache: its file, the chunk count of the data set it samples, its byte limit
// and whether to empty it on open (false in every descriptor this system builds).
struct DownloadCacheDescriptor {
    std::string path;
    std::uint64_t chunksInFullDataSet = 0;
    std::uint64_t sizeLimit = 0;
    bool discardExistingData = false;

    friend bool operator==( DownloadCacheDescriptor const&,
                            DownloadCacheDescriptor const& ) = default;
};
