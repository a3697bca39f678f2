// IP6AddressSet.cpp - merging address blocks into boundaries, and the membership test.

#include "Foundation/IP6AddressSet.h"

#include <algorithm>

IP6AddressSet::IP6AddressSet( std::vector<IP6AddressRange> const& ranges ) {
    std::vector<IP6AddressRange> sorted( ranges );
    std::sort( sorted.begin(), sorted.end(),
               []( IP6AddressRange const& a, IP6AddressRange const& b ) {
                   return a.First() < b.First();
               } );
    m_boundaries.reserve( 2 * sorted.size() );
    if ( sorted.empty() ) {
        return;
    }
    m_boundaries.push_back( sorted.front().First() );
    // The address after the current interval; absent once it reaches the top address, after
    // which everything above the last boundary is covered.
    Potential<IP6Address> end = sorted.front().Last().NextAddress();
    for ( auto r = sorted.begin() + 1; r != sorted.end(); ++r ) {
        if ( !end.Exists() ) {
            break;
        }
        Potential<IP6Address> next = r->Last().NextAddress();
        if ( end.Get() < r->First() ) {
            // A gap; a block that starts exactly at end merges with the current interval.
            m_boundaries.push_back( end.Get() );
            m_boundaries.push_back( r->First() );
            end = next;
        } else if ( !next.Exists() ) {
            end = next;
        } else if ( end.Get() < next.Get() ) {
            end = next;
        }
    }
    if ( end.Exists() ) {
        m_boundaries.push_back( end.Get() );
    }
}

bool IP6AddressSet::Contains( IP6Address address ) const {
    auto above = std::upper_bound( m_boundaries.begin(), m_boundaries.end(), address );
    return ( above - m_boundaries.begin() ) % 2 == 1;
}
