// URLHashCreator.h - the hashes that name a URL as a chunk ID, and the lengths that mark them.

#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Foundation/Range.h"

// URL hashes are the SHA-512 digest of the URL cut to 63 bytes (an unsigned mapping) or 62 bytes
// (a signed mapping); ordinary chunk IDs are 64 bytes long, so the length alone tells them apart.
// Both forms of one URL are prefixes of one digest. Hashing goes through the process
// cryptosystem, so its mode rules apply.
class URLHashCreator {
public:
    static constexpr std::size_t kSHA496Size = 62;
    static constexpr std::size_t kSHA504Size = 63;

    static constexpr bool IsURLHash( std::size_t size ) {
        return size == kSHA496Size || size == kSHA504Size;
    }

    static constexpr bool IsURLHashSigned( std::size_t size ) { return size == kSHA496Size; }

    // Empty for empty data: nothing is hashed.
    static std::vector<unsigned char> CreateSHA504Hash( Range<unsigned char const*> data );
    static std::vector<unsigned char> CreateSHA496Hash( Range<unsigned char const*> data );
    // CreateSHA504Hash of each text's bytes, with one digest object for all: its set-up costs
    // more than hashing a URL.
    static std::vector<std::vector<unsigned char>> CreateSHA504Hashes(
        std::vector<std::string const*> const& texts );

    // Lowercase hexadecimal of the text's bytes' hash (126 and 124 characters); "" for "".
    static std::string CreateSHA504HashString( std::string const& text );
    static std::string CreateSHA496HashString( std::string const& text );
};
