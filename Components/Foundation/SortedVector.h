// SortedVector.h - a vector whose leading elements are sorted and whose tail is in arrival order.

#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace SemisortedAlgorithms {

// The first element equivalent to value in a range whose part [first, sortedEnd) is sorted by
// comparator and whose part [sortedEnd, end) is not: a binary search of the sorted part, then a
// linear search of the rest. end when absent.
template <typename Iterator, typename Value, typename Comparator>
Iterator find_first(
    Value const& value, Iterator first, Iterator sortedEnd, Iterator end, Comparator comparator ) {
    Iterator const found = std::lower_bound( first, sortedEnd, value, comparator );
    if ( found != sortedEnd && !comparator( value, *found ) ) {
        return found;
    }
    return std::find_if( sortedEnd, end, [&]( auto const& item ) {
        return !comparator( item, value ) && !comparator( value, item );
    } );
}

}  // namespace SemisortedAlgorithms

// A vector whose first sorted_count() elements are in ascending order by Compare; later elements
// are in arrival order until sort_unique() folds them in. Appending keeps extending the sorted
// part while elements arrive in order, so mostly ascending input stays mostly sorted and lookups
// stay mostly binary.
template <typename T, typename Compare = std::less<T>>
class SortedVector {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    SortedVector() = default;

    explicit SortedVector( Compare compare ) : m_compare( std::move( compare ) ) {}

    // Takes the elements as they are; the sorted part is their ascending prefix.
    explicit SortedVector( std::vector<T> items, Compare compare = Compare() )
        : m_items( std::move( items ) ), m_compare( std::move( compare ) ) {
        recompute_sorted_count();
    }

    size_type size() const { return m_items.size(); }

    bool empty() const { return m_items.empty(); }

    size_type sorted_count() const { return m_sortedCount; }

    const_iterator begin() const { return m_items.begin(); }

    const_iterator end() const { return m_items.end(); }

    const_iterator sorted_end() const { return m_items.begin() + m_sortedCount; }

    T const& operator[]( size_type i ) const { return m_items[i]; }

    T const& front() const { return m_items.front(); }

    T const& back() const { return m_items.back(); }

    std::vector<T> const& items() const { return m_items; }

    Compare const& compare() const { return m_compare; }

    // Appends, then extends the sorted part while the element after it is not less than its
    // predecessor.
    void push_back( T value ) {
        m_items.push_back( std::move( value ) );
        extend_sorted_count();
    }

    // Appends only when no equivalent element is present; returns whether it appended. Keeps a
    // unique vector unique: an element equal to the last sorted one stays in the tail.
    bool push_back_unique( T value ) {
        if ( find( value ) != end() ) {
            return false;
        }
        m_items.push_back( std::move( value ) );
        while ( m_sortedCount < m_items.size() &&
                ( m_sortedCount == 0 ||
                  m_compare( m_items[m_sortedCount - 1], m_items[m_sortedCount] ) ) ) {
            ++m_sortedCount;
        }
        return true;
    }

    // With no unsorted tail, inserts at the value's place after its equivalents, so a late
    // element costs a move of the elements after it rather than a tail that turns later lookups
    // linear; with a tail, appends as push_back does.
    void insert_sorted( T value ) {
        if ( m_sortedCount != m_items.size() ) {
            push_back( std::move( value ) );
            return;
        }
        auto const place = std::upper_bound( m_items.begin(), m_items.end(), value, m_compare );
        m_items.insert( place, std::move( value ) );
        ++m_sortedCount;
    }

    // The first element equivalent to value, or end().
    const_iterator find( T const& value ) const {
        return SemisortedAlgorithms::find_first( value, begin(), sorted_end(), end(), m_compare );
    }

    bool contains( T const& value ) const { return find( value ) != end(); }

    // Sorts the tail, merges it stably with the sorted part, drops adjacent equivalents (the first
    // of each run stays) and marks the whole vector sorted.
    void sort_unique() {
        auto const middle = m_items.begin() + m_sortedCount;
        std::stable_sort( middle, m_items.end(), m_compare );
        std::inplace_merge( m_items.begin(), middle, m_items.end(), m_compare );
        auto const last = std::unique(
            m_items.begin(), m_items.end(),
            [this]( T const& a, T const& b ) { return !m_compare( a, b ) && !m_compare( b, a ); } );
        m_items.erase( last, m_items.end() );
        m_sortedCount = m_items.size();
    }

    // Replaces the elements; the sorted part becomes their ascending prefix.
    void assign( std::vector<T> items ) {
        m_items = std::move( items );
        recompute_sorted_count();
    }

    void clear() {
        m_items.clear();
        m_sortedCount = 0;
    }

    void reserve( size_type n ) { m_items.reserve( n ); }

    void swap( SortedVector& other ) noexcept {
        using std::swap;
        swap( m_items, other.m_items );
        swap( m_sortedCount, other.m_sortedCount );
        swap( m_compare, other.m_compare );
    }

    friend bool operator==( SortedVector const& a, SortedVector const& b ) {
        return a.m_sortedCount == b.m_sortedCount && a.m_items == b.m_items;
    }

private:
    void extend_sorted_count() {
        if ( m_sortedCount == 0 && !m_items.empty() ) {
            m_sortedCount = 1;
        }
        while ( m_sortedCount < m_items.size() &&
                !m_compare( m_items[m_sortedCount], m_items[m_sortedCount - 1] ) ) {
            ++m_sortedCount;
        }
    }

    void recompute_sorted_count() {
        m_sortedCount = 0;
        extend_sorted_count();
    }

    std::vector<T> m_items;
    size_type m_sortedCount = 0;
    [[no_unique_address]] Compare m_compare;
};
