// DownloadCacheDescriptor.h - where a chunk-cache file lives and how large it may grow.

#pragma once

#include <cstdint>
#include <string>

struct DownloadCacheDescriptor {
    std::string path;
    std::uint64_t chunkCount = 0;
    std::uint64_t byteLimit = 0;
    // Always 0 from the network model.
    std::uint64_t reserved = 0;

    friend bool operator==( DownloadCacheDescriptor const&,
                            DownloadCacheDescriptor const& ) = default;
};
