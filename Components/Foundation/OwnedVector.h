// OwnedVector.h - a vector that owns the objects its pointers point at.

#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "Foundation/Assertions.h"

// Holds objects by pointer, in insertion order, and deletes them with itself. Elements are read
// as references; a null pointer is never stored. Not copyable (objects may be abstract or
// uncopyable); moving hands every object over.
template <typename T>
class OwnedVector {
public:
    OwnedVector() = default;
    OwnedVector( OwnedVector&& ) noexcept = default;
    OwnedVector& operator=( OwnedVector&& ) noexcept = default;
    OwnedVector( OwnedVector const& ) = delete;
    OwnedVector& operator=( OwnedVector const& ) = delete;

    // Takes ownership of the object; the pointer must not be null.
    T& PushBack( T* object ) {
        KORVEL_ASSERT( object != nullptr );
        m_objects.emplace_back( object );
        return *object;
    }

    T& PushBack( std::unique_ptr<T> object ) { return PushBack( object.release() ); }

    std::size_t size() const { return m_objects.size(); }

    bool empty() const { return m_objects.empty(); }

    T& operator[]( std::size_t index ) const { return *m_objects[index]; }

    T& at( std::size_t index ) const { return *m_objects.at( index ); }

    T& back() const { return *m_objects.back(); }

    void clear() { m_objects.clear(); }

    void reserve( std::size_t count ) { m_objects.reserve( count ); }

    // Gives up ownership of the last object and removes it.
    T* ReleaseBack() {
        T* object = m_objects.back().release();
        m_objects.pop_back();
        return object;
    }

    void swap( OwnedVector& other ) noexcept { m_objects.swap( other.m_objects ); }

    // Iterates over references to the objects.
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T*;
        using reference = T&;

        explicit const_iterator( typename std::vector<std::unique_ptr<T>>::const_iterator it )
            : m_it( it ) {}

        T& operator*() const { return **m_it; }

        T* operator->() const { return m_it->get(); }

        const_iterator& operator++() {
            ++m_it;
            return *this;
        }

        bool operator==( const_iterator const& other ) const { return m_it == other.m_it; }

        bool operator!=( const_iterator const& other ) const { return m_it != other.m_it; }

    private:
        typename std::vector<std::unique_ptr<T>>::const_iterator m_it;
    };

    const_iterator begin() const { return const_iterator( m_objects.begin() ); }

    const_iterator end() const { return const_iterator( m_objects.end() ); }

private:
    std::vector<std::unique_ptr<T>> m_objects;
};
