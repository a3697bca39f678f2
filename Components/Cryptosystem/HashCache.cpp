// HashCache.cpp - a direct-mapped table of fixed-width digests.

#include "Cryptosystem/HashCache.h"

#include <algorithm>
#include <cstring>

namespace {

std::size_t NormalCount( std::size_t count ) {
    return count == 1 ? 2 : count;
}

std::size_t NormalWidth( std::size_t width ) {
    return width == 0 ? 1 : width;
}

}  // namespace

HashCache::HashCache( std::size_t count, std::size_t width )
    : m_count( NormalCount( count ) ),
      m_width( NormalWidth( width ) ),
      m_entries( m_count * m_width, 0 ) {
    if ( !m_entries.empty() ) {
        m_entries[0] = 1;
    }
}

std::size_t HashCache::Locate( Range<std::uint8_t const*> key ) const {
    if ( m_count == 0 || key.empty() ) {
        return 0;
    }
    std::uint64_t value = 0;
    std::size_t n = std::min<std::size_t>( key.size(), 8 );
    for ( std::size_t i = 0; i < n; ++i ) {
        value |= static_cast<std::uint64_t>( key[i] ) << ( 8 * i );
    }
    return static_cast<std::size_t>( value % m_count );
}

std::size_t HashCache::EntryLength( std::size_t slot ) const {
    return slot < m_lengths.size() ? m_lengths[slot] : m_width;
}

Range<std::uint8_t const*> HashCache::Get( std::size_t slot ) const {
    std::uint8_t const* begin = m_entries.data() + slot * m_width;
    return Range<std::uint8_t const*>( begin, begin + EntryLength( slot ) );
}

bool HashCache::Match( std::size_t slot, Range<std::uint8_t const*> key ) const {
    if ( slot >= m_count ) {
        return false;
    }
    Range<std::uint8_t const*> entry = Get( slot );
    return entry.size() == key.size() &&
           ( key.empty() || std::memcmp( entry.begin(), key.begin(), key.size() ) == 0 );
}

void HashCache::Put( std::size_t slot, Range<std::uint8_t const*> key ) {
    if ( slot >= m_count || key.size() > m_width ) {
        return;
    }
    if ( key.size() == m_width ) {
        if ( !m_lengths.empty() ) {
            m_lengths[slot] = m_width;
        }
    } else {
        if ( slot >= m_lengths.size() ) {
            m_lengths.resize( m_count, m_width );
        }
        m_lengths[slot] = key.size();
    }
    if ( !key.empty() ) {
        std::memcpy( m_entries.data() + slot * m_width, key.begin(), key.size() );
    }
}

void HashCache::resize( std::size_t count, std::size_t width ) {
    count = NormalCount( count );
    width = NormalWidth( width );
    if ( count == m_count && width == m_width ) {
        return;
    }
    HashCache resized( count, width );
    for ( std::size_t slot = 0; slot < m_count; ++slot ) {
        Range<std::uint8_t const*> entry = Get( slot );
        // Empty slots hold zeros and slot 0 its mark, none of which Locate sends home.
        if ( Locate( entry ) == slot ) {
            resized.Put( resized.Locate( entry ), entry );
        }
    }
    swap( resized );
}

void HashCache::clear() {
    m_lengths.clear();
    std::fill( m_entries.begin(), m_entries.end(), 0 );
    if ( !m_entries.empty() ) {
        m_entries[0] = 1;
    }
}

void HashCache::swap( HashCache& other ) {
    std::swap( m_count, other.m_count );
    std::swap( m_width, other.m_width );
    m_entries.swap( other.m_entries );
    m_lengths.swap( other.m_lengths );
}
