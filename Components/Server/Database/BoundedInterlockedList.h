// BoundedInterlockedList.h - a lock-free queue of owned pointers that refuses entries beyond a
// limit and counts what it refused.

#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Network/RecyclablePool.h"

// Fed by message handlers on many threads at once and emptied by one job thread. Agents decide
// how much arrives, so the count is capped: a push onto a full list is refused and counted.
// Pushers check the count before they push, so threads racing at the limit may overshoot it by
// their number; the count itself stays exact. Whatever is left when it goes is deleted.
template <typename T>
class BoundedInterlockedList {
public:
    explicit BoundedInterlockedList( std::uint32_t limit ) : m_limit( limit ) {}

    BoundedInterlockedList( BoundedInterlockedList const& ) = delete;
    BoundedInterlockedList& operator=( BoundedInterlockedList const& ) = delete;

    // False (and counted as dropped) when the list is full; then make is never called, so a
    // full list costs no copy. make returns a new object for the list to own.
    template <typename Make>
    bool TryPush( Make&& make ) {
        if ( m_list.Count() >= m_limit.load( std::memory_order_relaxed ) ) {
            m_dropped.fetch_add( 1, std::memory_order_relaxed );
            return false;
        }
        m_list.Push( Owned<T*, DisposeByDeleting>( make() ) );
        return true;
    }

    // The oldest first is at the back: see UnixInterlockedListOfPtrs::Flush.
    std::vector<T*> Flush() { return m_list.Flush(); }

    std::uint32_t Count() const { return m_list.Count(); }

    std::uint64_t Dropped() const { return m_dropped.load( std::memory_order_relaxed ); }

    std::uint32_t Limit() const { return m_limit.load( std::memory_order_relaxed ); }

    void SetLimit( std::uint32_t limit ) { m_limit.store( limit, std::memory_order_relaxed ); }

private:
    UnixInterlockedListOfPtrs<T> m_list;
    std::atomic<std::uint32_t> m_limit;
    std::atomic<std::uint64_t> m_dropped{ 0 };
};
