// SeenIDs.cpp - seen-ID lists with floors, statistics IDs and action retry states.

#include "Client/Questions/SeenIDs.h"

#include <algorithm>

void SeenIDList::Add( std::uint32_t id ) {
    // A copy of a question already seen adds nothing, and a late ID takes its place in the
    // sorted part: appending it would leave every later lookup linear until the next compaction.
    if ( id < m_floor ) {
        return;
    }
    bool const allSorted = m_ids.sorted_count() == m_ids.size();
    if ( allSorted && ( m_ids.empty() || m_ids.back() < id ) ) {
        m_ids.push_back( id );  // the usual case: the newest ID so far
        return;
    }
    if ( m_ids.contains( id ) ) {
        return;
    }
    m_ids.insert_sorted( id );
    if ( m_ids.size() - m_ids.sorted_count() > kMaxUnsortedTail ) {
        m_ids.sort_unique();
    }
}

bool SeenIDList::Has( std::uint32_t id ) const {
    if ( m_ids.sorted_count() == m_ids.size() && ( m_ids.empty() || m_ids.back() < id ) ) {
        return false;
    }
    return m_ids.contains( id );
}

std::uint32_t SeenIDList::GetHighest() {
    m_ids.sort_unique();
    std::vector<std::uint32_t> const& ids = m_ids.items();
    if ( ids.empty() ) {
        return 0;
    }
    std::size_t i = 0;
    while ( i + 1 < ids.size() && ids[i + 1] == ids[i] + 1 ) {
        ++i;
    }
    std::uint32_t const highest = ids[i];
    m_ids.assign( std::vector<std::uint32_t>( ids.begin() + std::ptrdiff_t( i ), ids.end() ) );
    return highest;
}

void SeenIDList::SetHighest( std::uint32_t id ) {
    if ( id == 0 ) {
        return;
    }
    m_floor = id;
    std::vector<std::uint32_t> kept{ id - 1 };
    std::copy_if( m_ids.begin(), m_ids.end(), std::back_inserter( kept ),
                  [id]( std::uint32_t x ) { return x >= id; } );
    m_ids.assign( std::move( kept ) );
}

std::uint32_t SeenStatsIDs::GetHighest() const {
    if ( m_ids.empty() ) {
        return 0;
    }
    auto i = m_ids.begin();
    std::uint32_t highest = *i;
    for ( ++i; i != m_ids.end() && *i == highest + 1; ++i ) {
        highest = *i;
    }
    return highest;
}

void SeenStatsIDs::SetServerLowest( std::uint32_t id ) {
    m_ids.erase( m_ids.begin(), m_ids.lower_bound( id ) );
    if ( id != 0 ) {
        m_ids.insert( id - 1 );
    }
}

bool ActionRetryStates::IsDone( std::uint32_t id ) const {
    auto const found = m_states.find( id );
    return found != m_states.end() && found->second == Done;
}

std::uint32_t ActionRetryStates::GetRetrySeconds( std::uint32_t id ) {
    auto const [found, inserted] = m_states.emplace( id, 5u );
    if ( inserted ) {
        return 5;
    }
    if ( found->second == Done ) {
        return 60;
    }
    found->second = std::min<std::uint32_t>( found->second * 2, 3600 );
    return found->second;
}

AbsoluteTime ActionRetryStates::GetNextTime( std::uint32_t id, AbsoluteTime defaultTime ) const {
    auto const found = m_nextTimes.find( id );
    return found == m_nextTimes.end() ? defaultTime : found->second;
}

Range<std::uint32_t const*> AllAsArray( std::vector<std::uint32_t> const& v ) {
    return Range<std::uint32_t const*>( v.data(), v.data() + v.size() );
}
