// Miscellany.cpp - the semi-sorted type-keyed bag.

#include "Foundation/Miscellany.h"

#include <algorithm>

namespace {

bool SameType( std::type_info const& a, std::type_info const& b ) {
    return !a.before( b ) && !b.before( a );
}

}  // namespace

void* VectorMiscellany::FindGenericMember( std::type_info const& type ) const {
    for ( std::size_t i = m_entries.size(); i > m_sorted; --i ) {
        if ( SameType( *m_entries[i - 1].first, type ) ) {
            return m_entries[i - 1].second;
        }
    }
    auto sortedEnd = m_entries.begin() + static_cast<std::ptrdiff_t>( m_sorted );
    auto after = std::upper_bound( m_entries.begin(), sortedEnd, Entry( &type, nullptr ), m_compare );
    if ( after != m_entries.begin() && SameType( *( after - 1 )->first, type ) ) {
        return ( after - 1 )->second;
    }
    return nullptr;
}

void VectorMiscellany::InsertGenericMember( std::type_info const& type, void* member ) {
    m_entries.emplace_back( &type, member );
    if ( m_sorted == 0 ) {
        m_sorted = 1;
    }
    while ( m_sorted < m_entries.size() && !m_compare( m_entries[m_sorted], m_entries[m_sorted - 1] ) ) {
        ++m_sorted;
    }
}

void VectorMiscellany::EraseGenericMember( std::type_info const& type ) {
    auto sortedEnd = m_entries.begin() + static_cast<std::ptrdiff_t>( m_sorted );
    auto [first, last] = std::equal_range( m_entries.begin(), sortedEnd, Entry( &type, nullptr ), m_compare );
    auto prefixEnd = std::move( last, sortedEnd, first );
    std::size_t prefix = static_cast<std::size_t>( prefixEnd - m_entries.begin() );
    auto kept = std::remove_if( sortedEnd, m_entries.end(), [&]( Entry const& entry ) { return SameType( *entry.first, type ); } );
    auto tailEnd = std::move( sortedEnd, kept, prefixEnd );
    m_entries.erase( tailEnd, m_entries.end() );
    m_sorted = prefix;
}
