// InlineVector.h - a growable vector of plain values that keeps its first N elements in place.

#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "Foundation/Assertions.h"

// The subset of std::vector's interface that result rows use, for trivially copyable elements. Up
// to N elements live inside the object, so a row of a few values costs no allocation; beyond N
// the elements move to the heap and the vector grows as std::vector does. Compares equal to a
// std::vector of the same elements.
template <typename T, std::size_t N>
class InlineVector {
    static_assert( std::is_trivially_copyable_v<T> && N > 0 );

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = T const&;
    using pointer = T*;
    using const_pointer = T const*;
    using iterator = T*;
    using const_iterator = T const*;

    InlineVector() = default;

    InlineVector( std::initializer_list<T> values ) { assign( values.begin(), values.end() ); }

    InlineVector( size_type count, T const& value ) { assign( count, value ); }

    template <std::input_iterator Iterator>
    InlineVector( Iterator first, Iterator last ) {
        assign( first, last );
    }

    InlineVector( InlineVector const& other ) { assign( other.begin(), other.end() ); }

    InlineVector( InlineVector&& other ) noexcept { Take( other ); }

    ~InlineVector() { Release(); }

    InlineVector& operator=( InlineVector const& other ) {
        if ( this != &other ) {
            assign( other.begin(), other.end() );
        }
        return *this;
    }

    InlineVector& operator=( InlineVector&& other ) noexcept {
        if ( this != &other ) {
            Release();
            Take( other );
        }
        return *this;
    }

    InlineVector& operator=( std::initializer_list<T> values ) {
        assign( values.begin(), values.end() );
        return *this;
    }

    size_type size() const { return m_size; }

    bool empty() const { return m_size == 0; }

    size_type capacity() const { return m_capacity; }

    T* data() { return m_data; }

    T const* data() const { return m_data; }

    iterator begin() { return m_data; }

    iterator end() { return m_data + m_size; }

    const_iterator begin() const { return m_data; }

    const_iterator end() const { return m_data + m_size; }

    T& operator[]( size_type i ) { return m_data[i]; }

    T const& operator[]( size_type i ) const { return m_data[i]; }

    T& at( size_type i ) { return m_data[Checked( i )]; }

    T const& at( size_type i ) const { return m_data[Checked( i )]; }

    T& front() { return m_data[0]; }

    T const& front() const { return m_data[0]; }

    T& back() { return m_data[m_size - 1]; }

    T const& back() const { return m_data[m_size - 1]; }

    void reserve( size_type count ) {
        if ( count > m_capacity ) {
            Reallocate( count );
        }
    }

    void clear() { m_size = 0; }

    void push_back( T const& value ) {
        if ( m_size == m_capacity ) {
            T const copy = value;  // value may live in the storage about to move
            Reallocate( 2 * m_capacity );
            m_data[m_size++] = copy;
        } else {
            m_data[m_size++] = value;
        }
    }

    void pop_back() {
        KORVEL_ASSERT( !empty() );
        --m_size;
    }

    void resize( size_type count, T const& value = T() ) {
        if ( count > m_size ) {
            T const copy = value;
            reserve( count );
            std::fill( m_data + m_size, m_data + count, copy );
        }
        m_size = count;
    }

    // As resize, but the elements past the old size are left unset for the caller to write.
    void ResizeForOverwrite( size_type count ) {
        reserve( count );
        m_size = count;
    }

    void assign( size_type count, T const& value ) {
        T const copy = value;
        m_size = 0;
        resize( count, copy );
    }

    template <std::input_iterator Iterator>
    void assign( Iterator first, Iterator last ) {
        m_size = 0;
        if constexpr ( std::forward_iterator<Iterator> ) {
            reserve( size_type( std::distance( first, last ) ) );
        }
        for ( ; first != last; ++first ) {
            push_back( *first );
        }
    }

    friend bool operator==( InlineVector const& a, InlineVector const& b ) {
        return std::equal( a.begin(), a.end(), b.begin(), b.end() );
    }

    friend bool operator==( InlineVector const& a, std::vector<T> const& b ) {
        return std::equal( a.begin(), a.end(), b.begin(), b.end() );
    }

private:
    size_type Checked( size_type i ) const {
        if ( i >= m_size ) {
            throw std::out_of_range( "InlineVector::at" );
        }
        return i;
    }

    bool OnHeap() const { return m_data != m_inline; }

    void Reallocate( size_type capacity ) {
        std::unique_ptr<T[]> grown( new T[capacity] );
        std::copy( m_data, m_data + m_size, grown.get() );
        Release();
        m_data = grown.release();
        m_capacity = capacity;
    }

    // Frees heap storage and returns to the inline elements, keeping the size.
    void Release() {
        if ( OnHeap() ) {
            delete[] m_data;
            m_data = m_inline;
            m_capacity = N;
        }
    }

    // Takes other's elements, leaving it empty and inline; this holds no heap storage.
    void Take( InlineVector& other ) {
        m_size = other.m_size;
        if ( other.OnHeap() ) {
            m_data = other.m_data;
            m_capacity = other.m_capacity;
            other.m_data = other.m_inline;
            other.m_capacity = N;
        } else {
            std::copy( other.m_inline, other.m_inline + other.m_size, m_inline );
        }
        other.m_size = 0;
    }

    T* m_data = m_inline;
    size_type m_size = 0;
    size_type m_capacity = N;
    T m_inline[N];
};
