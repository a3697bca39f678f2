// HashCache.h - a direct-mapped table of fixed-width digests.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Foundation/Range.h"

// Holds at most one entry per slot, each at most the entry width long; the slot of a key is
// chosen by its first 8 bytes. An empty slot never matches a key that Locate sends to it: empty
// slots hold zeros, and slot 0, where an all-zero key goes, is marked by a first byte of 1. No
// lock of its own.
class HashCache {
public:
    // A count of 1 becomes 2 (so that the mark of slot 0 is never a key's slot), a width of 0
    // becomes 1.
    HashCache( std::size_t count, std::size_t width );

    std::size_t Count() const { return m_count; }

    std::size_t Width() const { return m_width; }

    // 0 when there are no slots or the key is empty; else the first up-to-8 bytes read
    // little-endian, modulo the slot count.
    std::size_t Locate( Range<std::uint8_t const*> key ) const;
    Range<std::uint8_t const*> Get( std::size_t slot ) const;
    bool Match( std::size_t slot, Range<std::uint8_t const*> key ) const;
    // Nothing for a slot out of range or a key longer than the width.
    void Put( std::size_t slot, Range<std::uint8_t const*> key );
    // Keeps every entry that still belongs to its slot, placed by the new size.
    void resize( std::size_t count, std::size_t width );
    void clear();
    void swap( HashCache& other );

private:
    std::size_t EntryLength( std::size_t slot ) const;

    std::size_t m_count;
    std::size_t m_width;
    std::vector<std::uint8_t> m_entries;
    std::vector<std::size_t> m_lengths;
};
