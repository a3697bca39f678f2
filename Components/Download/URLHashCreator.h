// URLHashCreator.h - the lengths that mark a chunk ID as the hash of a URL.

#pragma once

#include <cstddef>

// URL hashes are the SHA-512 digest of the URL cut to 63 bytes (an unsigned mapping) or 62 bytes
// (a signed mapping); ordinary chunk IDs are 64 bytes long, so the length alone tells them apart.
class URLHashCreator {
public:
    static constexpr std::size_t kSHA496Size = 62;
    static constexpr std::size_t kSHA504Size = 63;

    static constexpr bool IsURLHash( std::size_t size ) {
        return size == kSHA496Size || size == kSHA504Size;
    }

    static constexpr bool IsURLHashSigned( std::size_t size ) { return size == kSHA496Size; }
};
