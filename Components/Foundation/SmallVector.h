// SmallVector.h - a vector of at most N elements held in place with its count.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Foundation/Assertions.h"
#include "Foundation/Range.h"

namespace SmallVectorDetail {

// The count is as wide as the element's alignment, so it adds no padding before the slots; it is
// wider only when N needs it.
constexpr std::size_t CountWidth( std::size_t alignment, std::size_t n ) {
    std::size_t needed = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
    return std::max( alignment, needed );
}

template <std::size_t width>
struct UnsignedOfWidth {
    using type = std::uint64_t;
};

template <>
struct UnsignedOfWidth<1> {
    using type = std::uint8_t;
};

template <>
struct UnsignedOfWidth<2> {
    using type = std::uint16_t;
};

template <>
struct UnsignedOfWidth<4> {
    using type = std::uint32_t;
};

}  // namespace SmallVectorDetail

// Up to N elements in place, never allocating; all N slots live as long as the vector, those
// beyond the count never read as elements. Overfilling fails a check and changes nothing.
template <typename T, std::size_t N>
class SmallVector {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = T const*;

    static constexpr size_type capacity = N;

    // Slots that come into use keep whatever they hold.
    void resize( size_type s ) {
        KORVEL_ASSERT( s <= capacity );
        m_count = static_cast<Count>( s );
    }

    SmallVector() : m_count( 0 ), m_elements() {}

    // n copies of value, each appended in turn, so more than N fails the append's check.
    SmallVector( size_type n, T const& value ) : m_count( 0 ), m_elements() {
        for ( size_type i = 0; i < n; ++i ) {
            push_back( value );
        }
    }

    // Copies keep the count and all N slots.
    SmallVector( SmallVector const& ) = default;
    SmallVector& operator=( SmallVector const& ) = default;

    size_type size() const { return m_count; }

    bool empty() const { return m_count == 0; }

    bool full() const { return m_count == N; }

    static constexpr size_type max_size() { return N; }

    T& operator[]( size_type i ) { return m_elements[i]; }

    T const& operator[]( size_type i ) const { return m_elements[i]; }

    T* data() { return m_elements; }

    T const* data() const { return m_elements; }

    iterator begin() { return m_elements; }

    iterator end() { return m_elements + m_count; }

    const_iterator begin() const { return m_elements; }

    const_iterator end() const { return m_elements + m_count; }

    // The elements in use.
    Range<T*> AsRange() { return Range<T*>( begin(), end() ); }

    Range<T const*> AsRange() const { return Range<T const*>( begin(), end() ); }

    // All N slots whatever the count: the space a writer fills before it knows the length.
    Range<T*> AllSlots() { return Range<T*>( m_elements, m_elements + N ); }

    void swap( SmallVector& other ) {
        std::swap( m_count, other.m_count );
        std::swap_ranges( m_elements, m_elements + N, other.m_elements );
    }

    friend void swap( SmallVector& a, SmallVector& b ) { a.swap( b ); }

    // Lexicographic; a proper prefix orders before the longer vector. Serves as a map key.
    friend bool operator<( SmallVector const& a, SmallVector const& b ) {
        return std::lexicographical_compare( a.begin(), a.end(), b.begin(), b.end() );
    }

    void push_back( T const& value ) {
        KORVEL_ASSERT( !full() );
        m_elements[m_count] = value;
        ++m_count;
    }

    friend bool operator==( SmallVector const& a, SmallVector const& b ) {
        return std::equal( a.begin(), a.end(), b.begin(), b.end() );
    }

    friend bool operator!=( SmallVector const& a, SmallVector const& b ) { return !( a == b ); }

private:
    static_assert( N > 0, "a small vector needs room for at least one element" );

    using Count = typename SmallVectorDetail::UnsignedOfWidth<SmallVectorDetail::CountWidth(
        alignof( T ), N )>::type;

    Count m_count;
    T m_elements[N];
};

template <typename T, std::size_t N>
Range<T*> AllAsArray( SmallVector<T, N>& vector ) {
    return vector.AsRange();
}

template <typename T, std::size_t N>
Range<T const*> AllAsArray( SmallVector<T, N> const& vector ) {
    return vector.AsRange();
}
